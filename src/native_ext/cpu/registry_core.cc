#include "cpu/registry_core.h"

#include <cstring>

#include "util/mem.h"

namespace spanprof {

Profiler* findProfilerById(const ProfilerRegistry* r, int32_t id) {
  for (uint32_t i = 0; i < r->count; ++i) {
    if (r->items[i]->id == id) return r->items[i];
  }
  return nullptr;
}

Profiler* findProfilerByName(const ProfilerRegistry* r, const char* name, size_t length) {
  for (uint32_t i = 0; i < r->count; ++i) {
    Profiler* p = r->items[i];
    if (p->nameLength == length && std::memcmp(p->name, name, length) == 0) return p;
  }
  return nullptr;
}

namespace {
bool registryAppend(ProfilerRegistry* r, Profiler* p) {
  if (r->count == r->capacity) {
    uint64_t grown = (3ull * (r->count + 1ull)) / 2;
    if (grown > UINT32_MAX) return false;
    auto** items = static_cast<Profiler**>(memZeroAlloc(sizeof(Profiler*) * grown));
    if (items == nullptr) return false;
    if (r->count > 0) std::memcpy(items, r->items, sizeof(Profiler*) * r->count);
    memFree(r->items);
    r->items = items;
    r->capacity = static_cast<uint32_t>(grown);
  }
  r->items[r->count++] = p;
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

Profiler* createProfilerRecord(ProfilerRegistry* r, const char* name, size_t length) {
  if (length == 0 || length > kMaxNameBytes) return nullptr;
  auto* p = static_cast<Profiler*>(memZeroAlloc(sizeof(Profiler)));
  if (p == nullptr) return nullptr;
  p->id = r->idCounter;
  r->idCounter = static_cast<int32_t>(static_cast<uint32_t>(r->idCounter) + 1u);
  if (!registryAppend(r, p)) {
    memFree(p);
    return nullptr;
  }
  // The arena is reserved by the first recording:
  // idle profilers hold no chunk.
  arenaInit(&p->arena, kArenaChunkSize);
  p->contextStacks = hashCreate<ContextStackMap>();
  p->traceIdFilters = hashCreate<TraceIdFilterSet>();
  if (p->contextStacks == nullptr || p->traceIdFilters == nullptr) {
    --r->count;  // the entry appended above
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

void setProfilerRunning(ProfilerRegistry* r, Profiler* p, bool running) {
  p->running = running;
  // Relinked in registry order: starting and stopping are rare next to the
  // context calls, and the order needs no id arithmetic.
  Profiler** link = &r->running;
  for (uint32_t i = 0; i < r->count; ++i) {
    Profiler* q = r->items[i];
    q->nextRunning = nullptr;
    if (!q->running) continue;
    *link = q;
    link = &q->nextRunning;
  }
  *link = nullptr;
}

size_t formatTitle(const Profiler* p, int32_t counter, char* out) {
  size_t n = p->nameLength > kMaxNameBytes ? kMaxNameBytes : p->nameLength;
  std::memcpy(out, p->name, n);
  out[n++] = '-';
  out[n++] = counter == 0 ? '0' : '1';
  return n;
}

void releaseRegistryStorage(ProfilerRegistry* r) {
  memFree(r->items);
  r->items = nullptr;
  r->count = 0;
  r->capacity = 0;
}

void registryRelease(ProfilerRegistry* r) {
  for (uint32_t i = 0; i < r->count; ++i) releaseProfilerMemory(r->items[i]);
  releaseRegistryStorage(r);
  r->running = nullptr;
  r->idCounter = 0;
}

}  // namespace spanprof
