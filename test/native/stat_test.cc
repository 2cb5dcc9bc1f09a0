/*
 * Checks a running accumulator of signed 64-bit samples and the lookup tables for garbage
 * collection kinds. Samples enter one at a time through statAdd, statAverage derives its result
 * from sum and count, and statZero returns the accumulator to its empty state. The tests share no
 * state; each builds its own accumulators, mostly through of().
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>

#include "metrics/stat_core.h"

namespace spanprof {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Starts from a zeroed accumulator because a count of 0 is what lets the first sample set min and
// max.
StatAccumulator of(std::initializer_list<int64_t> samples) {
  StatAccumulator acc{};
  for (int64_t x : samples) statAdd(&acc, x);
  return acc;
}

TEST(StatAccumulator, EmptyReadsAllZero) {
  StatAccumulator acc{};
  EXPECT_EQ(acc.min, 0);
  EXPECT_EQ(acc.max, 0);
  EXPECT_EQ(acc.sum, 0);
  EXPECT_EQ(acc.count, 0);
  // With no samples the average is 0 rather than a division by a zero count.
  EXPECT_EQ(statAverage(&acc), 0);
}

TEST(StatAccumulator, OneSampleIsMinMaxSumAndAverage) {
  for (int64_t x : {int64_t{0}, int64_t{5}, int64_t{-7}, kMax, kMin}) {
    StatAccumulator acc = of({x});
    EXPECT_EQ(acc.min, x);
    EXPECT_EQ(acc.max, x);
    EXPECT_EQ(acc.sum, x);
    EXPECT_EQ(acc.count, 1);
    EXPECT_EQ(statAverage(&acc), x);
  }
}

TEST(StatAccumulator, FirstSampleReplacesTheZeroMinAndMax) {
  // Without the count test, 0 would stay the max of negative samples and
  // the min of positive ones.
  EXPECT_EQ(of({-5, -9}).max, -5);
  EXPECT_EQ(of({5, 9}).min, 5);
}

TEST(StatAccumulator, MinAndMaxAreSigned) {
  // Compared as unsigned, -2 would be the largest of these and 0 the smallest.
  StatAccumulator acc = of({5, -2, 9, 0, kMin, 3});
  EXPECT_EQ(acc.min, kMin);
  EXPECT_EQ(acc.max, 9);
  EXPECT_EQ(acc.count, 6);
}

TEST(StatAccumulator, AverageTruncatesTowardZero) {
  // -3 and -4 sum to -7, and -7 / 2 gives -3 where rounding down would give -4. Likewise -2 and 1
  // give 0, not -1.
  struct Case {
    std::initializer_list<int64_t> samples;
    int64_t average;
  } cases[] = {
      {{-3, -4}, -3}, {{1, 2}, 1}, {{-1, 2}, 0}, {{-2, 1}, 0}, {{7, 7, 8}, 7}, {{-7, -7, -8}, -7},
  };
  for (const Case& c : cases) {
    StatAccumulator acc = of(c.samples);
    EXPECT_EQ(statAverage(&acc), c.average) << "sum " << acc.sum << " count " << acc.count;
  }
}

TEST(StatAccumulator, SumWrapsInTwosComplement) {
  StatAccumulator up = of({kMax, 1});
  EXPECT_EQ(up.sum, kMin);
  EXPECT_EQ(up.min, 1);
  EXPECT_EQ(up.max, kMax);
  // The average is taken from the wrapped sum, so two positive samples give a negative one. Min
  // and max come from the samples themselves and stay right.
  EXPECT_EQ(statAverage(&up), kMin / 2);

  StatAccumulator down = of({kMin, -1});
  EXPECT_EQ(down.sum, kMax);
  EXPECT_EQ(down.min, kMin);
  EXPECT_EQ(down.max, -1);

  StatAccumulator round = of({kMax, kMax, 2});  // 2^64 ≡ 0
  EXPECT_EQ(round.sum, 0);
  EXPECT_EQ(statAverage(&round), 0);
}

TEST(StatAccumulator, ZeroingEmptiesAndTheNextSampleStartsAfresh) {
  StatAccumulator acc = of({-4, 10});
  statZero(&acc);
  StatAccumulator empty{};
  // Compares the whole struct, so a field that statZero left alone would show up here. A leftover
  // count would also keep the next sample, 3, from becoming the min.
  EXPECT_EQ(std::memcmp(&acc, &empty, sizeof acc), 0);
  statAdd(&acc, 3);
  EXPECT_EQ(acc.min, 3);
  EXPECT_EQ(acc.max, 3);
  EXPECT_EQ(acc.sum, 3);
  EXPECT_EQ(acc.count, 1);
}

// Types match as whole values, not as bit sets: 12 is 4 | 8 and still has no record of its own.
TEST(GcKinds, EngineTypeSelectsTheRecord) {
  struct Case {
    int type;
    int record;
  } cases[] = {
      {1, 1},   // scavenge
      {4, 2},   // mark-sweep-compact
      {8, 3},   // incremental marking
      {16, 4},  // processing of weak callbacks
      {2, -1},  // minor mark-sweep: only "all"
      {0, -1}, {3, -1}, {5, -1}, {12, -1}, {31, -1}, {32, -1}, {-1, -1},
  };
  for (const Case& c : cases) EXPECT_EQ(gcKindForType(c.type), c.record) << "type " << c.type;
}

// Takes the record numbers that gcKindForType returns. Its -1 reads as "all", as do 0 and the
// out-of-range 5.
TEST(GcKinds, TagNamesTheOutputKey) {
  EXPECT_STREQ(gcKindKey(0), "all");
  EXPECT_STREQ(gcKindKey(1), "scavenge");
  EXPECT_STREQ(gcKindKey(2), "mark_sweep_compact");
  EXPECT_STREQ(gcKindKey(3), "incremental_marking");
  EXPECT_STREQ(gcKindKey(4), "process_weak_callbacks");
  EXPECT_STREQ(gcKindKey(5), "all");
  EXPECT_STREQ(gcKindKey(-1), "all");
}

}  // namespace
}  // namespace spanprof
