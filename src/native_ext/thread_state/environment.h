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

}  // namespace spanprof

#endif
