#include "clock/tick_clock_core.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace spanprof {
namespace {

// A simulated machine: true time in ns, a counter derived from it, and a
// system clock that may run off the true time.  Each system read costs
// `systemReadNs` of true time, so the two counter reads of an anchor lie
// apart as they do on real hardware.
struct Machine {
  double trueNs = 5e9;
  double ticksPerNs = 3.0;
  double tickOffset = 1e6;
  double systemRate = 1.0;  // system ns per true ns (NTP slew)
  double systemBase = 7e12;
  double systemReadNs = 25;
  double interruptNextReadNs = 0;  // true time lost inside the next system read
  int systemReads = 0;

  uint64_t ticks() const { return static_cast<uint64_t>(trueNs * ticksPerNs + tickOffset); }
  int64_t systemAtTrue() const { return static_cast<int64_t>(systemBase + trueNs * systemRate); }
};

Machine* gMachine = nullptr;

uint64_t fakeTicks() { return gMachine->ticks(); }

int64_t fakeSystemNs() {
  gMachine->systemReads++;
  gMachine->trueNs += gMachine->systemReadNs / 2 + gMachine->interruptNextReadNs;
  gMachine->interruptNextReadNs = 0;
  const int64_t ns = gMachine->systemAtTrue();
  gMachine->trueNs += gMachine->systemReadNs / 2;
  return ns;
}

class TickClockTest : public ::testing::Test {
 protected:
  void SetUp() override { gMachine = &m; }
  void TearDown() override { gMachine = nullptr; }

  int64_t read() {
    ++reads;
    return tickClockRead(&c, m.ticks(), fakeTicks, fakeSystemNs);
  }

  // Reads every `stepNs` of true time for `forNs`; returns the largest
  // difference from the system clock at the moment of the counter read.
  double run(double forNs, double stepNs) {
    double worst = 0;
    int64_t previous = INT64_MIN;
    for (double end = m.trueNs + forNs; m.trueNs < end; m.trueNs += stepNs) {
      const int64_t truth = m.systemAtTrue();
      const int64_t t = read();
      EXPECT_GE(t, previous);
      previous = t;
      worst = std::fmax(worst, std::fabs(static_cast<double>(t - truth)));
    }
    return worst;
  }

  Machine m;
  TickClock c{};
  int reads = 0;
};

TEST_F(TickClockTest, WithoutTheCounterEveryReadingIsTheSystemClocks) {
  tickClockInit(&c, false);
  for (int i = 0; i < 100; ++i) {
    m.trueNs += 1000;
    const int64_t expected = static_cast<int64_t>(m.systemBase + (m.trueNs + m.systemReadNs / 2) * m.systemRate);
    EXPECT_EQ(read(), expected);
  }
  EXPECT_EQ(m.systemReads, 100);
}

TEST_F(TickClockTest, SystemClockUntilARateIsMeasuredThenInterpolatesWithinNanoseconds) {
  tickClockInit(&c, true);
  // Before 50 ms of anchors, every reading goes to the system clock.
  run(40e6, 1000);
  EXPECT_EQ(c.spanTicks, 0u);
  EXPECT_EQ(m.systemReads, reads);
  run(20e6, 1000);
  ASSERT_NE(c.spanTicks, 0u);
  // From then on: one system read per millisecond, readings within a few ns
  // (the counter is read half a system read before the system clock is).
  m.systemReads = 0;
  const double worst = run(100e6, 1000);
  EXPECT_LE(m.systemReads, 101);
  EXPECT_GE(m.systemReads, 99);
  EXPECT_LT(worst, 30);
}

TEST_F(TickClockTest, FollowsASlewingSystemClock) {
  tickClockInit(&c, true);
  run(60e6, 1000);
  // NTP slews CLOCK_MONOTONIC by up to 500 ppm; the rate is re-measured
  // every 50 ms and the anchor renewed every millisecond.
  m.systemBase -= m.trueNs * 0.0005;
  m.systemRate = 1.0005;
  const double worst = run(200e6, 1000);
  EXPECT_LT(worst, 1000);
  // Idle stretches of ten seconds between bursts, the slew turning from one
  // extreme to the other at the start of each: no disagreement, and the
  // counter stays in use.
  for (int i = 0; i < 2 * kMaxDisagreements; ++i) {
    const double rate = i % 2 == 0 ? 0.9995 : 1.0005;
    m.systemBase += m.trueNs * (m.systemRate - rate);
    m.systemRate = rate;
    m.trueNs += 10e9;
    run(1e6, 1000);
  }
  EXPECT_EQ(c.disagreements, 0);
  EXPECT_TRUE(c.ticksUsable);
  EXPECT_LT(run(100e6, 1000), 1000);
}

TEST_F(TickClockTest, CounterJumpsAndReversalsGoToTheSystemClockAndNeverBack) {
  struct Case {
    const char* what;
    double tickOffsetChange;
  };
  const Case cases[] = {
      {"backwards by a second", -3e9},
      {"backwards by one tick", -1},
      {"forwards by an hour", 3.6e12 * 3},
      {"forwards by half a millisecond", 1.5e6},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    m = Machine{};
    tickClockInit(&c, true);
    run(60e6, 1000);
    ASSERT_NE(c.spanTicks, 0u);
    m.tickOffset += k.tickOffsetChange;
    // Off by at most what the jump is worth until the next anchor; the
    // anchor's check then puts the readings back on the system clock.
    run(3e6, 1000);
    const double worst = run(10e6, 1000);
    EXPECT_LT(worst, 30);
  }
}

TEST_F(TickClockTest, ACounterThatKeepsDisagreeingIsDroppedForGood) {
  tickClockInit(&c, true);
  run(60e6, 1000);
  for (int i = 0; i < kMaxDisagreements + 2 && c.ticksUsable; ++i) {
    // The counter's rate changes (as one that follows the processor's
    // frequency would): each change fails the next check.
    m.tickOffset += m.trueNs * m.ticksPerNs * 0.5;
    m.ticksPerNs *= 0.5;
    run(60e6, 1000);
  }
  EXPECT_FALSE(c.ticksUsable);
  m.systemReads = 0;
  reads = 0;
  const double worst = run(10e6, 1000);
  EXPECT_EQ(m.systemReads, reads);
  EXPECT_LT(worst, 30);
}

TEST_F(TickClockTest, AnInterruptedAnchorIsNotTaken) {
  tickClockInit(&c, true);
  run(60e6, 1000);
  ASSERT_NE(c.spanTicks, 0u);
  const uint64_t anchorTicks = c.anchorTicks;
  const int64_t anchorNs = c.anchorNs;
  // The next reading needs an anchor, and the thread loses 2 ms inside the
  // system read: the reading is the system's, the anchor stays.
  m.trueNs += 2e6;
  m.interruptNextReadNs = 2e6;
  const int64_t before = m.systemAtTrue();
  const int64_t t = read();
  EXPECT_GE(t, before + 2000000);
  EXPECT_EQ(c.anchorTicks, anchorTicks);
  EXPECT_EQ(c.anchorNs, anchorNs);
  EXPECT_LT(run(10e6, 1000), 30);
}

TEST_F(TickClockTest, ReadingsNeverGoBackWhenTheSystemClockDoes) {
  tickClockInit(&c, false);
  m.trueNs += 1000;
  const int64_t first = read();
  m.trueNs -= 1e6;
  EXPECT_EQ(read(), first);
  tickClockInit(&c, true);
  run(60e6, 1000);
  const int64_t latest = read();
  m.systemBase -= 5e6;  // the system clock steps back 5 ms
  run(2e6, 1000);
  EXPECT_GE(read(), latest);
}

}  // namespace
}  // namespace spanprof
