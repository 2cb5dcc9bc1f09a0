#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "util/arena.h"
#include "util/mem.h"

namespace spanprof {
namespace {

constexpr uint64_t kChunk = 256;

uintptr_t addr(const void* p) { return reinterpret_cast<uintptr_t>(p); }
uintptr_t alignUp16(uintptr_t a) { return (a + 15u) & ~uintptr_t{15}; }
// Bytes lost to alignment in front of the first block of a fresh chunk.
uint64_t leadGap(const ArenaChunk* c) { return alignUp16(addr(c->base)) - addr(c->base); }

std::vector<ArenaChunk*> chain(const Arena& a) {
  std::vector<ArenaChunk*> out;
  for (ArenaChunk* c = a.first; c != nullptr; c = c->next) out.push_back(c);
  return out;
}

// An arena of small chunks; nothing in the add-on frees an arena, the test
// does so to keep the leak checker quiet.
class ArenaTest : public ::testing::Test {
 protected:
  // A first block makes the first chunk; it is rewound away again.
  void SetUp() override {
    arenaInit(&arena, kChunk);
    ASSERT_NE(arenaAllocate(&arena, 1), nullptr);
    arenaRewind(&arena);
  }
  void TearDown() override {
    memClearFailures();
    for (ArenaChunk* c : chain(arena)) memFree(c);
  }
  Arena arena{};
};

TEST_F(ArenaTest, FirstChunkIsEmptyAndHoldsItsDataBehindTheHeader) {
  ArenaChunk* c = arena.first;
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(arena.current, c);
  EXPECT_EQ(arena.chunkSize, kChunk);
  EXPECT_EQ(c->data, c->base);
  EXPECT_EQ(c->used, 0u);
  EXPECT_EQ(c->capacity, kChunk);
  EXPECT_EQ(c->next, nullptr);
  // The data area lies directly behind the header, inside the same block.
  EXPECT_EQ(addr(c->base), addr(c) + sizeof(ArenaChunk));
}

TEST_F(ArenaTest, FirstBlockAtFirstBoundaryAndTwoBlocksOf24Are32Apart) {
  ArenaChunk* c = arena.first;
  void* a = arenaAllocate(&arena, 24);
  void* b = arenaAllocate(&arena, 24);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(addr(a), alignUp16(addr(c->base)));
  EXPECT_EQ(addr(b) - addr(a), 32u);
  // The fill mark counts from base, gaps included.
  EXPECT_EQ(c->used, leadGap(c) + 32 + 24);
  EXPECT_EQ(arena.current, c);
}

TEST_F(ArenaTest, EveryBlockIsAlignedWhateverTheSizesBefore) {
  for (uint64_t size : {1u, 3u, 16u, 17u, 5u, 31u, 2u}) {
    void* p = arenaAllocate(&arena, size);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(addr(p) % 16, 0u) << "size " << size;
  }
}

TEST_F(ArenaTest, BlockEndingExactlyAtTheEndOfTheDataAreaFits) {
  ArenaChunk* c = arena.first;
  ASSERT_NE(arenaAllocate(&arena, 24), nullptr);
  // Next block starts 32 bytes after the first; it may take all the rest.
  uint64_t rest = kChunk - (leadGap(c) + 32);
  void* p = arenaAllocate(&arena, rest);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(addr(p) + rest, addr(c->base) + kChunk);
  EXPECT_EQ(c->used, kChunk);
  EXPECT_EQ(arena.current, c);
  EXPECT_EQ(c->next, nullptr);
}

TEST_F(ArenaTest, OneByteMoreIsServedFromTheStartOfTheNextChunk) {
  ArenaChunk* c = arena.first;
  ASSERT_NE(arenaAllocate(&arena, 24), nullptr);
  uint64_t usedBefore = c->used;
  uint64_t rest = kChunk - (leadGap(c) + 32);
  void* p = arenaAllocate(&arena, rest + 1);
  ASSERT_NE(p, nullptr);
  ArenaChunk* n = c->next;
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(arena.current, n);
  EXPECT_EQ(addr(p), alignUp16(addr(n->base)));
  EXPECT_EQ(n->used, leadGap(n) + rest + 1);
  EXPECT_EQ(n->capacity, kChunk);
  // The free tail of the first chunk is not used again, even for a block
  // that would fit there.
  EXPECT_EQ(c->used, usedBefore);
  void* small = arenaAllocate(&arena, 1);
  ASSERT_NE(small, nullptr);
  EXPECT_GE(addr(small), addr(n->base));
  EXPECT_LT(addr(small), addr(n->base) + kChunk);
  EXPECT_EQ(c->used, usedBefore);
}

// A request no chunk can hold fails at once, however often it is repeated:
// no chunk is made, current stays, and the next small request is served
// where it would have been anyway.  (Growing one activation stack past a
// chunk used to add a chunk on every call.)
TEST_F(ArenaTest, OversizeRequestFailsWithoutAddingAChunkOrMovingCurrent) {
  struct Case {
    const char* what;
    bool secondChunk;  // a rewound arena that already has a next chunk
  };
  for (const Case& c : {Case{"single chunk", false}, Case{"existing next chunk", true}}) {
    for (ArenaChunk* chunk : chain(arena)) memFree(chunk);
    arenaInit(&arena, kChunk);
    ASSERT_NE(arenaAllocate(&arena, 1), nullptr);
    arenaRewind(&arena);
    if (c.secondChunk) {
      ASSERT_NE(arenaAllocate(&arena, kChunk - 32), nullptr);
      ASSERT_NE(arenaAllocate(&arena, kChunk - 32), nullptr);
      arenaRewind(&arena);
    }
    ASSERT_NE(arenaAllocate(&arena, 8), nullptr);
    ArenaChunk* current = arena.current;
    const uint64_t usedBefore = current->used;
    const size_t chunksBefore = chain(arena).size();
    const uint64_t requests = memRequestCount();
    for (uint64_t size : {kChunk + 1, 2 * kChunk, UINT64_MAX, kChunk + 1}) {
      EXPECT_EQ(arenaAllocate(&arena, size), nullptr) << c.what << " size " << size;
      bool zero = false;
      EXPECT_EQ(arenaAllocateUncleared(&arena, size, &zero), nullptr) << c.what;
    }
    EXPECT_EQ(memRequestCount(), requests) << c.what;
    EXPECT_EQ(chain(arena).size(), chunksBefore) << c.what;
    EXPECT_EQ(arena.current, current) << c.what;
    EXPECT_EQ(current->used, usedBefore) << c.what;
    void* p = arenaAllocate(&arena, 40);
    EXPECT_EQ(addr(p), alignUp16(addr(current->base) + usedBefore)) << c.what;
  }
}

// A request that fits an empty chunk but not the rest of current still
// moves on to the next chunk.
TEST_F(ArenaTest, ChunkSizedRequestIsServedFromTheNextChunk) {
  ASSERT_NE(arenaAllocate(&arena, 8), nullptr);
  ArenaChunk* c = arena.first;
  const uint64_t fits = kChunk - leadGap(c);
  void* p = arenaAllocate(&arena, fits);
  ASSERT_NE(p, nullptr);
  ASSERT_NE(c->next, nullptr);
  EXPECT_EQ(arena.current, c->next);
  EXPECT_EQ(addr(p), alignUp16(addr(c->next->base)));
}

TEST_F(ArenaTest, RewindWalksTheExistingChunksAgainBeforeCreatingOne) {
  // Three chunks, one big block each.
  const uint64_t big = kChunk - 32;
  std::vector<void*> firstRound;
  for (int i = 0; i < 3; ++i) firstRound.push_back(arenaAllocate(&arena, big));
  std::vector<ArenaChunk*> chunks = chain(arena);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(arena.current, chunks[2]);

  arenaRewind(&arena);
  EXPECT_EQ(arena.current, arena.first);
  for (ArenaChunk* c : chunks) EXPECT_EQ(c->used, 0u);

  uint64_t requests = memRequestCount();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(arenaAllocate(&arena, big), firstRound[i]) << "block " << i;
    EXPECT_EQ(arena.current, chunks[i]);
  }
  EXPECT_EQ(memRequestCount(), requests) << "no new chunk while old ones are free";
  // Past the last existing chunk a fourth one is created.
  ASSERT_NE(arenaAllocate(&arena, big), nullptr);
  EXPECT_EQ(chain(arena).size(), 4u);
  EXPECT_EQ(memRequestCount(), requests + 1);
}

TEST_F(ArenaTest, BlocksAreZeroFilledAfterRewindOverOldData) {
  const uint64_t sizes[] = {24, 100, 7, 120, 64};
  std::vector<uint8_t*> blocks;
  for (uint64_t s : sizes) {
    auto* p = static_cast<uint8_t*>(arenaAllocate(&arena, s));
    ASSERT_NE(p, nullptr);
    std::memset(p, 0xFF, s);
    blocks.push_back(p);
  }
  ASSERT_GE(chain(arena).size(), 2u);
  arenaRewind(&arena);
  // Sizes shifted against the first round so that new blocks straddle old
  // blocks and their alignment gaps.
  for (uint64_t s : {40u, 90u, 120u, 100u}) {
    auto* p = static_cast<uint8_t*>(arenaAllocate(&arena, s));
    ASSERT_NE(p, nullptr);
    for (uint64_t i = 0; i < s; ++i) ASSERT_EQ(p[i], 0) << "size " << s << " byte " << i;
    std::memset(p, 0xFF, s);
  }
}

TEST_F(ArenaTest, ChunkAllocationFailureLeavesCurrentAndChainUnchanged) {
  ArenaChunk* c = arena.first;
  ASSERT_NE(arenaAllocate(&arena, kChunk - 64), nullptr);
  uint64_t usedBefore = c->used;

  memInjectFailures(0, 1);
  uint64_t requests = memRequestCount();
  EXPECT_EQ(arenaAllocate(&arena, 100), nullptr);
  EXPECT_EQ(memRequestCount(), requests + 1) << "the failure hit the chunk allocation";
  EXPECT_EQ(arena.current, c);
  EXPECT_EQ(c->next, nullptr);
  EXPECT_EQ(c->used, usedBefore);

  // A block that still fits the current chunk needs no new chunk.
  memInjectFailures(0, -1);
  EXPECT_NE(arenaAllocate(&arena, 16), nullptr);
  memClearFailures();

  void* p = arenaAllocate(&arena, 100);
  ASSERT_NE(p, nullptr);
  ASSERT_NE(c->next, nullptr);
  EXPECT_EQ(arena.current, c->next);
  EXPECT_EQ(addr(p), alignUp16(addr(c->next->base)));
}

// An arena reserves its first chunk with its first block: until then it
// holds nothing, rewinds as a no-op, and a first chunk the C heap can't
// supply leaves it empty for a later try.
TEST(ArenaInit, FirstChunkIsMadeByTheFirstAllocation) {
  Arena a{};
  const uint64_t requests = memRequestCount();
  arenaInit(&a, kChunk);
  EXPECT_EQ(memRequestCount(), requests);
  EXPECT_EQ(a.first, nullptr);
  EXPECT_EQ(a.current, nullptr);
  EXPECT_EQ(a.chunkSize, kChunk);
  arenaRewind(&a);
  EXPECT_EQ(a.current, nullptr);
  EXPECT_EQ(arenaAllocate(&a, kChunk + 1), nullptr);
  EXPECT_EQ(memRequestCount(), requests) << "an oversize request makes no chunk";

  memInjectFailures(0, 1);
  EXPECT_EQ(arenaAllocate(&a, 8), nullptr);
  memClearFailures();
  EXPECT_EQ(a.first, nullptr);
  EXPECT_EQ(a.current, nullptr);

  void* p = arenaAllocate(&a, 8);
  ASSERT_NE(p, nullptr);
  ASSERT_NE(a.first, nullptr);
  EXPECT_EQ(a.current, a.first);
  EXPECT_EQ(a.first->capacity, kChunk);
  EXPECT_EQ(a.first->next, nullptr);
  EXPECT_EQ(addr(p), alignUp16(addr(a.first->base)));
  EXPECT_EQ(addr(a.first->base), addr(a.first) + sizeof(ArenaChunk));
  memFree(a.first);
}

TEST_F(ArenaTest, ZeroSizeIsCaughtByTheAssertion) {
  ArenaChunk* c = arena.first;
  EXPECT_DEATH(arenaChunkAllocate(c, 0), "size > 0");
}

TEST_F(ArenaTest, UnclearedBlocksAreAlignedAndLeaveOldDataInPlace) {
  auto* old = static_cast<uint8_t*>(arenaAllocate(&arena, 64));
  ASSERT_NE(old, nullptr);
  std::memset(old, 0x5A, 64);
  arenaRewind(&arena);
  bool zero = true;
  auto* block = static_cast<uint8_t*>(arenaAllocateUncleared(&arena, 64, &zero));
  ASSERT_EQ(block, old);
  EXPECT_FALSE(zero);
  EXPECT_EQ(block[0], 0x5A);
  EXPECT_EQ(block[63], 0x5A);
  // The fill mark moves as for a cleared block, and the next cleared block
  // is aligned and zero.
  auto* next = static_cast<uint8_t*>(arenaAllocate(&arena, 8));
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(addr(next) % 16, 0u);
  EXPECT_EQ(addr(next), addr(block) + 64);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(next[i], 0);
  // Beyond everything handed out so far the memory is still zero, and says so.
  auto* fresh = static_cast<uint8_t*>(arenaAllocateUncleared(&arena, 32, &zero));
  ASSERT_NE(fresh, nullptr);
  EXPECT_TRUE(zero);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(fresh[i], 0);
}

}  // namespace
}  // namespace spanprof
