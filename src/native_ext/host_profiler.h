// Starting a host CPU profile for a profiler (shared by start,
// startCpuProfiler and collect).
#ifndef SPANPROF_HOST_PROFILER_H
#define SPANPROF_HOST_PROFILER_H

#include <nan.h>
#include <v8-profiler.h>

#include "registry.h"

namespace spanprof {

// Starts a host profile under `title` (leaf-node line numbers, samples
// recorded, no sample limit); the host's status is not examined.
void startHostProfile(Profiler* p, v8::Local<v8::String> title);
v8::Local<v8::String> titleString(v8::Isolate* isolate, const Profiler* p, int32_t counter);
// Wall clock now, ns since 1970 at microsecond precision.
int64_t wallNowNs();
int64_t monotonicNowNs();

// Stops every running profile and disposes every host profiler of the
// isolate `arg` (the host's sampler thread included).  Runs when the host
// environment ends, whichever way it ends, before the isolate is torn down:
// a sampling signal that reached the thread after that sampled a dead
// isolate.  Idempotent; no profiler call may follow it.
void stopCpuProfilersAtTeardown(void* arg);

}  // namespace spanprof

#endif
