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

inline int64_t callTime(CallTime* t) {
  if (!t->read) {
    t->ns = t->clock();
    t->read = true;
  }
  return t->ns;
}

// The stack of `key` in the table, or null.
inline ActivationStack* tableStack(Profiler* p, uint32_t key) {
  ContextStackMap* stacks = p->contextStacks;
  if (stacks->size == 0) return nullptr;
  const uint32_t slot = hashLookup(stacks, key);
  return slot == stacks->capacity ? nullptr : &stacks->values[slot];
}

inline void makeEmpty(ActivationStack* stack) {
  stack->count = 0;
  stack->capacity = 2;
  stack->arenaArray = nullptr;
}

// The inline pair without a call; pushActivation for the rest.
inline Activation* push(ActivationStack* stack, Arena* arena) {
  if (stack->arenaArray == nullptr && stack->count < 2) return &stack->inlinePair[stack->count++];
  return pushActivation(stack, arena);
}

// Pops the top activation of `stack`, stamps it and files it.  Filing takes
// memory from the arena only, so the popped record stays where it is.
inline void endTop(Profiler* p, ActivationStack* stack, CallTime* now) {
  Activation* top = popActivation(stack);
  if (top == nullptr) return;
  top->endNs = callTime(now);
  fileEndedActivation(&p->firstBucketPage, &p->filing, &p->arena, p->monotonicStartNs, top);
}
}  // namespace

const ActivationStack* openActivations(const Profiler* p, uint32_t key) {
  if (p->soloOpen && p->soloKey == key) return &p->solo;
  return tableStack(const_cast<Profiler*>(p), key);
}

uint32_t openContextCount(const Profiler* p) {
  return p->contextStacks->size + (p->soloOpen ? 1u : 0u);
}

void recordContextEntry(ProfilerRegistry* r, uint32_t key, const char* traceId, const char* spanId,
                        MonotonicClock clock) {
  CallTime now = {clock, false, 0};
  // Hashed at most once, and only when some profiler filters.
  bool hashed = false;
  uint64_t traceHash = 0;
  for (Profiler* p = r->running; p != nullptr; p = p->nextRunning) {
    if (p->onlyFilteredStacktraces) {
      if (!hashed) {
        traceHash = traceIdHash(traceId, kTraceIdLength);
        hashed = true;
      }
      const TraceIdFilterSet* filters = p->traceIdFilters;
      if (hashLookup(filters, traceHash) == filters->capacity) continue;
    }
    ActivationStack* stack;
    if (p->soloOpen) {
      if (p->soloKey == key) {
        stack = &p->solo;
      } else if ((stack = tableStack(p, key)) == nullptr) {
        ContextStackMap* stacks = p->contextStacks;
        int status;
        const uint32_t slot = hashInsert(stacks, key, &status);
        if (status == kHashInsertFailed) continue;
        // An empty stack; its inline pair is written before it is read.
        stack = &stacks->values[slot];
        makeEmpty(stack);
      }
    } else if ((stack = tableStack(p, key)) == nullptr) {
      // No stack anywhere: the solo one takes this context.
      p->soloOpen = true;
      p->soloKey = key;
      stack = &p->solo;
      makeEmpty(stack);
    }
    Activation* a = push(stack, &p->arena);
    if (a == nullptr) continue;
    std::memcpy(a->traceId, traceId, kTraceIdLength);
    std::memcpy(a->spanId, spanId, kSpanIdLength);
    a->startNs = callTime(&now);
  }
}

void recordContextExit(ProfilerRegistry* r, uint32_t key, MonotonicClock clock) {
  CallTime now = {clock, false, 0};
  for (Profiler* p = r->running; p != nullptr; p = p->nextRunning) {
    if (p->soloOpen && p->soloKey == key) {
      endTop(p, &p->solo, &now);
      if (p->solo.count == 0) p->soloOpen = false;
      continue;
    }
    ContextStackMap* stacks = p->contextStacks;
    if (stacks->size == 0) continue;
    const uint32_t slot = hashLookup(stacks, key);
    if (slot == stacks->capacity) continue;
    ActivationStack* stack = &stacks->values[slot];
    endTop(p, stack, &now);
    if (stack->count == 0) hashDelete(stacks, slot);
  }
}

}  // namespace spanprof
