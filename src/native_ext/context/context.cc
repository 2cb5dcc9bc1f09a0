// enterContext and exitContext: the host side (identity hash, identifier
// text, clock) of the per-profiler activation stacks in context_core.
//
// This is the hot path of tracing: one identity-hash read and at most one
// clock read per call, identifiers read into stack buffers, no C-heap
// allocation except when a profiler's context table has to grow.  The clock is
// the add-on's counter-based monotonic clock (clock/monotonic.h).  Both are
// bound as plain engine callbacks, without NAN's wrapper around each call.
#include <cstring>

#include "args.h"
#include "clock/monotonic.h"
#include "context/context_core.h"
#include "context/identifiers_core.h"
#include "cpu/registry_core.h"
#include "handlers.h"
#include "thread_state/environment.h"

namespace spanprof {

namespace {
// Copies the `length` Latin-1 units of a one-byte string.
void writeOneByte(v8::Isolate* isolate, v8::Local<v8::String> s, char* out, int length) {
#if V8_MAJOR_VERSION > 13 || (V8_MAJOR_VERSION == 13 && V8_MINOR_VERSION >= 3)
  s->WriteOneByteV2(isolate, 0, static_cast<uint32_t>(length), reinterpret_cast<uint8_t*>(out),
                    v8::String::WriteFlags::kNone);
#else
  s->WriteOneByte(isolate, reinterpret_cast<uint8_t*>(out), 0, length, v8::String::NO_NULL_TERMINATION);
#endif
}

// True when the `n` bytes (a multiple of 8) are all ASCII and not all '0'.
template <int n>
inline bool usableAscii(const char* text) {
  static_assert(n % 8 == 0, "whole words");
  uint64_t any = 0;
  uint64_t notZeroDigit = 0;
  for (int i = 0; i < n; i += 8) {
    uint64_t w;
    std::memcpy(&w, text + i, 8);
    any |= w;
    notZeroDigit |= w ^ 0x3030303030303030ull;
  }
  return (any & 0x8080808080808080ull) == 0 && notZeroDigit != 0;
}

// ToString of a value that is not a string; a conversion that throws gives
// false, with the exception kept from the caller (as Utf8Value does).
V8_NOINLINE bool convertQuietly(v8::Isolate* isolate, v8::Local<v8::Value> value, v8::Local<v8::String>* out) {
  v8::TryCatch tryCatch(isolate);
  return value->ToString(isolate->GetCurrentContext()).ToLocal(out);
}

// The UTF-8 form when it is exactly `want` bytes and not all '0'.
V8_NOINLINE bool readUtf8Identifier(v8::Isolate* isolate, v8::Local<v8::String> s, char* out, size_t want) {
  const size_t length = writeUtf8(isolate, s, out, 3 * want);
  return identifierIsUsable(out, length, want);
}

// What reading an identifier gave: rejected, accepted, or copied as it is
// and still to be checked.
enum class Read { kRejected, kAccepted, kCopied };

// Reads `value` as identifier text into `out` (room for 3 * want bytes) the
// way the host's Utf8Value does: a non-string is converted with ToString
// first, and a conversion that throws reads as empty text with the
// exception kept from the caller.  Usable text is exactly `want` bytes of
// UTF-8, not all '0'.
//
// A one-byte string of `want` units is copied as it is (kCopied): its UTF-8
// form is `want` bytes exactly when every unit is ASCII, which isUsable
// checks.  Shorter strings and two-byte ones take the UTF-8 path and are
// judged at once (31 units with one two-byte character are 32 bytes).
template <int want>
inline Read readIdentifier(v8::Isolate* isolate, v8::Local<v8::Value> value, char* out) {
  v8::Local<v8::String> s;
  if (value->IsString()) {
    s = value.As<v8::String>();
  } else if (!convertQuietly(isolate, value, &s)) {
    return Read::kRejected;
  }
  // Every UTF-16 unit takes at least one UTF-8 byte.
  const int units = s->Length();
  if (units > want) return Read::kRejected;
  if (units == want && s->IsOneByte()) {
    writeOneByte(isolate, s, out, want);
    return Read::kCopied;
  }
  return readUtf8Identifier(isolate, s, out, want) ? Read::kAccepted : Read::kRejected;
}

template <int want>
inline bool isUsable(Read read, const char* text) {
  return read == Read::kAccepted || (read == Read::kCopied && usableAscii<want>(text));
}

// A first argument that is not an object records nothing.
// The thread's record comes from the function's data (threadStateOf).
void EnterContext(const v8::FunctionCallbackInfo<v8::Value>& info) {
  ThreadState* s = threadStateOf(info.Data());
  ProfilerRegistry* registry = &s->registry;
  if (registry->profilers.count == 0) return;
  v8::Local<v8::Value> context = info[0];
  if (!context->IsObject()) return;
  v8::Local<v8::Value> traceArg = info[1];
  v8::Local<v8::Value> spanArg = info[2];
  // Reading a string has no effect the caller could see, so with nothing
  // running there is no reason to; other values are still converted.
  if (!registryAnyRunning(registry) && traceArg->IsString() && spanArg->IsString()) return;
  v8::Isolate* isolate = info.GetIsolate();
  char trace[3 * kTraceIdLength];
  char span[3 * kSpanIdLength];
  // Both are read before either is judged, as Utf8Value would.
  const Read traceRead = readIdentifier<kTraceIdLength>(isolate, traceArg, trace);
  const Read spanRead = readIdentifier<kSpanIdLength>(isolate, spanArg, span);
  // Taken between the copies and their checks: by then the copied bytes
  // have left the store buffer, and reading them back doesn't stall on it.
  // No caller can tell the order (no conversion can change the identity).
  const uint32_t key = static_cast<uint32_t>(context.As<v8::Object>()->GetIdentityHash());
  if (!isUsable<kTraceIdLength>(traceRead, trace) || !isUsable<kSpanIdLength>(spanRead, span)) return;
  registryRecordEnter(registry, key, trace, span, s->clock);
}

void ExitContext(const v8::FunctionCallbackInfo<v8::Value>& info) {
  ThreadState* s = threadStateOf(info.Data());
  if (!registryAnyRunning(&s->registry)) return;
  v8::Local<v8::Value> context = info[0];
  if (!context->IsObject()) return;
  const uint32_t key = static_cast<uint32_t>(context.As<v8::Object>()->GetIdentityHash());
  registryRecordExit(&s->registry, key, s->clock);
}

void bindCallback(v8::Isolate* isolate, v8::Local<v8::Object> target, const char* name, v8::FunctionCallback callback,
                  v8::Local<v8::Object> data) {
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  v8::Local<v8::Function> fn;
  if (!v8::FunctionTemplate::New(isolate, callback, data)->GetFunction(context).ToLocal(&fn)) return;
  Nan::Set(target, Nan::New(name).ToLocalChecked(), fn);
}
}  // namespace

void contextBindFunctions(v8::Local<v8::Object> target, v8::Local<v8::Object> data) {
  Nan::HandleScope scope;
  v8::Isolate* isolate = v8::Isolate::GetCurrent();
  bindCallback(isolate, target, "enterContext", EnterContext, data);
  bindCallback(isolate, target, "exitContext", ExitContext, data);
}

}  // namespace spanprof
