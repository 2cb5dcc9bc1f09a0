// Starting a host CPU profile for a profiler (shared by start,
// startCpuProfiler and collect).
#ifndef SPANPROF_CPU_CPU_PROFILER_H
#define SPANPROF_CPU_CPU_PROFILER_H

#include <nan.h>
#include <v8-profiler.h>

#include "cpu/registry_core.h"
#include "thread_state/thread_state_core.h"

namespace spanprof {

// Starts a host profile under `title` (leaf-node line numbers, samples
// recorded, no sample limit); the host's status is not examined.
void profilerStartHost(Profiler* p, v8::Local<v8::String> title);
v8::Local<v8::String> profilerTitleString(v8::Isolate* isolate, const Profiler* p, int32_t counter);

}  // namespace spanprof

#endif
