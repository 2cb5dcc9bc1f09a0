// Bump allocator over a chain of large chunks.
//
// Blocks are zero-filled and 16-byte aligned, are never freed one by one, and
// stay valid until the arena is rewound.  Chunks are never returned to the C
// heap: a rewound arena refills its existing chunks from the first one.  An
// arena reserves nothing until its first block is asked for, and a request
// that no chunk could hold fails without reserving anything.
#ifndef SPANPROF_UTIL_ARENA_H
#define SPANPROF_UTIL_ARENA_H

#include <cstdint>

namespace spanprof {

struct ArenaChunk {
  uint8_t* data;      // first byte of the data area (== base)
  uint8_t* base;      // the fill mark counts from here
  uint64_t used;      // bytes handed out, alignment gaps included
  uint64_t capacity;  // size of the data area
  ArenaChunk* next;
  uint64_t touched;  // bytes from base ever handed out; beyond, still zero from the C heap
};

struct Arena {
  ArenaChunk* first;    // null until the first block is handed out
  ArenaChunk* current;  // null exactly when first is
  uint64_t chunkSize;
};

constexpr uint64_t kArenaChunkSize = 64ull * 1024 * 1024;

// An empty arena whose chunks will have `chunkSize` bytes; it takes no
// memory yet (the first allocation makes the first chunk).
void arenaInit(Arena* arena, uint64_t chunkSize);
// A zero-filled block of `size` (> 0) bytes from this chunk, or null when it
// does not fit.
void* arenaChunkAllocate(ArenaChunk* chunk, uint64_t size);
// A zero-filled block from the current chunk or the one after it, or null.
// A request larger than the chunk size fails at once, adding no chunk; a
// failed request never moves current.
void* arenaAllocate(Arena* arena, uint64_t size);
// The same without the zero-fill, for records that clear only what they
// need.  *zero tells whether the block is all zero anyway (memory never
// handed out before).
void* arenaAllocateUncleared(Arena* arena, uint64_t size, bool* zero);
// Makes every chunk empty again; nothing is cleared or released.
void arenaRewind(Arena* arena);

}  // namespace spanprof

#endif
