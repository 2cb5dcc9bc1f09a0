// A monotonic nanosecond clock read from the processor's tick counter and
// kept on the system's monotonic clock.
//
// Reading the system clock costs tens of ns even through the vDSO; the tick
// counter costs a third of that.  A reading is interpolated from the latest
// anchor, a (ticks, system ns) pair, at the rate measured between anchors at
// least kRateSpanNs apart.  An anchor lasts kAnchorSpanNs of ticks; the first
// reading after that reads the system clock and takes a new anchor, which is
// also checked against what the interpolation predicted.
//
// Every reading is the system clock's while no rate is known, after a check
// failed (until a rate is measured again), when the counter ran backwards or
// jumped, and for good once the checks failed kMaxDisagreements times.  An
// anchor whose two tick reads around the system read lie far apart (the
// thread was interrupted in between) is not taken.  Readings never go back:
// one that would is raised to the latest handed out.
//
// Plain data and free functions; the sources are parameters, so that tests
// drive the clock with their own counter and system clock.  Not thread-safe:
// one thread reads a clock.
#ifndef SPANPROF_CLOCK_TICK_CLOCK_CORE_H
#define SPANPROF_CLOCK_TICK_CLOCK_CORE_H

#include <cstdint>

namespace spanprof {

constexpr int64_t kAnchorSpanNs = 1000000;  // 1 ms between system reads at most
constexpr int64_t kRateSpanNs = 50000000;   // the rate is measured over 50 ms or more
constexpr int64_t kAgreementNs = 2000;      // allowed error at a check, plus...
constexpr double kAgreementRate = 2e-3;  // ...this much of the time since the last anchor (NTP slews by 5e-4 at most)
constexpr uint64_t kFirstCleanTicks = 8192;  // largest gap of the two tick reads before a rate is known
constexpr int64_t kCleanNs = 1000;           // the same once a rate is known
constexpr int32_t kMaxDisagreements = 8;

using TickSource = uint64_t (*)();
using NsSource = int64_t (*)();

struct TickClock {
  uint64_t anchorTicks;
  int64_t anchorNs;
  uint64_t spanTicks;    // ticks an anchor lasts; 0 sends every reading to the system clock
  uint64_t nsPerTick32;  // ns per tick in 32.32 fixed point, once a rate is known
  uint64_t cleanTicks;   // largest gap of the two tick reads of an anchor
  uint64_t rateTicks;    // the anchor the current rate measurement started from
  int64_t rateNs;
  bool rateStarted;
  bool ticksUsable;  // false: the counter is never used
  int32_t disagreements;
  int64_t latest;  // latest reading handed out
};

// A clock with no anchor and no rate; with `ticksUsable` false every reading
// is the system clock's.
void tickClockInit(TickClock* c, bool ticksUsable);

// Reads the system clock, checks and renews the anchor and the rate, and
// hands out that reading (raised to the latest one when it is behind).
// `ticks` is the counter read just before.
int64_t tickClockAnchor(TickClock* c, uint64_t ticks, TickSource readTicks, NsSource readNs);

// The reading at counter value `ticks` (read just before the call).
inline int64_t tickClockRead(TickClock* c, uint64_t ticks, TickSource readTicks, NsSource readNs) {
  const uint64_t elapsed = ticks - c->anchorTicks;
  // Also catches a counter that went back: the difference is then huge.
  if (elapsed >= c->spanTicks) return tickClockAnchor(c, ticks, readTicks, readNs);
  // elapsed < spanTicks keeps the product below 2^64 (spanTicks * nsPerTick32
  // is about kAnchorSpanNs * 2^32).
  int64_t t = static_cast<int64_t>(static_cast<uint64_t>(c->anchorNs) + ((elapsed * c->nsPerTick32) >> 32));
  if (t < c->latest) t = c->latest;
  c->latest = t;
  return t;
}

}  // namespace spanprof

#endif
