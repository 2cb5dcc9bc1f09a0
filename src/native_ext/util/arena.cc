#include "util/arena.h"

#include <cassert>
#include <cstring>

#include "util/mem.h"

namespace spanprof {

namespace {
ArenaChunk* newChunk(uint64_t capacity) {
  if (capacity > UINT64_MAX - sizeof(ArenaChunk)) return nullptr;
  uint64_t total = sizeof(ArenaChunk) + capacity;
  if (total > SIZE_MAX) return nullptr;
  // calloc of a large block maps fresh zero pages: the data area costs no
  // resident memory until blocks are handed out from it.
  void* mem = memZeroAlloc(static_cast<size_t>(total));
  if (mem == nullptr) return nullptr;
  ArenaChunk* chunk = static_cast<ArenaChunk*>(mem);
  chunk->data = reinterpret_cast<uint8_t*>(chunk + 1);
  chunk->base = chunk->data;
  chunk->used = 0;
  chunk->capacity = capacity;
  chunk->next = nullptr;
  chunk->touched = 0;
  return chunk;
}
}  // namespace

void arenaInit(Arena* arena, uint64_t chunkSize) {
  arena->first = arena->current = nullptr;
  arena->chunkSize = chunkSize;
}

namespace {
void* chunkTake(ArenaChunk* chunk, uint64_t size, bool clear, bool* zero) {
  assert(size > 0);
  uintptr_t base = reinterpret_cast<uintptr_t>(chunk->base);
  uintptr_t start = base + static_cast<uintptr_t>(chunk->used);
  start = (start + 15u) & ~static_cast<uintptr_t>(15u);
  uint64_t offset = static_cast<uint64_t>(start - base);
  if (offset > chunk->capacity || size > chunk->capacity - offset) return nullptr;
  const uint64_t end = offset + size;
  chunk->used = end;
  uint8_t* block = chunk->base + offset;
  // Only memory handed out before (and so possibly written) needs clearing:
  // the rest of the data area is still zero as the C heap gave it, and stays
  // untouched (not resident) until it is used.
  if (zero != nullptr) *zero = offset >= chunk->touched;
  if (clear && offset < chunk->touched) {
    std::memset(block, 0, static_cast<size_t>((end < chunk->touched ? end : chunk->touched) - offset));
  }
  if (end > chunk->touched) chunk->touched = end;
  return block;
}

void* arenaTake(Arena* arena, uint64_t size, bool clear, bool* zero) {
  // No chunk could ever hold it: fail before a chunk is made, so that
  // repeating the request costs nothing.
  if (size > arena->chunkSize) return nullptr;
  if (arena->current == nullptr) {
    ArenaChunk* first = newChunk(arena->chunkSize);
    if (first == nullptr) return nullptr;
    arena->first = arena->current = first;
    return chunkTake(first, size, clear, zero);
  }
  void* block = chunkTake(arena->current, size, clear, zero);
  if (block != nullptr) return block;
  ArenaChunk* next = arena->current->next;
  if (next == nullptr) {
    next = newChunk(arena->chunkSize);
    if (next == nullptr) return nullptr;
    arena->current->next = next;
  }
  // Current moves only with a block handed out: a request that even the
  // empty next chunk can't hold leaves the chain at most one chunk longer,
  // and its repeats find that chunk instead of making more.
  block = chunkTake(next, size, clear, zero);
  if (block != nullptr) arena->current = next;
  return block;
}
}  // namespace

void* arenaChunkAllocate(ArenaChunk* chunk, uint64_t size) { return chunkTake(chunk, size, true, nullptr); }

void* arenaAllocate(Arena* arena, uint64_t size) { return arenaTake(arena, size, true, nullptr); }

void* arenaAllocateUncleared(Arena* arena, uint64_t size, bool* zero) { return arenaTake(arena, size, false, zero); }

void arenaRewind(Arena* arena) {
  for (ArenaChunk* chunk = arena->first; chunk != nullptr; chunk = chunk->next) chunk->used = 0;
  arena->current = arena->first;
}

}  // namespace spanprof
