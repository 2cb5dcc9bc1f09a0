// A wall-clock reading and the monotonic reading it goes with, from which a
// profile lays its samples (stamped on the monotonic clock) out on the wall
// clock: a sample at monotonic time t lies at t + wall - monotonic.
//
// The two clocks can't be read at one instant.  Read one after the other,
// whatever comes between the reads (the thread preempted on a loaded
// machine, a page fault, a signal handler) goes into the offset whole and
// moves every timestamp of the profile by it: milliseconds on a busy
// two-core machine.  So the wall clock is read between two monotonic
// readings; when those lie more than kClockPairSpanNs apart the pair is read
// again, up to kClockPairTries times, and the closest one is kept.  The
// monotonic reading kept is the first of its two: it never comes after the
// wall reading, and the offset is off by the pair's span at most.
#ifndef SPANPROF_CLOCK_CLOCK_PAIR_CORE_H
#define SPANPROF_CLOCK_CLOCK_PAIR_CORE_H

#include <cstdint>

#include "util/wrap.h"

namespace spanprof {

// Two system clock reads take well under a microsecond, also under the
// sanitizers; an interruption takes tens of microseconds or more.
constexpr int64_t kClockPairSpanNs = 20000;
constexpr int kClockPairTries = 4;

struct ClockPair {
  int64_t monotonicNs;
  int64_t wallNs;
  int64_t spanNs;  // between the two monotonic readings around wallNs
};

// `monotonic` and `wall` are callables returning nanoseconds.
template <typename Monotonic, typename Wall>
ClockPair clockPairRead(Monotonic monotonic, Wall wall) {
  ClockPair best = {0, 0, 0};
  for (int i = 0; i < kClockPairTries; ++i) {
    const int64_t before = monotonic();
    const int64_t wallNs = wall();
    const int64_t span = wrapSub(monotonic(), before);
    if (i == 0 || span < best.spanNs) best = {before, wallNs, span};
    if (span <= kClockPairSpanNs) break;
  }
  return best;
}

}  // namespace spanprof

#endif
