// Entry of the add-on: registration, the process-wide state prepared at
// load, and the two export objects.
//
// All state is process-wide and serves the main thread's environment only:
// the loop hooks sit on the default loop, and the host profilers belong to
// the isolate that made them.  The module registers in the form that the
// host calls for every load (in Workers too), so that it can refuse a Worker
// with an error instead of being set up there: a plain registration is
// taken by whichever thread loads first, and a Worker that did so left
// hooks and profilers behind that crashed the process when it ended.
#include <nan.h>
#include <node.h>
#include <uv.h>

#include <cstdlib>

#include "heap_state.h"
#include "host_profiler.h"
#include "metrics.h"
#include "monotonic.h"
#include "profiling.h"
#include "registry.h"

namespace spanprof {

namespace {

void bindFunction(v8::Local<v8::Object> target, const char* name, Nan::FunctionCallback callback) {
  Nan::HandleScope scope;
  v8::Local<v8::FunctionTemplate> tpl = Nan::New<v8::FunctionTemplate>(callback);
  Nan::Set(target, Nan::New(name).ToLocalChecked(), Nan::GetFunction(tpl).ToLocalChecked());
}

void InitMetrics(v8::Local<v8::Object> exports) {
  v8::Local<v8::Object> metrics = Nan::New<v8::Object>();
  bindFunction(metrics, "start", MetricsStart);
  bindFunction(metrics, "collect", MetricsCollect);
  bindFunction(metrics, "reset", MetricsReset);
  Nan::Set(exports, Nan::New("metrics").ToLocalChecked(), metrics);
}

void InitProfiling(v8::Local<v8::Object> exports) {
  v8::Local<v8::Object> profiling = Nan::New<v8::Object>();
  bindFunction(profiling, "getOrCreateCpuProfiler", GetOrCreateCpuProfiler);
  bindFunction(profiling, "startCpuProfiler", StartCpuProfiler);
  bindFunction(profiling, "addTraceIdFilter", AddTraceIdFilter);
  bindFunction(profiling, "removeTraceIdFilter", RemoveTraceIdFilter);
  bindFunction(profiling, "start", Start);
  bindFunction(profiling, "stop", Stop);
  bindFunction(profiling, "collect", Collect);
  bindContextFunctions(profiling);
  bindFunction(profiling, "startMemoryProfiling", StartMemoryProfiling);
  bindFunction(profiling, "collectHeapProfile", CollectHeapProfile);
  bindFunction(profiling, "stopMemoryProfiling", StopMemoryProfiling);
  Nan::Set(exports, Nan::New("profiling").ToLocalChecked(), profiling);
}

bool initialised = false;

void InitModule(v8::Local<v8::Object> exports, v8::Local<v8::Value>, v8::Local<v8::Context> context, void*) {
  // The loading thread's isolate (newer V8 has no Context::GetIsolate).
  v8::Isolate* isolate = v8::Isolate::GetCurrent();
  if (node::GetCurrentEventLoop(isolate) != uv_default_loop()) {
    isolate->ThrowException(v8::Exception::Error(
        Nan::New("spanprof: the add-on runs on the main thread only; it can't be loaded in a Worker.")
            .ToLocalChecked()));
    return;
  }
  // A second load on the main thread (after its require cache entry was
  // dropped) gets new export objects over the same state: the profiler ids
  // go on from where they were.
  if (!initialised) {
    gProfilerIdCounter = 0;
    // The environment's cleanup hooks run when it ends by itself; process.exit
    // and a fatal uncaught exception skip them and run its at-exit hooks
    // before the process exits (the natural end runs both; the second finds
    // nothing left to stop).
    node::AddEnvironmentCleanupHook(isolate, stopCpuProfilersAtTeardown, isolate);
    node::AtExit(node::GetCurrentEnvironment(context), stopCpuProfilersAtTeardown, isolate);
  }
  monotonicClockInit();
  initialised = true;
  InitMetrics(exports);
  InitProfiling(exports);
}

void releaseRegistryAtExit() { releaseRegistryStorage(); }

// Runs at library load, after the registration record was handed to the
// host; the exit hooks run in reverse order (registry list first).
struct LoadTimeSetup {
  LoadTimeSetup() {
    heapProfilingStateInit();
    std::atexit(heapProfilingStateRelease);
    std::atexit(releaseRegistryAtExit);
  }
};

}  // namespace

}  // namespace spanprof

NODE_MODULE_CONTEXT_AWARE(metrics, spanprof::InitModule)

static spanprof::LoadTimeSetup loadTimeSetup;
