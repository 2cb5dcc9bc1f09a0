/*
 * Remembers which heap samples have been seen by stamping each id with the number of the
 * collection that last met it. A collection first raises the generation, then checks or notes its
 * samples, and sweeps last, which deletes the ids still carrying an older stamp. The same state
 * owns the tree walk's stack and a reusable scratch buffer.
 */
#include "heap/heap_state_core.h"

#include <cstring>

#include "util/mem.h"

namespace spanprof {

bool heapStateInit(HeapProfilingState* s) {
  // Zeroed first so that heapStateRelease can run on a half-built state.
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

uint64_t heapStateBeginCollection(HeapProfilingState* s) { return ++s->generation; }

bool heapStateNoteSample(HeapProfilingState* s, uint64_t sampleId) {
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

bool heapStateSampleSeen(HeapProfilingState* s, uint64_t sampleId) {
  SampleGenerationMap* map = s->sampleGenerations;
  const uint32_t slot = hashLookup(map, sampleId);
  if (slot == map->capacity) return false;
  // Restamped although this is a query: otherwise the sweep would forget the id and the sample
  // would go out again.
  map->values[slot] = s->generation;
  return true;
}

void heapStateSweep(HeapProfilingState* s) {
  SampleGenerationMap* map = s->sampleGenerations;
  const uint64_t g = s->generation;
  for (uint32_t i = 0; i < map->capacity; ++i) {
    // An id last met in collection 3 still holds 3 during collection 4 and goes; one met again
    // holds 4 and stays.
    if (hashIsLive(map, i) && map->values[i] != g) hashDelete(map, i);
  }
}

void heapStateForgetSamples(HeapProfilingState* s) { hashClear(s->sampleGenerations); }

void* heapStateReserveScratch(HeapProfilingState* s, size_t bytes) {
  // Zero bytes asked of a fresh state also gives null, without any failed allocation.
  if (bytes <= s->scratchBytes) return s->scratch;
  void* grown = memRealloc(s->scratch, bytes);
  if (grown == nullptr) return nullptr;
  // Growth may move the buffer, so pointers returned earlier must not be used after it.
  s->scratch = grown;
  s->scratchBytes = bytes;
  return grown;
}

bool treeWalkInit(TreeWalkStack* s, uint32_t capacity) {
  *s = TreeWalkStack{};
  return arrayReserve(s, capacity);
}

void treeWalkFree(TreeWalkStack* s) { arrayFree(s); }

bool treeWalkPush(TreeWalkStack* s, const void* node, uint32_t parentId) {
  return arrayPush(s, TreeWalkEntry{node, parentId});
}

}  // namespace spanprof
