// Entry of the add-on: registration, the process-wide state prepared at
// load, and the two export objects.
//
// Every JavaScript thread that loads the add-on (the main thread and each
// Worker) has its own state (thread_state/): the module registers in the
// form that the host calls for every load, and each load binds its
// functions to its thread's record through their data.  The only
// process-wide parts are the main thread's record, the clock's set-up and
// the exit hooks.
#include <nan.h>
#include <node.h>
#include <node_buffer.h>

#include <cstdlib>

#ifdef _WIN32
#include <windows.h>
#elif !defined(__linux__)
#include <dlfcn.h>
#endif

#include "clock/monotonic.h"
#include "handlers.h"
#include "thread_state/environment.h"

namespace spanprof {

namespace {

void bindFunction(v8::Local<v8::Object> target, const char* name, Nan::FunctionCallback callback,
                  v8::Local<v8::Object> data) {
  Nan::HandleScope scope;
  v8::Local<v8::FunctionTemplate> tpl = Nan::New<v8::FunctionTemplate>(callback, data);
  Nan::Set(target, Nan::New(name).ToLocalChecked(), Nan::GetFunction(tpl).ToLocalChecked());
}

void InitMetrics(v8::Local<v8::Object> exports, v8::Local<v8::Object> data) {
  v8::Local<v8::Object> metrics = Nan::New<v8::Object>();
  bindFunction(metrics, "start", MetricsStart, data);
  bindFunction(metrics, "collect", MetricsCollect, data);
  bindFunction(metrics, "reset", MetricsReset, data);
  Nan::Set(exports, Nan::New("metrics").ToLocalChecked(), metrics);
}

void keepEpochMemory(char*, void*) {}

// The registry's epoch (cpu/registry_core.h) as a one-element Uint32Array
// over the thread's record, under a registered symbol that lib/otel.js
// reads: not enumerable and not writable, so that no key, result or loop
// over the object changes.  The view's memory stays the record's; nothing
// reads it once the thread's environment is gone.
void bindEpoch(v8::Isolate* isolate, v8::Local<v8::Object> profiling, ThreadState* s) {
  v8::Local<v8::Object> bytes;
  if (!node::Buffer::New(isolate, reinterpret_cast<char*>(&s->registry.epoch), sizeof s->registry.epoch,
                         keepEpochMemory, nullptr)
           .ToLocal(&bytes)) {
    return;
  }
  v8::Local<v8::Uint8Array> view = bytes.As<v8::Uint8Array>();
  v8::Local<v8::Uint32Array> epoch = v8::Uint32Array::New(view->Buffer(), view->ByteOffset(), 1);
  v8::Local<v8::Symbol> key = v8::Symbol::For(isolate, Nan::New("spanprof.profileEpoch").ToLocalChecked());
  const auto attributes = static_cast<v8::PropertyAttribute>(v8::ReadOnly | v8::DontEnum | v8::DontDelete);
  profiling->DefineOwnProperty(isolate->GetCurrentContext(), key, epoch, attributes).FromMaybe(false);
}

void InitProfiling(v8::Local<v8::Object> exports, v8::Local<v8::Object> data, ThreadState* s) {
  v8::Local<v8::Object> profiling = Nan::New<v8::Object>();
  bindFunction(profiling, "getOrCreateCpuProfiler", GetOrCreateCpuProfiler, data);
  bindFunction(profiling, "startCpuProfiler", StartCpuProfiler, data);
  bindFunction(profiling, "addTraceIdFilter", AddTraceIdFilter, data);
  bindFunction(profiling, "removeTraceIdFilter", RemoveTraceIdFilter, data);
  bindFunction(profiling, "start", Start, data);
  bindFunction(profiling, "stop", Stop, data);
  bindFunction(profiling, "collect", Collect, data);
  contextBindFunctions(profiling, data);
  bindFunction(profiling, "startMemoryProfiling", StartMemoryProfiling, data);
  bindFunction(profiling, "collectHeapProfile", CollectHeapProfile, data);
  bindFunction(profiling, "stopMemoryProfiling", StopMemoryProfiling, data);
  bindEpoch(v8::Isolate::GetCurrent(), profiling, s);
  Nan::Set(exports, Nan::New("profiling").ToLocalChecked(), profiling);
}

void InitModule(v8::Local<v8::Object> exports, v8::Local<v8::Value>, v8::Local<v8::Context>, void*) {
  // The loading thread's isolate (newer V8 has no Context::GetIsolate).
  v8::Isolate* isolate = v8::Isolate::GetCurrent();
  monotonicClockInit();
  // A later load on the same thread (after its require cache entry was
  // dropped) gets new export objects over the same state: the profiler ids
  // go on from where they were.
  ThreadState* s = threadStateForLoad(isolate);
  Nan::HandleScope scope;
  v8::Local<v8::Object> data;
  if (s != nullptr) data = threadStateData(isolate, s);
  if (data.IsEmpty()) {
    isolate->ThrowException(
        v8::Exception::Error(Nan::New("spanprof: out of memory while loading the add-on.").ToLocalChecked()));
    return;
  }
  InitMetrics(exports, data);
  InitProfiling(exports, data, s);
}

// Keeps the library loaded until the process ends.  The host closes an
// add-on with the last environment that loaded it, which for a Worker that
// loaded it first is that Worker's end: code of ours (the deleters of the
// Buffers a collect handed out) can still run after that, while the
// isolate is disposed.  Once pinned, a later load finds the library as it
// is and the host calls the exported initializer (NODE_MODULE_INIT).
void pinLibrary() {
  static const char anchor = 0;
#ifdef _WIN32
  HMODULE self;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                     reinterpret_cast<LPCWSTR>(&anchor), &self);
#elif defined(__linux__)
  // Linked with -z nodelete (binding.gyp): the loader never unloads it.  A
  // dlopen here would tie the binary to glibc 2.34's libc-internal dlopen.
  (void)anchor;
#else
  Dl_info info;
  if (dladdr(&anchor, &info) != 0 && info.dli_fname != nullptr) {
    (void)dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
  }
#endif
}

// Runs once per process, at library load, after the registration record was
// handed to the host; the exit hook releases the main thread's registry list
// and heap bookkeeping (the Workers' records go with their environments).
struct LoadTimeSetup {
  LoadTimeSetup() {
    pinLibrary();
    threadStateMainInit();
    std::atexit(threadStateMainRelease);
  }
};

}  // namespace

}  // namespace spanprof

// The registration record for the first load, and the exported initializer
// that the host calls for every later one (in any thread).
NODE_MODULE_CONTEXT_AWARE(metrics, spanprof::InitModule)

extern "C" NODE_MODULE_EXPORT void NODE_MODULE_INITIALIZER(v8::Local<v8::Object> exports, v8::Local<v8::Value> module,
                                                           v8::Local<v8::Context> context) {
  spanprof::InitModule(exports, module, context, nullptr);
}

static spanprof::LoadTimeSetup loadTimeSetup;
