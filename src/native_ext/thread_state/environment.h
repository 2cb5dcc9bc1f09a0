// The host side of the per-thread state: the record a load binds its
// functions to, the way the handlers and host callbacks get it back from
// their own data, the thread's clocks, and the teardown at the end of the
// thread's environment.
#ifndef SPANPROF_THREAD_STATE_ENVIRONMENT_H
#define SPANPROF_THREAD_STATE_ENVIRONMENT_H

#include <nan.h>

#include "clock/monotonic.h"
#include "thread_state/thread_state_core.h"

namespace spanprof {

// The record of the thread that runs `isolate`, made at its first load
// (with the teardown registered for its environment); null when memory ran
// out.
ThreadState* threadStateForLoad(v8::Isolate* isolate);

// The data object of every function a load binds: it holds the record in
// its one internal field.  Empty when the engine could not make it.
v8::Local<v8::Object> threadStateData(v8::Isolate* isolate, ThreadState* s);

// The record from a function's data: a few loads and a type check, inline
// (NAN picks the host's form of the internal-field read).
inline ThreadState* threadStateOf(v8::Local<v8::Value> data) {
  return static_cast<ThreadState*>(Nan::GetInternalFieldPointer(data.As<v8::Object>(), 0));
}
inline ThreadState* threadStateOf(Nan::NAN_METHOD_ARGS_TYPE info) { return threadStateOf(info.Data()); }

// One reading of the thread's hot-path clock and of its exact clock.
inline int64_t threadNowNs(const ThreadState* s) { return s->mainThread ? monotonicNs() : systemMonotonicNs(); }
inline int64_t threadNowNsExact(const ThreadState* s) {
  return s->mainThread ? monotonicNsExact() : systemMonotonicNs();
}

// The parts of the teardown, each in the unit that owns the resource.  They
// run on the thread itself, inside its environment's cleanup, with a handle
// scope open (stopCpuProfilersAtTeardown, host_profiler.h, is one too).
// heap_profiler.cc: ends a sampling session still running.
void stopHeapSamplingAtTeardown(ThreadState* s, v8::Isolate* isolate);
// metrics.cc: removes the GC callbacks and closes the loop handle; each
// handle it closes adds one to s->closing and calls threadStateHandleClosed
// once closed.
void closeMetricsAtTeardown(ThreadState* s, v8::Isolate* isolate);
void threadStateHandleClosed(ThreadState* s);

}  // namespace spanprof

#endif
