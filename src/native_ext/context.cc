// enterContext and exitContext: the host side (identity hash, identifier
// text, clock) of the per-profiler activation stacks in context_core.
//
// This is the hot path of tracing: one identity-hash read and at most one
// clock read per call, identifiers read into stack buffers, no C-heap
// allocation except when a profiler's context table has to grow.
#include <uv.h>

#include "args.h"
#include "context_core.h"
#include "identifiers.h"
#include "profiling.h"
#include "registry.h"

namespace spanprof {

namespace {
int64_t hostMonotonicNs() { return static_cast<int64_t>(uv_hrtime()); }
}  // namespace

long readUtf8Exact(v8::Isolate* isolate, v8::Local<v8::Value> value, char* out, size_t want) {
  v8::Local<v8::String> s;
  if (value->IsString()) {
    s = value.As<v8::String>();
  } else {
    // Utf8Value swallows a throwing conversion and gives empty text.
    v8::TryCatch tryCatch(isolate);
    if (!value->ToString(isolate->GetCurrentContext()).ToLocal(&s)) return 0;
  }
  // Every UTF-16 unit takes at least one UTF-8 byte.
  const int units = s->Length();
  if (units < 0 || static_cast<size_t>(units) > want) return static_cast<long>(want) + 1;
  return static_cast<long>(writeUtf8(isolate, s, out, 3 * want));
}

// A first argument that is not an object records nothing.
NAN_METHOD(EnterContext) {
  if (gRegistry.count == 0) return;
  if (!info[0]->IsObject()) return;
  // Reading a string has no effect the caller could see, so with nothing
  // running there is no reason to; other values are still converted.
  if (info[1]->IsString() && info[2]->IsString() && !anyProfilerRunning()) return;
  v8::Isolate* isolate = info.GetIsolate();
  const uint32_t key = static_cast<uint32_t>(info[0].As<v8::Object>()->GetIdentityHash());
  char trace[3 * kTraceIdLength];
  char span[3 * kSpanIdLength];
  // Both are read before either is judged, as Utf8Value would.
  const long traceLength = readUtf8Exact(isolate, info[1], trace, kTraceIdLength);
  const long spanLength = readUtf8Exact(isolate, info[2], span, kSpanIdLength);
  if (!isUsableIdentifier(trace, static_cast<size_t>(traceLength), kTraceIdLength) ||
      !isUsableIdentifier(span, static_cast<size_t>(spanLength), kSpanIdLength)) {
    return;
  }
  recordContextEntry(key, trace, span, hostMonotonicNs);
}

NAN_METHOD(ExitContext) {
  if (gRegistry.count == 0) return;
  if (!info[0]->IsObject() || !anyProfilerRunning()) return;
  const uint32_t key = static_cast<uint32_t>(info[0].As<v8::Object>()->GetIdentityHash());
  recordContextExit(key, hostMonotonicNs);
}

}  // namespace spanprof
