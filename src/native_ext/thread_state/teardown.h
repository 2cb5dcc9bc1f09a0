// The teardown of one thread's state, step by step, in the order
// environment.cc runs them when the thread's environment ends (its cleanup
// hook, whichever way the thread ends; on the main thread also its at-exit
// hook, which runs step 1 alone when process.exit skips the cleanup hooks).
// Each step is defined in the unit that owns the resource.  Steps 1 and 2
// run on the thread itself with a handle scope open; nothing of the thread
// runs JavaScript any more, but its isolate is still there.
#ifndef SPANPROF_THREAD_STATE_TEARDOWN_H
#define SPANPROF_THREAD_STATE_TEARDOWN_H

#include <nan.h>

#include "thread_state/thread_state_core.h"

namespace spanprof {

// 1. cpu/profiler.cc: stops every running profile and disposes every host
// profiler of the thread (the host's sampler thread included), before the
// isolate is torn down: a sampling signal that reached the thread after that
// sampled a dead isolate.  Idempotent; no profiler call may follow it.
void cpuTeardown(ThreadState* s, v8::Isolate* isolate);

// 2. heap/heap_profiler.cc: ends a sampling session still running.
void heapTeardown(ThreadState* s, v8::Isolate* isolate);

// 3. metrics/metrics.cc: removes the GC callbacks and closes the loop
// handle; each handle it closes adds one to s->closing and calls
// threadStateHandleClosed once closed.
void metricsTeardown(ThreadState* s, v8::Isolate* isolate);

// 4. environment.cc: one handle fewer still closing; the last one gives the
// host its hook back and, on a Worker, releases the record with everything
// it holds (threadStateDestroy).
void threadStateHandleClosed(ThreadState* s);

}  // namespace spanprof

#endif
