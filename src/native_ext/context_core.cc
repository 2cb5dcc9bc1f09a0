#include "context_core.h"

#include <cstring>

#include "identifiers.h"
#include "registry.h"

namespace spanprof {

namespace {
// The one clock reading of a call, taken when first needed.
struct CallTime {
  MonotonicClock clock;
  bool read;
  int64_t ns;
};

int64_t callTime(CallTime* t) {
  if (!t->read) {
    t->ns = t->clock();
    t->read = true;
  }
  return t->ns;
}
}  // namespace

bool anyProfilerRunning() {
  for (uint32_t i = 0; i < gRegistry.count; ++i) {
    if (gRegistry.items[i]->running) return true;
  }
  return false;
}

void recordContextEntry(uint32_t key, const char* traceId, const char* spanId, MonotonicClock clock) {
  CallTime now = {clock, false, 0};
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
      // An empty stack; its inline pair is written before it is read, so
      // only the header is set (a stack is inserted anew at every first
      // entry of a context).
      ActivationStack* fresh = &stacks->values[slot];
      fresh->count = 0;
      fresh->capacity = 2;
      fresh->arenaArray = nullptr;
    }
    Activation* a = pushActivation(&stacks->values[slot], &p->arena);
    if (a == nullptr) continue;
    std::memcpy(a->traceId, traceId, kTraceIdLength);
    std::memcpy(a->spanId, spanId, kSpanIdLength);
    a->startNs = callTime(&now);
  }
}

void recordContextExit(uint32_t key, MonotonicClock clock) {
  CallTime now = {clock, false, 0};
  for (uint32_t i = 0; i < gRegistry.count; ++i) {
    Profiler* p = gRegistry.items[i];
    if (!p->running) continue;
    ContextStackMap* stacks = p->contextStacks;
    const uint32_t slot = hashLookup(stacks, key);
    if (slot == stacks->capacity) continue;
    ActivationStack* stack = &stacks->values[slot];
    Activation* top = popActivation(stack);
    if (top == nullptr) continue;
    top->endNs = callTime(&now);
    // Filing takes memory from the arena only: the popped record, the stack
    // and the table slot stay where they are.
    fileEndedActivation(&p->firstBucketPage, &p->arena, p->monotonicStartNs, top);
    if (stack->count == 0) hashDelete(stacks, slot);
  }
}

}  // namespace spanprof
