// The covering activation of each sample, against a plain reference of the
// rule: among the ended activations with start <= t <= end, the latest
// start; among equal starts, the one that ended first.  Layouts are played
// through the context calls, so the store is filled as in use.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "context/activation_match_core.h"
#include "context/context_core.h"
#include "cpu/registry_core.h"
#include "support.h"
#include "util/mem.h"

namespace spanprof {
namespace {

using namespace test;

constexpr int64_t kUs = 1000;
constexpr int64_t kMs = 1000000;
constexpr int64_t kStart = 9000000000000;

// A layout as the caller plays it, with the ended activations kept aside for
// the reference.
class Layout {
 public:
  // The clock never goes back.
  void enter(uint32_t key, int64_t at) {
    EXPECT_GE(at, last_);
    last_ = at;
    FakeClock::now = kStart + at;
    char trace[kTraceIdLength + 1], span[kSpanIdLength + 1];
    std::snprintf(trace, sizeof trace, "%032d", next_ + 1);
    std::snprintf(span, sizeof span, "%016d", next_ + 1);
    registryRecordEnter(&gRegistry, key, trace, span, FakeClock::read);
    if (open_.size() <= key) open_.resize(key + 1);
    open_[key].push_back({kStart + at, 0, span});
    ++next_;
  }
  void exit(uint32_t key, int64_t at) {
    EXPECT_GE(at, last_);
    last_ = at;
    FakeClock::now = kStart + at;
    registryRecordExit(&gRegistry, key, FakeClock::read);
    if (key >= open_.size() || open_[key].empty()) return;
    Interval a = open_[key].back();
    open_[key].pop_back();
    a.end = kStart + at;
    ended_.push_back(a);
  }
  void sample(int64_t at) { samples_.push_back(kStart + at); }
  const std::vector<int64_t>& samples() const { return samples_; }

  // The rule, spelt out: every ended activation is looked at for every sample.
  std::vector<std::string> reference() const {
    std::vector<std::string> out;
    for (int64_t t : samples_) {
      const Interval* best = nullptr;
      for (const Interval& a : ended_) {
        if (a.start <= t && t <= a.end && (best == nullptr || a.start > best->start)) best = &a;
      }
      out.push_back(best == nullptr ? "-" : best->span);
    }
    return out;
  }
  size_t ended() const { return ended_.size(); }

 private:
  struct Interval {
    int64_t start, end;
    std::string span;
  };
  int next_ = 0;
  int64_t last_ = 0;
  std::vector<std::vector<Interval>> open_;
  std::vector<Interval> ended_;
  std::vector<int64_t> samples_;
};

std::vector<std::string> spans(const ActivationStore* store, const std::vector<uint32_t>& pairs) {
  std::vector<std::string> out;
  for (uint32_t pair : pairs) {
    out.push_back(pair == kNoPair ? "-" : std::string(activationStorePairAt(store, pair)->spanId, kSpanIdLength));
  }
  return out;
}

// The first sample whose answers differ, for the failure message.
std::string firstDifference(const std::vector<int64_t>& times, const std::vector<std::string>& got,
                            const std::vector<std::string>& want) {
  for (size_t i = 0; i < got.size() && i < want.size(); ++i) {
    if (got[i] != want[i]) {
      return "sample " + std::to_string(i) + " at " + std::to_string(times[i] - kStart) + " ns: got " + got[i] +
             ", want " + want[i];
    }
  }
  return got.size() == want.size() ? "none" : "lengths differ";
}

struct Case {
  const char* what;
  std::function<void(Layout*)> play;
};

// Samples every `step` from `from` to `to`, both included.
void samplesEvery(Layout* l, int64_t from, int64_t to, int64_t step) {
  for (int64_t t = from; t <= to; t += step) l->sample(t);
}

const std::vector<Case>& layouts() {
  static const std::vector<Case> cases = {
      {"nested on one context",
       [](Layout* l) {
         l->enter(1, 10 * kMs);
         l->enter(1, 20 * kMs);
         l->enter(1, 30 * kMs);
         l->exit(1, 40 * kMs);
         l->exit(1, 50 * kMs);
         l->exit(1, 60 * kMs);
         samplesEvery(l, 0, 70 * kMs, 1 * kMs);
       }},
      {"touching: one ends where the next starts, samples on the edges",
       [](Layout* l) {
         l->enter(1, 10 * kMs);
         l->exit(1, 20 * kMs);
         l->enter(1, 20 * kMs);
         l->exit(1, 30 * kMs);
         l->enter(2, 30 * kMs);
         l->exit(2, 30 * kMs);  // zero length
         for (int64_t t : {10 * kMs - 1, 10 * kMs, 20 * kMs - 1, 20 * kMs, 20 * kMs + 1, 30 * kMs, 30 * kMs + 1}) {
           l->sample(t);
         }
       }},
      {"overlapping contexts, left in either order",
       [](Layout* l) {
         l->enter(1, 0);
         l->enter(2, 10 * kMs);
         l->enter(3, 50 * kMs);
         l->exit(3, 60 * kMs);
         l->exit(1, 100 * kMs);
         l->enter(1, 120 * kMs);
         l->exit(2, 200 * kMs);
         l->exit(1, 210 * kMs);
         samplesEvery(l, 0, 220 * kMs, 3 * kMs);
       }},
      {"equal starts on two contexts: the first to end wins while it lasts",
       [](Layout* l) {
         l->enter(1, 10 * kMs);
         l->enter(2, 10 * kMs);
         l->exit(2, 30 * kMs);
         l->exit(1, 50 * kMs);
         l->enter(3, 60 * kMs);
         l->enter(4, 60 * kMs);
         l->exit(3, 70 * kMs);
         l->exit(4, 70 * kMs);
         samplesEvery(l, 0, 80 * kMs, 1 * kMs);
       }},
      {"spanning buckets: a long one around shorter ones, across many 100 ms slots",
       [](Layout* l) {
         l->enter(1, 50 * kMs);
         for (int i = 0; i < 300; ++i) {
           l->enter(2, (60 + 10 * i) * kMs);
           l->exit(2, (65 + 10 * i) * kMs);
         }
         l->enter(3, 3100 * kMs);
         l->exit(1, 3500 * kMs);
         l->exit(3, 3600 * kMs);
         l->enter(4, 40000 * kMs);  // a later page's worth of slots
         l->exit(4, 90000 * kMs);
         samplesEvery(l, 0, 91000 * kMs, 7 * kMs);
       }},
      {"open at the end: never filed",
       [](Layout* l) {
         l->enter(1, 0);
         l->enter(2, 10 * kMs);
         l->exit(2, 20 * kMs);
         l->enter(2, 30 * kMs);  // left open
         l->enter(1, 40 * kMs);  // left open above the outer one
         samplesEvery(l, 0, 60 * kMs, 1 * kMs);
       }},
      {"deep nesting: 20,000 on one context, then all left",
       [](Layout* l) {
         const int n = 20000;
         for (int i = 0; i < n; ++i) l->enter(1, i * 10 * kUs);
         for (int i = 0; i < n; ++i) l->exit(1, (n + i) * 10 * kUs);
         samplesEvery(l, 0, 2 * n * 10 * kUs + kMs, 1 * kMs);
       }},
      {"deep nesting on two contexts, interleaved",
       [](Layout* l) {
         const int n = 3000;
         for (int i = 0; i < n; ++i) l->enter(1 + (i & 1), i * 10 * kUs);
         for (int i = 0; i < n; ++i) l->exit(1 + ((i / 7) & 1), (n + i) * 10 * kUs);
         for (int i = 0; i < n; ++i) l->exit(1 + (i & 1), (2 * n + i) * 10 * kUs);
         samplesEvery(l, 0, 3 * n * 10 * kUs, 100 * kUs);
       }},
      {"many short and some long, random, with repeated clock readings",
       [](Layout* l) {
         std::mt19937_64 rng(15);
         std::vector<int> depth(9, 0);
         int64_t t = 0;
         for (int step = 0; step < 60000; ++step) {
           t += static_cast<int64_t>(rng() % 4) * kUs;  // 0 now and then: equal times
           const uint32_t key = static_cast<uint32_t>(rng() % 9);
           // Context 0 is left rarely: its activations are the long ones.
           const bool enter = depth[key] == 0 || rng() % (key == 0 ? 400 : 2) == 0;
           if (enter && depth[key] < 40) {
             l->enter(key, t);
             ++depth[key];
           } else if (depth[key] > 0) {
             l->exit(key, t);
             --depth[key];
           }
           if (rng() % 50 == 0) l->sample(t);  // on an event's time
         }
         samplesEvery(l, 0, t + 2 * kMs, 997 * kUs);
         l->sample(-5 * kMs);
       }},
  };
  return cases;
}

class Matching : public RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    p = runningProfiler("m", kStart);
    ASSERT_NE(p, nullptr);
  }
  std::vector<std::string> match(const std::vector<int64_t>& times) {
    std::vector<uint32_t> pairs(times.size(), 12345);
    activationStoreMatchSamples(&p->store, times.data(), times.size(), pairs.data());
    return spans(&p->store, pairs);
  }
  Profiler* p = nullptr;
};

TEST_F(Matching, EveryLayoutMatchesTheReference) {
  for (const Case& c : layouts()) {
    SCOPED_TRACE(c.what);
    profilerReset(p);
    Layout l;
    c.play(&l);
    const std::vector<std::string> want = l.reference();
    // In the order given: in time order but for the random layout's last one.
    const std::vector<std::string> got = match(l.samples());
    EXPECT_TRUE(got == want) << firstDifference(l.samples(), got, want);
    std::vector<uint32_t> slow(l.samples().size());
    activationStoreMatchSamplesWithoutMemory(&p->store, l.samples().data(), l.samples().size(), slow.data());
    const std::vector<std::string> slowSpans = spans(&p->store, slow);
    EXPECT_TRUE(slowSpans == want) << firstDifference(l.samples(), slowSpans, want);
  }
}

TEST_F(Matching, SortedAndShuffledSampleTimesGiveTheSameAnswers) {
  for (const Case& c : layouts()) {
    SCOPED_TRACE(c.what);
    profilerReset(p);
    Layout l;
    c.play(&l);
    std::vector<int64_t> times = l.samples();
    std::sort(times.begin(), times.end());
    const std::vector<std::string> inOrder = match(times);
    std::vector<size_t> order(times.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), std::mt19937_64(7));
    std::vector<int64_t> shuffled;
    for (size_t i : order) shuffled.push_back(times[i]);
    const std::vector<std::string> got = match(shuffled);
    for (size_t k = 0; k < order.size(); ++k) ASSERT_EQ(got[k], inOrder[order[k]]) << k;
  }
}

// However many of the matching's own C-heap requests fail, the answers are
// the same: it falls back to the search that needs no memory.
TEST_F(Matching, FailedScratchMemoryGivesTheSameAnswers) {
  for (const Case& c : layouts()) {
    SCOPED_TRACE(c.what);
    profilerReset(p);
    Layout l;
    c.play(&l);
    const std::vector<std::string> want = l.reference();
    std::vector<int64_t> reversed(l.samples().rbegin(), l.samples().rend());
    const std::vector<std::string> wantReversed(want.rbegin(), want.rend());
    for (int skip = 0; skip < 6; ++skip) {
      SCOPED_TRACE(skip);
      memInjectFailures(skip, 1);
      EXPECT_EQ(match(l.samples()), want);
      memInjectFailures(skip, 1);
      EXPECT_EQ(match(reversed), wantReversed);
      memClearFailures();
    }
  }
}

// Activations that end in the order they started (on separate contexts)
// come to the sweep out of start order and go through the sort, here over
// starts that differ from the lowest bits to the 41st.
TEST_F(Matching, StartsFarApartAreSortedAcrossEveryDigit) {
  Layout l;
  const int64_t gaps[] = {0, 1, 2047, 2048, 1 << 22, int64_t{1} << 33, int64_t{1} << 40};
  uint32_t key = 1;
  for (int64_t g : gaps) l.enter(key++, g);
  for (int64_t g : gaps) l.sample(g);
  int64_t end = (int64_t{1} << 40) + 10;
  for (uint32_t k = 1; k < key; ++k) {
    l.exit(k, end);
    end += 5;
  }
  l.sample(end);
  EXPECT_EQ(match(l.samples()), l.reference());
}

}  // namespace
}  // namespace spanprof
