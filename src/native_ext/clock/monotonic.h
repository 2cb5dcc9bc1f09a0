// The add-on's monotonic clock: nanoseconds on the host loop's clock (the
// one uv_hrtime reads and the host profilers stamp samples with).
//
// Where the kernel itself keeps that clock on the processor's time-stamp
// counter (Linux on x86-64 with the "tsc" clock source), a reading comes from
// the counter and is kept on the system clock by the tick clock of
// clock/tick_clock_core.h; elsewhere it is the system clock.  The tick clock
// is not thread-safe, so every thread has one of its own: the main thread
// reads gMonotonicClock (inline, below), every other thread that loads the
// add-on a thread-local one (monotonicThreadRead), each measuring its own
// rate and checking its own anchors against the system clock.
#ifndef SPANPROF_CLOCK_MONOTONIC_H
#define SPANPROF_CLOCK_MONOTONIC_H

#include <cstdint>

#include "clock/tick_clock_core.h"

#if defined(__linux__) && defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <x86intrin.h>
#define SPANPROF_TICK_COUNTER 1
#endif

namespace spanprof {

extern TickClock gMonotonicClock;

// The system's reading (CLOCK_MONOTONIC, or uv_hrtime where that is not
// known to be the same clock).
int64_t monotonicSystemNs();
uint64_t tickCounterRead();

// Decides once, at the first load on any thread, whether the counter is
// used; safe to call from several threads.
void monotonicClockInit();

// The clock of a thread other than the main one, in that thread: its own
// tick clock, made ready by monotonicThreadInit (at the thread's first load,
// after monotonicClockInit).  Until then every reading is the system's.
void monotonicThreadInit();
int64_t monotonicThreadRead();
int64_t monotonicThreadReadExact();

// One reading, for the hot paths.
inline int64_t monotonicRead() {
#ifdef SPANPROF_TICK_COUNTER
  if (gMonotonicClock.ticksUsable) {
    return tickClockRead(&gMonotonicClock, __rdtsc(), tickCounterRead, monotonicSystemNs);
  }
#endif
  return tickClockAnchor(&gMonotonicClock, 0, tickCounterRead, monotonicSystemNs);
}

// A reading of the system clock itself (it also renews the anchor), for the
// readings profiles are laid out from.
inline int64_t monotonicReadExact() {
  return tickClockAnchor(&gMonotonicClock, tickCounterRead(), tickCounterRead, monotonicSystemNs);
}

}  // namespace spanprof

#endif
