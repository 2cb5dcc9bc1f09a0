// Which samples of a host profile are kept: the time window after a start,
// the rate bound, and the covering activation.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "context/activation_core.h"
#include "context/activation_match_core.h"
#include "cpu/sample_select_core.h"
#include "util/arena.h"
#include "util/mem.h"

using namespace spanprof;

namespace {

constexpr int64_t kMs = 1000000;
constexpr int64_t kM = 7000000000;  // monotonicStartNs of the profile

class Profile : public ::testing::Test {
 protected:
  void SetUp() override { arenaInit(&arena, 16 << 20); }
  void TearDown() override {
    memClearFailures();
    activationStoreRelease(&store);
    for (ArenaChunk* c = arena.first; c != nullptr;) {
      ArenaChunk* next = c->next;
      memFree(c);
      c = next;
    }
  }
  // Files an ended activation whose times are given in ms after kM; the span
  // id's first byte tells activations apart.
  void file(double startMs, double endMs, char tag) {
    char trace[kTraceIdLength];
    char span[kSpanIdLength];
    std::memset(trace, 'a', sizeof trace);
    std::memset(span, 'b', sizeof span);
    span[0] = tag;
    PairDigest digest{};
    const uint32_t pair = activationStoreInternPair(&store, &arena, 1, trace, span, &digest);
    activationStoreAddEnded(&store, &arena, kM + static_cast<int64_t>(startMs * kMs),
                            kM + static_cast<int64_t>(endMs * kMs), pair);
  }
  char tagOf(uint32_t pair) const { return pair == kNoPair ? '-' : activationStorePairAt(&store, pair)->spanId[0]; }
  char coveringTag(int64_t t) const {
    uint32_t pair = 0;
    activationStoreMatchSamples(&store, &t, 1, &pair);
    return tagOf(pair);
  }
  // Runs the selector over sample times and returns which were kept.
  std::vector<bool> select(SampleSelector s, const std::vector<int64_t>& times) {
    std::vector<uint32_t> pairs(times.size());
    activationStoreMatchSamples(&store, times.data(), times.size(), pairs.data());
    std::vector<bool> kept;
    for (size_t i = 0; i < times.size(); ++i) kept.push_back(sampleSelectorAccept(&s, times[i], pairs[i] != kNoPair));
    return kept;
  }
  Arena arena{};
  ActivationStore store{};
};

using Window = Profile;

TEST_F(Window, PassesFromCutoffOrFromReadyWhicheverComesFirst) {
  const int64_t cutoff = 500 * kMs;
  struct Case {
    const char* what;
    int64_t readyAtMs;
    int64_t sampleMs;
    bool kept;
  } cases[] = {
      {"slow collection: before the cut-off", 2000, 499, false},
      {"slow collection: at the cut-off", 2000, 500, true},
      {"slow collection: after the cut-off", 2000, 1200, true},
      {"fast collection: before ready", 100, 99, false},
      {"fast collection: at ready", 100, 100, true},
      {"fast collection: after ready", 100, 300, true},
      {"before both", 700, 450, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Interval 0: the rate bound stays at the host start and lets all pass.
    SampleSelector s = sampleSelectorInit(kM, cutoff, kM + c.readyAtMs * kMs, 0, false, kM);
    EXPECT_EQ(select(s, {kM + c.sampleMs * kMs}), std::vector<bool>{c.kept});
  }
}

TEST_F(Window, ExtremeCutoffsDoNotWrap) {
  // A cut-off far beyond the clock leaves only readyAt; a very negative one
  // opens the window from the start.
  SampleSelector huge = sampleSelectorInit(kM, INT64_MAX, kM + 100 * kMs, 0, false, kM);
  EXPECT_EQ(select(huge, {kM + 50 * kMs, kM + 100 * kMs}), (std::vector<bool>{false, true}));
  SampleSelector negative = sampleSelectorInit(kM, INT64_MIN, INT64_MAX, 0, false, kM);
  EXPECT_EQ(select(negative, {kM, kM + 50 * kMs}), (std::vector<bool>{true, true}));
}

using RateBound = Profile;

TEST_F(RateBound, OneSamplePerIntervalCountedFromTheHostStart) {
  const int64_t i = 10 * kMs;
  const int64_t s = kM + 3 * kMs;  // host start, after monotonicStartNs
  struct Case {
    const char* what;
    std::vector<int64_t> times;
    std::vector<bool> kept;
  } cases[] = {
      {"half an interval apart", {s, s + i / 2, s + i}, {true, false, true}},
      {"pause: the bound moves one interval per kept sample",
       {s, s + 5 * i, s + 5 * i + i / 10, s + 5 * i + 2 * i / 10},
       {true, true, true, true}},
      {"before the host start", {s - 1, s}, {false, true}},
      {"after a burst the bound catches up",
       {s, s + i, s + i + 1, s + i + 2, s + 2 * i},
       {true, true, false, false, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SampleSelector sel = sampleSelectorInit(kM, 0, kM, i, false, s);
    EXPECT_EQ(select(sel, c.times), c.kept);
  }
}

TEST_F(RateBound, ZeroOrNegativeIntervalKeepsEverySample) {
  for (int64_t interval : {int64_t{0}, int64_t{-1000}, int64_t{-2147483648LL} * 1000}) {
    SCOPED_TRACE(interval);
    SampleSelector sel = sampleSelectorInit(kM, 0, kM, interval, false, kM);
    EXPECT_EQ(select(sel, {kM, kM, kM + 1, kM + 2}), (std::vector<bool>{true, true, true, true}));
  }
}

TEST_F(RateBound, SamplesSkippedForLackOfCoverDoNotMoveTheBound) {
  const int64_t i = 10 * kMs;
  file(20, 30, 'x');
  SampleSelector sel = sampleSelectorInit(kM, 0, kM, i, true, kM);
  // Had the two uncovered samples moved the bound, it would stand at 20 ms
  // and the sample at 25 ms would be dropped.
  EXPECT_EQ(select(sel, {kM, kM + 10 * kMs, kM + 20 * kMs, kM + 25 * kMs, kM + 31 * kMs}),
            (std::vector<bool>{false, false, true, true, false}));
}

TEST_F(RateBound, CoveredAndUncoveredSamplesAreKeptAlikeWithoutTheOption) {
  file(10, 20, 'x');
  SampleSelector sel = sampleSelectorInit(kM, 0, kM, 0, false, kM);
  EXPECT_EQ(select(sel, {kM + 15 * kMs, kM + 25 * kMs}), (std::vector<bool>{true, true}));
  EXPECT_EQ(coveringTag(kM + 15 * kMs), 'x');
  EXPECT_EQ(coveringTag(kM + 25 * kMs), '-');
}

using Covering = Profile;

// Activations are filed as they end.
TEST_F(Covering, LatestStartWinsWhicheverWasFiledFirst) {
  file(20, 80, 'b');
  file(10, 90, 'a');
  file(5, 95, 'c');
  file(60, 97, 'd');  // filed after the others, started after a and c
  EXPECT_EQ(coveringTag(kM + 50 * kMs), 'b');
  EXPECT_EQ(coveringTag(kM + 70 * kMs), 'd');
  EXPECT_EQ(coveringTag(kM + 85 * kMs), 'd');
  EXPECT_EQ(coveringTag(kM + 96 * kMs), 'd');
  EXPECT_EQ(coveringTag(kM + 8 * kMs), 'c');
}

TEST_F(Covering, EqualStartsKeepTheFirstFiled) {
  file(10, 80, 'a');
  file(10, 90, 'b');
  EXPECT_EQ(coveringTag(kM + 50 * kMs), 'a');
  EXPECT_EQ(coveringTag(kM + 85 * kMs), 'b');
}

TEST_F(Covering, BothEndsAreInclusive) {
  file(10, 50, 'a');
  EXPECT_EQ(coveringTag(kM + 10 * kMs - 1), '-');
  EXPECT_EQ(coveringTag(kM + 10 * kMs), 'a');
  EXPECT_EQ(coveringTag(kM + 50 * kMs), 'a');
  EXPECT_EQ(coveringTag(kM + 50 * kMs + 1), '-');
}

TEST_F(Covering, FoundInEverySlotOfItsSpanAndBehindOverflowBuckets) {
  for (int i = 0; i < 70; ++i) file(100 + i * 0.1, 100 + i * 0.1, 'n');  // fill slot 1
  file(150, 250, 'x');                                                   // slots 1 and 2; in slot 1 behind the overflow
  EXPECT_EQ(coveringTag(kM + 160 * kMs), 'x');
  EXPECT_EQ(coveringTag(kM + 210 * kMs), 'x');
  EXPECT_EQ(coveringTag(kM + 251 * kMs), '-');
  file(40020, 40050, 'p');  // slot 400: page 1, bucket 16
  EXPECT_EQ(coveringTag(kM + 40030 * kMs), 'p');
}

TEST_F(Covering, SampleBeforeTheProfileStartFindsNone) {
  file(0, 10, 'a');
  for (int64_t before : {100 * kMs, 150 * kMs, 10000 * kMs, 1 * kMs}) {
    EXPECT_EQ(coveringTag(kM - before), '-') << before;
  }
  EXPECT_EQ(coveringTag(INT64_MIN), '-');
  EXPECT_EQ(coveringTag(INT64_MAX), '-');
  ActivationStore empty{};
  int64_t t = kM;
  uint32_t pair = 0;
  activationStoreMatchSamples(&empty, &t, 1, &pair);
  EXPECT_EQ(pair, kNoPair);
}

TEST(SampleTimes, HostMicrosecondsAndWallClockOffset) {
  EXPECT_EQ(hostMicrosToNs(1234567), 1234567000);
  const int64_t w = 1797808259561337000;
  EXPECT_EQ(sampleWallNs(kM + 250 * kMs, w, kM), w + 250 * kMs);
  // A wall clock set before 1970.
  EXPECT_EQ(sampleWallNs(kM + 5, -1000, kM), -995);
  // Wraps instead of overflowing.
  EXPECT_EQ(sampleWallNs(1, INT64_MAX, 0), INT64_MIN);
}

}  // namespace
