// enterContext and exitContext: per running profiler, a stack of open
// activations for each context object (keyed by its identity hash); ended
// activations are filed into every 100 ms slot they touched.
//
// This is the hot path of tracing: one identity-hash read and one clock read
// per call, identifiers read into stack buffers, no C-heap allocation except
// when a profiler's context table has to grow.
#include <uv.h>

#include <cstring>

#include "args.h"
#include "identifiers.h"
#include "profiling.h"
#include "registry.h"

namespace spanprof {

long readUtf8Exact(v8::Isolate* isolate, v8::Local<v8::Value> value, char* out, size_t want) {
  v8::Local<v8::String> s;
  if (value->IsString()) {
    s = value.As<v8::String>();
  } else if (!value->ToString(isolate->GetCurrentContext()).ToLocal(&s)) {
    return -1;
  }
  // Every UTF-16 unit takes at least one UTF-8 byte.
  const int units = s->Length();
  if (units < 0 || static_cast<size_t>(units) > want) return static_cast<long>(want) + 1;
#if V8_MAJOR_VERSION > 13 || (V8_MAJOR_VERSION == 13 && V8_MINOR_VERSION >= 3)
  size_t n = s->WriteUtf8V2(isolate, out, 3 * want, v8::String::WriteFlags::kReplaceInvalidUtf8);
  return static_cast<long>(n);
#else
  int n = s->WriteUtf8(isolate, out, static_cast<int>(3 * want), nullptr,
                       v8::String::NO_NULL_TERMINATION | v8::String::REPLACE_INVALID_UTF8);
  return n;
#endif
}

NAN_METHOD(EnterContext) {
  if (gRegistry.count == 0) return;
  if (!info[0]->IsObject()) return;
  v8::Isolate* isolate = info.GetIsolate();
  const uint32_t key = static_cast<uint32_t>(info[0].As<v8::Object>()->GetIdentityHash());
  char trace[3 * kTraceIdLength];
  char span[3 * kSpanIdLength];
  long traceLength = readUtf8Exact(isolate, info[1], trace, kTraceIdLength);
  if (traceLength < 0) return;
  long spanLength = readUtf8Exact(isolate, info[2], span, kSpanIdLength);
  if (spanLength < 0) return;
  if (!isUsableIdentifier(trace, static_cast<size_t>(traceLength), kTraceIdLength) ||
      !isUsableIdentifier(span, static_cast<size_t>(spanLength), kSpanIdLength)) {
    return;
  }
  const int64_t now = static_cast<int64_t>(uv_hrtime());
  bool hashed = false;
  uint64_t traceHash = 0;
  for (uint32_t i = 0; i < gRegistry.count; ++i) {
    Profiler* p = gRegistry.items[i];
    if (!p->running) continue;
    if (p->onlyFilteredStacktraces) {
      if (!hashed) {
        traceHash = traceIdHash(trace, kTraceIdLength);
        hashed = true;
      }
      const TraceIdFilterSet* filters = p->traceIdFilters;
      if (hashLookup(filters, traceHash) == filters->capacity) continue;
    }
    ContextStackMap* stacks = p->contextStacks;
    uint32_t slot = hashLookup(stacks, key);
    if (slot == stacks->capacity) {
      int status;
      slot = hashInsert(stacks, key, &status);
      if (status == kHashInsertFailed) continue;
      stacks->values[slot] = emptyActivationStack();
    }
    Activation* a = pushActivation(&stacks->values[slot], &p->arena);
    if (a == nullptr) continue;
    std::memcpy(a->traceId, trace, kTraceIdLength);
    std::memcpy(a->spanId, span, kSpanIdLength);
    a->startNs = now;
  }
}

NAN_METHOD(ExitContext) {
  if (gRegistry.count == 0) return;
  if (!info[0]->IsObject()) return;
  const uint32_t key = static_cast<uint32_t>(info[0].As<v8::Object>()->GetIdentityHash());
  const int64_t now = static_cast<int64_t>(uv_hrtime());
  for (uint32_t i = 0; i < gRegistry.count; ++i) {
    Profiler* p = gRegistry.items[i];
    if (!p->running) continue;
    ContextStackMap* stacks = p->contextStacks;
    uint32_t slot = hashLookup(stacks, key);
    if (slot == stacks->capacity) continue;
    ActivationStack* stack = &stacks->values[slot];
    Activation* top = popActivation(stack);
    if (top == nullptr) continue;
    top->endNs = now;
    Activation ended = *top;
    fileEndedActivation(p->firstBucketPage, &p->arena, p->monotonicStartNs, &ended);
    if (stack->count == 0) hashDelete(stacks, slot);
  }
}

}  // namespace spanprof
