// The clock of one JavaScript thread: every reading the add-on takes goes
// through these two.  Every thread reads a tick clock of its own
// (clock/monotonic.h): the main thread gMonotonicClock, a Worker its
// thread-local one.
#ifndef SPANPROF_CLOCK_THREAD_CLOCK_H
#define SPANPROF_CLOCK_THREAD_CLOCK_H

#include <cstdint>

#include "clock/monotonic.h"
#include "thread_state/thread_state_core.h"

namespace spanprof {

// One reading for the hot paths (the loop hooks, GC callbacks, context calls).
inline int64_t threadClockRead(const ThreadState* s) { return s->mainThread ? monotonicRead() : monotonicThreadRead(); }

// A reading of the system clock itself, for the readings profiles are laid
// out from (a profile's start, a collect's cut, a heap read-out's times).
inline int64_t threadClockReadExact(const ThreadState* s) {
  return s->mainThread ? monotonicReadExact() : monotonicThreadReadExact();
}

}  // namespace spanprof

#endif
