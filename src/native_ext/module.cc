// Entry of the add-on: registration under the module name "metrics", the
// process-wide state prepared at load, and the two export objects.
#include <nan.h>

#include <cstdlib>

#include "heap_state.h"
#include "metrics.h"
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
  gProfilerIdCounter = 0;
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

void InitModule(v8::Local<v8::Object> exports, v8::Local<v8::Value>, void*) {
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

NODE_MODULE(metrics, spanprof::InitModule)

static spanprof::LoadTimeSetup loadTimeSetup;
