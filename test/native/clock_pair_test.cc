// The monotonic and wall readings a profile's timestamps are laid out from:
// an interruption between the reads must not move the offset.
#include "clock/clock_pair_core.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

using namespace spanprof;

namespace {

// One timeline for both clocks: each read costs kReadNs, and the thread
// may lose time just before a read (the n-th read of either clock, from 0).
constexpr int64_t kReadNs = 40;
constexpr int64_t kMonotonicBase = 5000000000;
constexpr int64_t kWallBase = 1767225600000000000;

struct Timeline {
  int64_t now = 0;
  int reads = 0;
  std::vector<std::pair<int, int64_t>> lost;  // (read index, ns lost before it)

  int64_t advance() {
    for (const auto& [index, ns] : lost) {
      if (index == reads) now += ns;
    }
    ++reads;
    const int64_t at = now;
    now += kReadNs;
    return at;
  }
};

TEST(ClockPair, AnInterruptionBetweenTheReadsIsReadAgainAndTheClosestPairKept) {
  constexpr int64_t kMs = 1000000;
  struct Case {
    const char* what;
    std::vector<std::pair<int, int64_t>> lost;
    int reads;  // clock reads taken: 3 per try
  };
  const Case cases[] = {
      {"no interruption: one try", {}, 3},
      {"before the wall read: read again", {{1, 4 * kMs}}, 6},
      {"after the wall read: read again", {{2, 4 * kMs}}, 6},
      {"before the first read: nothing to repeat", {{0, 4 * kMs}}, 3},
      {"just within the span: kept", {{1, kClockPairSpanNs - 2 * kReadNs}}, 3},
      {"every try interrupted: the closest kept", {{1, 5 * kMs}, {4, 1 * kMs}, {7, 3 * kMs}, {10, 2 * kMs}}, 12},
      {"interrupted again on the second try", {{1, 5 * kMs}, {5, 2 * kMs}}, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Timeline line;
    line.lost = c.lost;
    std::vector<int64_t> monotonicReads;
    std::vector<int64_t> wallReads;
    const ClockPair pair = clockPairRead(
        [&] {
          monotonicReads.push_back(kMonotonicBase + line.advance());
          return monotonicReads.back();
        },
        [&] {
          wallReads.push_back(kWallBase + line.advance());
          return wallReads.back();
        });
    EXPECT_EQ(line.reads, c.reads);
    // Off by at most the kept pair's span (here: the cost of one read, or
    // the smallest loss when every try was interrupted).
    const int64_t error = (pair.wallNs - pair.monotonicNs) - (kWallBase - kMonotonicBase);
    EXPECT_GE(error, 0);
    EXPECT_LE(error, pair.spanNs);
    int64_t smallest = INT64_MAX;
    for (size_t i = 0; i < wallReads.size(); ++i) {
      smallest = std::min(smallest, monotonicReads[2 * i + 1] - monotonicReads[2 * i]);
    }
    EXPECT_EQ(pair.spanNs, smallest);
    // The monotonic reading is the one taken before the wall reading kept.
    bool found = false;
    for (size_t i = 0; i < wallReads.size(); ++i) {
      if (wallReads[i] == pair.wallNs) found = monotonicReads[2 * i] == pair.monotonicNs;
    }
    EXPECT_TRUE(found);
  }
}

}  // namespace
