/*
 * Creates, finds, resets and frees the profiler records of a registry. An array in creation order
 * owns the records, while a second list, threaded through the records themselves, links just the
 * running ones. registrySetRunning rebuilds that list from the array, so a record has to be in the
 * array before it can be linked. Lookups scan the array from the front and give null when nothing
 * matches. Creation undoes its own steps when an allocation fails.
 */
#include "cpu/registry_core.h"

#include <cstring>

#include "util/mem.h"

namespace spanprof {

Profiler* registryFindById(const ProfilerRegistry* r, int32_t id) {
  for (uint32_t i = 0; i < r->profilers.count; ++i) {
    if (r->profilers.items[i]->id == id) return r->profilers.items[i];
  }
  return nullptr;
}

Profiler* registryFindByName(const ProfilerRegistry* r, const char* name, size_t length) {
  for (uint32_t i = 0; i < r->profilers.count; ++i) {
    Profiler* p = r->profilers.items[i];
    // Lengths are compared first, so memcmp stays within both buffers and names with NUL bytes are
    // compared whole.
    if (p->nameLength == length && std::memcmp(p->name, name, length) == 0) return p;
  }
  return nullptr;
}

namespace {
void releaseProfilerMemory(Profiler* p) {
  if (p->arena.first != nullptr) {
    ArenaChunk* chunk = p->arena.first;
    while (chunk != nullptr) {
      // The link is stored in the chunk itself, so it is read before the chunk is freed.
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

// Duplicate names are not rejected here: registryFindByName would keep returning the older
// profiler.
Profiler* registryCreateProfiler(ProfilerRegistry* r, const char* name, size_t length) {
  if (length == 0 || length > kMaxNameBytes) return nullptr;
  auto* p = static_cast<Profiler*>(memZeroAlloc(sizeof(Profiler)));
  if (p == nullptr) return nullptr;
  p->id = r->idCounter;
  // Added as unsigned because signed overflow is undefined: 2147483647 is followed by -2147483648.
  r->idCounter = static_cast<int32_t>(static_cast<uint32_t>(r->idCounter) + 1u);
  if (!arrayPush(&r->profilers, p)) {
    memFree(p);
    return nullptr;
  }
  // The arena is reserved by the first recording:
  // idle profilers hold no chunk.
  arenaInit(&p->arena, kArenaChunkSize);
  p->contextStacks = hashCreate<ContextStackMap>();
  p->traceIdFilters = hashCreate<TraceIdFilterSet>();
  if (p->contextStacks == nullptr || p->traceIdFilters == nullptr) {
    --r->profilers.count;  // the entry appended above
    releaseProfilerMemory(p);
    return nullptr;
  }
  std::memcpy(p->name, name, length);
  p->nameLength = static_cast<uint32_t>(length);
  p->cutoffDelayNs = kDefaultCutoffDelayNs;
  return p;
}

// The running flag, the filters and the registry's epoch stay as they are; noting the epoch is a
// separate step.
void profilerReset(Profiler* p) {
  if (p->contextStacks != nullptr) hashClear(p->contextStacks);
  p->soloOpen = false;
  arenaRewind(&p->arena);
  activationStoreReset(&p->store);
}

void registrySetRunning(ProfilerRegistry* r, Profiler* p, bool running) {
  p->running = running;
  if (running) p->carry = AttributionCarry{};
  registryNoteEpoch(r);
  // Relinked in registry order: starting and stopping are rare next to the
  // context calls, and the order needs no id arithmetic.
  Profiler** link = &r->running;
  // With profilers A, B and C of which A and C run, the list becomes A, C, null, and B's link is
  // null.
  for (uint32_t i = 0; i < r->profilers.count; ++i) {
    Profiler* q = r->profilers.items[i];
    q->nextRunning = nullptr;
    if (!q->running) continue;
    *link = q;
    link = &q->nextRunning;
  }
  *link = nullptr;
}

size_t profilerFormatTitle(const Profiler* p, int32_t counter, char* out) {
  // At most 64 name bytes plus two fit kMaxTitleBytes exactly, with no terminating NUL. "web" with
  // counter 0 gives "web-0" and 5.
  size_t n = p->nameLength > kMaxNameBytes ? kMaxNameBytes : p->nameLength;
  std::memcpy(out, p->name, n);
  out[n++] = '-';
  out[n++] = counter == 0 ? '0' : '1';
  return n;
}

void registryReleaseStorage(ProfilerRegistry* r) { arrayFree(&r->profilers); }

void registryRelease(ProfilerRegistry* r) {
  for (uint32_t i = 0; i < r->profilers.count; ++i) releaseProfilerMemory(r->profilers.items[i]);
  registryReleaseStorage(r);
  r->running = nullptr;
  r->idCounter = 0;
}

}  // namespace spanprof
