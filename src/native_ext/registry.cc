/*
 * Keeps profiler records in one growable array, in creation order, and links the running ones into
 * a list threaded through the records themselves. Creation takes an id, appends the record and
 * then builds its hash tables, taking the entry back if those fail. Lookups scan the array
 * linearly. The array, the id counter and the list head are plain globals, changed here without a
 * lock.
 */
#include "registry.h"

#include <cstring>

#include "util/mem.h"

namespace spanprof {

ProfilerRegistry gRegistry = {nullptr, 0, 0};
int32_t gProfilerIdCounter = 0;
Profiler* gRunningProfilers = nullptr;

Profiler* findProfilerById(int32_t id) {
  for (uint32_t i = 0; i < gRegistry.count; ++i) {
    if (gRegistry.items[i]->id == id) return gRegistry.items[i];
  }
  return nullptr;
}

// Lengths are compared first, so memcmp stays within both names; with duplicate names the oldest
// record wins.
Profiler* findProfilerByName(const char* name, size_t length) {
  for (uint32_t i = 0; i < gRegistry.count; ++i) {
    Profiler* p = gRegistry.items[i];
    if (p->nameLength == length && std::memcmp(p->name, name, length) == 0) return p;
  }
  return nullptr;
}

namespace {
bool registryAppend(Profiler* p) {
  if (gRegistry.count == gRegistry.capacity) {
    // Grows by about half: capacity goes 0, 1, 3, 6, 10. The 64-bit arithmetic keeps the product
    // from wrapping before the range check.
    uint64_t grown = (3ull * (gRegistry.count + 1ull)) / 2;
    if (grown > UINT32_MAX) return false;
    auto** items = static_cast<Profiler**>(memZeroAlloc(sizeof(Profiler*) * grown));
    if (items == nullptr) return false;
    if (gRegistry.count > 0) std::memcpy(items, gRegistry.items, sizeof(Profiler*) * gRegistry.count);
    // The old array is freed only after the copy, so a failed allocation leaves the registry as it
    // was.
    memFree(gRegistry.items);
    gRegistry.items = items;
    gRegistry.capacity = static_cast<uint32_t>(grown);
  }
  gRegistry.items[gRegistry.count++] = p;
  return true;
}

void releaseProfilerMemory(Profiler* p) {
  if (p->arena.first != nullptr) {
    ArenaChunk* chunk = p->arena.first;
    while (chunk != nullptr) {
      ArenaChunk* next = chunk->next;
      memFree(chunk);
      chunk = next;
    }
  }
  hashDestroy(p->contextStacks);
  hashDestroy(p->traceIdFilters);
  activationStoreRelease(&p->store);
  memFree(p);
}
}  // namespace

Profiler* createProfilerRecord(const char* name, size_t length) {
  if (length == 0 || length > kMaxNameBytes) return nullptr;
  auto* p = static_cast<Profiler*>(memZeroAlloc(sizeof(Profiler)));
  if (p == nullptr) return nullptr;
  p->id = gProfilerIdCounter;
  // Unsigned arithmetic makes the id wrap instead of overflowing. An id is used up even when
  // creation fails later.
  gProfilerIdCounter = static_cast<int32_t>(static_cast<uint32_t>(gProfilerIdCounter) + 1u);
  if (!registryAppend(p)) {
    memFree(p);
    return nullptr;
  }
  // The arena is reserved by the first recording:
  // idle profilers hold no chunk.
  arenaInit(&p->arena, kArenaChunkSize);
  p->contextStacks = hashCreate<ContextStackMap>();
  p->traceIdFilters = hashCreate<TraceIdFilterSet>();
  if (p->contextStacks == nullptr || p->traceIdFilters == nullptr) {
    // Dropping the last entry is enough because nothing was appended since.
    --gRegistry.count;  // the entry appended above
    releaseProfilerMemory(p);
    return nullptr;
  }
  std::memcpy(p->name, name, length);
  p->nameLength = static_cast<uint32_t>(length);
  p->cutoffDelayNs = kDefaultCutoffDelayNs;
  return p;
}

void resetProfiler(Profiler* p) {
  if (p->contextStacks != nullptr) hashClear(p->contextStacks);
  p->soloOpen = false;
  arenaRewind(&p->arena);
  activationStoreReset(&p->store);
}

void setProfilerRunning(Profiler* p, bool running) {
  p->running = running;
  // Relinked in registry order: starting and stopping are rare next to the
  // context calls, and the order needs no id arithmetic.
  Profiler** link = &gRunningProfilers;
  // Rebuilds the whole list, with link pointing at the slot to fill next. With A, B, C registered
  // and A and C running, the head leads to A, then C, and B's link is null.
  for (uint32_t i = 0; i < gRegistry.count; ++i) {
    Profiler* q = gRegistry.items[i];
    q->nextRunning = nullptr;
    if (!q->running) continue;
    *link = q;
    link = &q->nextRunning;
  }
  *link = nullptr;
}

// Writes no terminator and returns the length; out needs room for the name plus two bytes. Name
// "api" with counter 0 gives "api-0", length 5; any other counter ends in 1.
size_t formatTitle(const Profiler* p, int32_t counter, char* out) {
  size_t n = p->nameLength > kMaxNameBytes ? kMaxNameBytes : p->nameLength;
  std::memcpy(out, p->name, n);
  out[n++] = '-';
  out[n++] = counter == 0 ? '0' : '1';
  return n;
}

void releaseRegistryStorage() {
  memFree(gRegistry.items);
  gRegistry.items = nullptr;
  gRegistry.count = 0;
  gRegistry.capacity = 0;
}

void registryResetForTesting() {
  // Records go before the array, which holds the pointers to them.
  for (uint32_t i = 0; i < gRegistry.count; ++i) releaseProfilerMemory(gRegistry.items[i]);
  releaseRegistryStorage();
  gRunningProfilers = nullptr;
  gProfilerIdCounter = 0;
}

}  // namespace spanprof
