#include "context_core.h"

#include <cstring>

#include "identifiers.h"
#include "registry.h"

namespace spanprof {

void recordContextEntry(uint32_t key, const char* traceId, const char* spanId, int64_t now) {
  // Hashed at most once, and only when some profiler filters.
  bool hashed = false;
  uint64_t traceHash = 0;
  for (uint32_t i = 0; i < gRegistry.count; ++i) {
    Profiler* p = gRegistry.items[i];
    if (!p->running) continue;
    if (p->onlyFilteredStacktraces) {
      if (!hashed) {
        traceHash = traceIdHash(traceId, kTraceIdLength);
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
    std::memcpy(a->traceId, traceId, kTraceIdLength);
    std::memcpy(a->spanId, spanId, kSpanIdLength);
    a->startNs = now;
  }
}

void recordContextExit(uint32_t key, int64_t now) {
  for (uint32_t i = 0; i < gRegistry.count; ++i) {
    Profiler* p = gRegistry.items[i];
    if (!p->running) continue;
    ContextStackMap* stacks = p->contextStacks;
    const uint32_t slot = hashLookup(stacks, key);
    if (slot == stacks->capacity) continue;
    ActivationStack* stack = &stacks->values[slot];
    Activation* top = popActivation(stack);
    if (top == nullptr) continue;
    top->endNs = now;
    // Filing takes memory from the arena only; the stack and the table slot
    // stay where they are.
    const Activation ended = *top;
    fileEndedActivation(p->firstBucketPage, &p->arena, p->monotonicStartNs, &ended);
    if (stack->count == 0) hashDelete(stacks, slot);
  }
}

}  // namespace spanprof
