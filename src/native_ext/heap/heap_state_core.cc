#include "heap/heap_state_core.h"

#include <cstring>

#include "util/mem.h"

namespace spanprof {

bool heapStateInit(HeapProfilingState* s) {
  std::memset(s, 0, sizeof(*s));
  s->sampleGenerations = hashCreate<SampleGenerationMap>();
  if (s->sampleGenerations == nullptr || !treeWalkInit(&s->walk, kTreeWalkInitialCapacity)) {
    heapStateRelease(s);
    return false;
  }
  s->ready = true;
  return true;
}

void heapStateRelease(HeapProfilingState* s) {
  hashDestroy(s->sampleGenerations);
  treeWalkFree(&s->walk);
  memFree(s->scratch);
  std::memset(s, 0, sizeof(*s));
}

uint64_t heapBeginCollection(HeapProfilingState* s) { return ++s->generation; }

bool heapNoteSample(HeapProfilingState* s, uint64_t sampleId) {
  SampleGenerationMap* map = s->sampleGenerations;
  int status;
  uint32_t slot = hashInsert(map, sampleId, &status);
  if (status == kHashInsertFailed) {
    // The insert gave up on growing before it looked for the key, and a
    // failed growth moves nothing: an id that is present keeps its slot.
    slot = hashLookup(map, sampleId);
    if (slot == map->capacity) return true;
    status = kHashInsertPresent;
  }
  map->values[slot] = s->generation;
  return status != kHashInsertPresent;
}

bool heapSampleSeen(HeapProfilingState* s, uint64_t sampleId) {
  SampleGenerationMap* map = s->sampleGenerations;
  const uint32_t slot = hashLookup(map, sampleId);
  if (slot == map->capacity) return false;
  map->values[slot] = s->generation;
  return true;
}

void heapSweep(HeapProfilingState* s) {
  SampleGenerationMap* map = s->sampleGenerations;
  const uint64_t g = s->generation;
  for (uint32_t i = 0; i < map->capacity; ++i) {
    if (hashIsLive(map, i) && map->values[i] != g) hashDelete(map, i);
  }
}

void heapForgetSamples(HeapProfilingState* s) { hashClear(s->sampleGenerations); }

void* heapScratchReserve(HeapProfilingState* s, size_t bytes) {
  if (bytes <= s->scratchBytes) return s->scratch;
  void* grown = memRealloc(s->scratch, bytes);
  if (grown == nullptr) return nullptr;
  s->scratch = grown;
  s->scratchBytes = bytes;
  return grown;
}

bool treeWalkInit(TreeWalkStack* s, uint32_t capacity) {
  s->count = 0;
  s->capacity = 0;
  s->entries = static_cast<TreeWalkEntry*>(memZeroAlloc(sizeof(TreeWalkEntry) * capacity));
  if (s->entries == nullptr) return false;
  s->capacity = capacity;
  return true;
}

void treeWalkFree(TreeWalkStack* s) {
  memFree(s->entries);
  s->entries = nullptr;
  s->count = 0;
  s->capacity = 0;
}

bool treeWalkPush(TreeWalkStack* s, const void* node, uint32_t parentId) {
  if (s->count == s->capacity) {
    const uint64_t grown = (static_cast<uint64_t>(s->count) + 1) * 3 / 2;
    if (grown > UINT32_MAX) return false;
    auto* entries = static_cast<TreeWalkEntry*>(
        memRealloc(s->entries, sizeof(TreeWalkEntry) * static_cast<size_t>(grown)));
    if (entries == nullptr) return false;
    s->entries = entries;
    s->capacity = static_cast<uint32_t>(grown);
  }
  s->entries[s->count++] = TreeWalkEntry{node, parentId};
  return true;
}

}  // namespace spanprof
