#include "thread_state/environment.h"

#include <node.h>
#include <uv.h>

#include "thread_state/teardown.h"
#include "util/mem_trim.h"

namespace spanprof {

namespace {

// Runs when every loop handle of the thread has closed: the host gets its
// hook back, and a Worker's record is released with everything it holds.
void finishTeardown(ThreadState* s) {
  void (*finish)(void*) = s->finish;
  void* finishArg = s->finishArg;
  // The hook has started, so dropping its handle removes nothing.
  node::AsyncCleanupHookHandle hook(static_cast<node::ACHHandle*>(s->teardownHook));
  hook.reset();
  s->teardownHook = nullptr;
  s->tornDown = true;
  if (!s->mainThread) threadStateDestroy(s);
  finish(finishArg);
}

// The environment's cleanup hook.  The host runs the thread's loop until
// `finish` is called, which lets the loop handles close first.  Nothing of
// the thread runs JavaScript any more, but its isolate is still there: the
// host profilers are ended while they can be.
void teardownThread(void* arg, void (*finish)(void*), void* finishArg) {
  auto* s = static_cast<ThreadState*>(arg);
  auto* isolate = static_cast<v8::Isolate*>(const_cast<void*>(s->isolate));
  s->finish = finish;
  s->finishArg = finishArg;
  const bool heldHostProfilers = s->registry.profilers.count > 0 || s->heap.started;
  {
    v8::HandleScope scope(isolate);
    cpuTeardown(s, isolate);
    heapTeardown(s, isolate);
  }
  // What the host profilers freed stays in the allocator's arenas: a Worker
  // hands the free pages back (util/mem_trim.h: at its end unless another
  // Worker's trim runs, and always at the end of the last one).
  if (!s->mainThread) memTrimWorkerEnds(heldHostProfilers);
  // Held until the handles are on their way, so that a close callback
  // can't finish the teardown early.
  s->closing = 1;
  metricsTeardown(s, isolate);
  threadStateHandleClosed(s);
}

// process.exit and a fatal uncaught exception on the main thread skip its
// environment's cleanup hooks and run its at-exit hooks before the process
// exits; the natural end runs both, and the second finds nothing left to
// stop.  A Worker's environment always runs its cleanup hooks (its
// process.exit included), and its record is gone by the at-exit hooks.
void stopMainThreadProfilersAtExit(void* arg) {
  auto* s = static_cast<ThreadState*>(arg);
  cpuTeardown(s, static_cast<v8::Isolate*>(const_cast<void*>(s->isolate)));
}

void prepareRecord(ThreadState* s, v8::Isolate* isolate) {
  s->isolate = isolate;
  if (s->mainThread) {
    s->clock = monotonicRead;
    node::AtExit(node::GetCurrentEnvironment(isolate->GetCurrentContext()), stopMainThreadProfilersAtExit, s);
  } else {
    // Runs on the Worker's own thread, at its first load.
    monotonicThreadInit();
    s->clock = monotonicThreadRead;
    memTrimWorkerBegins();
  }
  s->teardownHook = node::AddEnvironmentCleanupHook(isolate, teardownThread, s).release();
}

}  // namespace

void threadStateHandleClosed(ThreadState* s) {
  if (--s->closing == 0) finishTeardown(s);
}

ThreadState* threadStateForLoad(v8::Isolate* isolate) {
  if (node::GetCurrentEventLoop(isolate) == uv_default_loop()) {
    ThreadState* s = threadStateMain();
    // A later load on the main thread finds it prepared.
    if (s->isolate == nullptr) prepareRecord(s, isolate);
    return s;
  }
  ThreadState* s = threadStateFind(isolate);
  if (s != nullptr) return s;
  s = threadStateCreate(isolate);
  if (s != nullptr) prepareRecord(s, isolate);
  return s;
}

v8::Local<v8::Object> threadStateData(v8::Isolate* isolate, ThreadState* s) {
  v8::EscapableHandleScope scope(isolate);
  v8::Local<v8::ObjectTemplate> tpl = v8::ObjectTemplate::New(isolate);
  tpl->SetInternalFieldCount(1);
  v8::Local<v8::Object> data;
  if (!tpl->NewInstance(isolate->GetCurrentContext()).ToLocal(&data)) return v8::Local<v8::Object>();
  Nan::SetInternalFieldPointer(data, 0, s);
  return scope.Escape(data);
}

}  // namespace spanprof
