// The handlers module.cc exports: the `metrics` object's and the
// `profiling` object's, in the order they are bound.
#ifndef SPANPROF_HANDLERS_H
#define SPANPROF_HANDLERS_H

#include <nan.h>

namespace spanprof {

// metrics/metrics.cc
NAN_METHOD(MetricsStart);
NAN_METHOD(MetricsCollect);
NAN_METHOD(MetricsReset);

// cpu/profiler.cc
NAN_METHOD(GetOrCreateCpuProfiler);
NAN_METHOD(StartCpuProfiler);
NAN_METHOD(Start);
// cpu/filters.cc
NAN_METHOD(AddTraceIdFilter);
NAN_METHOD(RemoveTraceIdFilter);
// cpu/collect.cc
NAN_METHOD(Stop);
NAN_METHOD(Collect);
// context/context.cc: enterContext and exitContext, bound on `target` as plain
// engine callbacks with `data` (the thread's record, thread_state/).
void contextBindFunctions(v8::Local<v8::Object> target, v8::Local<v8::Object> data);
// heap/heap_profiler.cc
NAN_METHOD(StartMemoryProfiling);
NAN_METHOD(CollectHeapProfile);
NAN_METHOD(StopMemoryProfiling);

}  // namespace spanprof

#endif
