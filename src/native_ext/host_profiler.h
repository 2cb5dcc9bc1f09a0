// Starting a host CPU profile for a profiler (shared by start,
// startCpuProfiler and collect).
#ifndef SPANPROF_HOST_PROFILER_H
#define SPANPROF_HOST_PROFILER_H

#include <nan.h>
#include <v8-profiler.h>

#include "registry.h"

namespace spanprof {

// Starts the host profile titled by `counter`; the host's status is not
// examined.
void startHostProfile(v8::Isolate* isolate, Profiler* p, int32_t counter);
v8::Local<v8::String> titleString(v8::Isolate* isolate, const Profiler* p, int32_t counter);
// Wall clock now, ns since 1970 at microsecond precision.
int64_t wallNowNs();
int64_t monotonicNowNs();

}  // namespace spanprof

#endif
