// libFuzzer target for the arena: random block sizes, cleared and uncleared
// allocations, writes over whole blocks and rewinds, on arenas with small
// chunks so that chunk ends are met often, with allocation failures injected
// through the mem seam.  Every block must be 16-byte aligned, lie inside one
// chunk's data area, overlap no other block of the same fill, and be zero
// when handed out cleared (or when reported as zero).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstring>
#include <map>

#include "fuzz_check.h"
#include "util/arena.h"
#include "util/mem.h"

namespace {

using namespace spanprof;

size_t chainLength(const Arena& a) {
  size_t n = 0;
  for (const ArenaChunk* c = a.first; c != nullptr; c = c->next) ++n;
  return n;
}

bool onChain(const Arena& a, const ArenaChunk* chunk) {
  for (const ArenaChunk* c = a.first; c != nullptr; c = c->next) {
    if (c == chunk) return true;
  }
  return false;
}

// The chunk whose data area holds [p, p + size), or null.
const ArenaChunk* owner(const Arena& a, const uint8_t* p, uint64_t size) {
  for (const ArenaChunk* c = a.first; c != nullptr; c = c->next) {
    if (p >= c->data && p <= c->data + c->capacity && size <= static_cast<uint64_t>(c->data + c->capacity - p))
      return c;
  }
  return nullptr;
}

bool allZero(const uint8_t* p, uint64_t n) {
  for (uint64_t i = 0; i < n; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

// The arena's chunks are never released by the arena itself; the target
// gives them back so that one input leaves nothing behind.
void releaseChunks(Arena* a) {
  ArenaChunk* c = a->first;
  while (c != nullptr) {
    ArenaChunk* next = c->next;
    memFree(c);
    c = next;
  }
  *a = Arena{};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const uint64_t chunkSize = in.ConsumeIntegralInRange<uint64_t>(16, 4096);
  Arena arena{};
  arenaInit(&arena, chunkSize);
  // Nothing is reserved before the first block is asked for.
  CHECK(arena.first == nullptr && arena.current == nullptr && arena.chunkSize == chunkSize);
  std::map<uintptr_t, uint64_t> blocks;  // start -> size, since the last rewind
  bool injecting = false;
  uint8_t fill = 1;
  while (in.remaining_bytes() > 0) {
    const int op = in.ConsumeIntegralInRange<int>(0, 9);
    if (op <= 5) {
      uint64_t want;
      switch (in.ConsumeIntegralInRange<int>(0, 3)) {
        case 0: want = in.ConsumeIntegralInRange<uint64_t>(1, 64); break;
        case 1: want = in.ConsumeIntegralInRange<uint64_t>(1, chunkSize); break;
        case 2: want = chunkSize + in.ConsumeIntegralInRange<uint64_t>(0, 2) - 1; break;  // at the edge
        default: want = in.ConsumeIntegralInRange<uint64_t>(1, UINT64_MAX); break;
      }
      const bool cleared = op <= 3;
      const bool fromChunk = op == 3 && arena.current != nullptr;  // straight from the current chunk
      const size_t chainBefore = chainLength(arena);
      ArenaChunk* currentBefore = arena.current;
      bool zero = false;
      uint8_t* p = static_cast<uint8_t*>(fromChunk ? arenaChunkAllocate(arena.current, want)
                                         : cleared ? arenaAllocate(&arena, want)
                                                   : arenaAllocateUncleared(&arena, want, &zero));
      if (fromChunk) {
        CHECK(arena.current == currentBefore && chainLength(arena) == chainBefore);
        if (p != nullptr) CHECK(owner(arena, p, want) == currentBefore);
      }
      CHECK((arena.first == nullptr) == (arena.current == nullptr));
      CHECK(arena.current == nullptr || onChain(arena, arena.current));
      if (p == nullptr) {
        // Only an oversized request or a missing chunk fails, and a failure
        // neither moves current nor adds a chunk.
        CHECK(want > chunkSize || injecting || fromChunk);
        CHECK(arena.current == currentBefore);
        CHECK(chainLength(arena) == chainBefore);
        continue;
      }
      CHECK(want <= chunkSize);
      CHECK(reinterpret_cast<uintptr_t>(p) % 16 == 0);
      CHECK(owner(arena, p, want) != nullptr);
      CHECK(chainLength(arena) <= chainBefore + 1);
      const uintptr_t start = reinterpret_cast<uintptr_t>(p);
      auto after = blocks.lower_bound(start);
      CHECK(after == blocks.end() || start + want <= after->first);
      if (after != blocks.begin()) {
        auto before = std::prev(after);
        CHECK(before->first + before->second <= start);
      }
      if (cleared || zero) CHECK(allZero(p, want));
      blocks.emplace(start, want);
      // Dirty the whole block (ASan sees any byte outside the chunk), so
      // that a later fill after a rewind must clear it again.
      std::memset(p, fill, static_cast<size_t>(want));
      fill = static_cast<uint8_t>(fill == 255 ? 1 : fill + 1);
    } else if (op <= 7) {
      const size_t chainBefore = chainLength(arena);
      arenaRewind(&arena);
      CHECK(arena.current == arena.first && chainLength(arena) == chainBefore);  // keeps its chunks
      blocks.clear();
    } else if (op == 8) {
      memInjectFailures(in.ConsumeIntegralInRange<int64_t>(0, 2), in.ConsumeIntegralInRange<int64_t>(-1, 2));
      injecting = true;
    } else {
      memClearFailures();
      injecting = false;
    }
  }
  memClearFailures();
  releaseChunks(&arena);
  return 0;
}
