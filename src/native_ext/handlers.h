// Handlers of the `profiling` export, in the order they are bound.
#ifndef SPANPROF_PROFILING_H
#define SPANPROF_PROFILING_H

#include <nan.h>

namespace spanprof {

// profiler.cc
NAN_METHOD(GetOrCreateCpuProfiler);
NAN_METHOD(StartCpuProfiler);
NAN_METHOD(Start);
// filters.cc
NAN_METHOD(AddTraceIdFilter);
NAN_METHOD(RemoveTraceIdFilter);
// collect.cc
NAN_METHOD(Stop);
NAN_METHOD(Collect);
// context.cc: enterContext and exitContext, bound on `target` as plain
// engine callbacks with `data` (the thread's record, thread_state/).
void bindContextFunctions(v8::Local<v8::Object> target, v8::Local<v8::Object> data);
// heap_profiler.cc
NAN_METHOD(StartMemoryProfiling);
NAN_METHOD(CollectHeapProfile);
NAN_METHOD(StopMemoryProfiling);

}  // namespace spanprof

#endif
