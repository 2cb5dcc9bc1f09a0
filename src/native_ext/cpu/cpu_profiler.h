// Starting a host CPU profile for a profiler (shared by start,
// startCpuProfiler and collect).
#ifndef SPANPROF_HOST_PROFILER_H
#define SPANPROF_HOST_PROFILER_H

#include <nan.h>
#include <v8-profiler.h>

#include "cpu/registry_core.h"
#include "thread_state/thread_state_core.h"

namespace spanprof {

// Starts a host profile under `title` (leaf-node line numbers, samples
// recorded, no sample limit); the host's status is not examined.
void startHostProfile(Profiler* p, v8::Local<v8::String> title);
v8::Local<v8::String> titleString(v8::Isolate* isolate, const Profiler* p, int32_t counter);
// Wall clock now, ns since 1970 at microsecond precision.
int64_t wallNowNs();
// The thread's exact monotonic clock.
int64_t monotonicNowNs(const ThreadState* s);

// Stops every running profile and disposes every host profiler of the
// thread (the host's sampler thread included).  Runs when the thread's
// environment ends, whichever way it ends, before the isolate is torn down:
// a sampling signal that reached the thread after that sampled a dead
// isolate.  Idempotent; no profiler call may follow it.
void stopCpuProfilersAtTeardown(ThreadState* s, v8::Isolate* isolate);

}  // namespace spanprof

#endif
