#include "context/context_core.h"

#include <cstring>

#include "context/identifiers_core.h"
#include "cpu/registry_core.h"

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
  stack->droppedBelow = 0;
  stack->arenaArray = nullptr;
}

// The inline slots without a call; activationStackPush for the rest.
inline OpenActivation* push(ActivationStack* stack, Arena* arena) {
  if (stack->arenaArray == nullptr && stack->count < 2) return &stack->inlineSlots[stack->count++];
  return activationStackPush(stack, arena);
}

inline OpenActivation* topOf(ActivationStack* stack) {
  OpenActivation* base = stack->arenaArray != nullptr ? stack->arenaArray : stack->inlineSlots;
  return &base[stack->count - 1];
}

// An enter that is not recorded on this stack: its exit is to be dropped
// too, before the activation now on top is ended.
inline void dropEnter(ActivationStack* stack) {
  uint32_t* dropped = stack->count > 0 ? &topOf(stack)->droppedAbove : &stack->droppedBelow;
  if (*dropped != UINT32_MAX) ++*dropped;
}

inline bool isEmpty(const ActivationStack* stack) { return stack->count == 0 && stack->droppedBelow == 0; }

// Ends the context's latest enter: drops its exit when the enter was
// dropped; otherwise pops the top activation, stamps it and files it.
inline void endTop(Profiler* p, ActivationStack* stack, CallTime* now) {
  if (stack->count > 0) {
    OpenActivation* top = topOf(stack);
    if (top->droppedAbove > 0) {
      --top->droppedAbove;
      return;
    }
    --stack->count;
    const int64_t end = callTime(now);
    if (!activationStoreAddToLastBlock(&p->store, top->startNs, end, top->pair)) {
      activationStoreAddEnded(&p->store, &p->arena, top->startNs, end, top->pair);
    }
    return;
  }
  if (stack->droppedBelow > 0) --stack->droppedBelow;
}
}  // namespace

const ActivationStack* profilerOpenActivations(const Profiler* p, uint32_t key) {
  if (p->soloOpen && p->soloKey == key) return &p->solo;
  return tableStack(const_cast<Profiler*>(p), key);
}

uint32_t profilerOpenContextCount(const Profiler* p) { return p->contextStacks->size + (p->soloOpen ? 1u : 0u); }

namespace {
void fileStack(Profiler* p, const ActivationStack* stack, int64_t endNs) {
  const OpenActivation* base = stack->arenaArray != nullptr ? stack->arenaArray : stack->inlineSlots;
  for (int32_t i = stack->count - 1; i >= 0; --i) {
    activationStoreAddEnded(&p->store, &p->arena, base[i].startNs, endNs, base[i].pair);
  }
}
}  // namespace

void profilerFileOpenActivations(Profiler* p, int64_t endNs) {
  if (p->soloOpen) fileStack(p, &p->solo, endNs);
  const ContextStackMap* stacks = p->contextStacks;
  if (stacks == nullptr || stacks->size == 0) return;
  for (uint32_t slot = 0; slot < stacks->capacity; ++slot) {
    if (hashIsLive(stacks, slot)) fileStack(p, &stacks->values[slot], endNs);
  }
}

void registryRecordEnter(ProfilerRegistry* r, uint32_t key, const char* traceId, const char* spanId,
                         MonotonicClock clock) {
  CallTime now = {clock, false, 0};
  // Hashed at most once, and only when some profiler filters.
  bool hashed = false;
  uint64_t traceHash = 0;
  // The pair's digest likewise, when some profiler needs it.
  PairDigest digest = {false, 0};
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
        // An empty stack; its inline slots is written before it is read.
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
    // Past the cap the enter is dropped, without interning its ids.
    OpenActivation* a = nullptr;
    if (stack->count < kMaxOpenActivations) {
      // Read first: a profile's first pair takes memory, which may be slow.
      const int64_t start = callTime(&now);
      uint32_t pair = activationStoreRecentPair(&p->store, key, traceId, spanId);
      if (pair == kNoPair) pair = activationStoreInternPair(&p->store, &p->arena, key, traceId, spanId, &digest);
      if (pair != kNoPair && (a = push(stack, &p->arena)) != nullptr) {
        a->startNs = start;
        a->pair = pair;
        a->droppedAbove = 0;
      }
    }
    if (a == nullptr) dropEnter(stack);
  }
}

void registryRecordExit(ProfilerRegistry* r, uint32_t key, MonotonicClock clock) {
  CallTime now = {clock, false, 0};
  for (Profiler* p = r->running; p != nullptr; p = p->nextRunning) {
    if (p->soloOpen && p->soloKey == key) {
      endTop(p, &p->solo, &now);
      if (isEmpty(&p->solo)) p->soloOpen = false;
      continue;
    }
    ContextStackMap* stacks = p->contextStacks;
    if (stacks->size == 0) continue;
    const uint32_t slot = hashLookup(stacks, key);
    if (slot == stacks->capacity) continue;
    ActivationStack* stack = &stacks->values[slot];
    endTop(p, stack, &now);
    if (isEmpty(stack)) hashDelete(stacks, slot);
  }
}

}  // namespace spanprof
