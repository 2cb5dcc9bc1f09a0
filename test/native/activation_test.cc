// Activation stacks and the store of ended activations and id pairs.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "context/activation_core.h"
#include "support.h"
#include "util/arena.h"
#include "util/mem.h"

using namespace spanprof;
using namespace spanprof::test;

namespace {

class ArenaFixture : public ::testing::Test {
 protected:
  void TearDown() override {
    memClearFailures();
    for (ArenaChunk* c = arena.first; c != nullptr;) {
      ArenaChunk* next = c->next;
      memFree(c);
      c = next;
    }
  }
  void init(uint64_t chunkSize) { arenaInit(&arena, chunkSize); }
  Arena arena{};
};

using StackTest = ArenaFixture;

TEST_F(StackTest, GrowsFromInlinePairTo8Then12Then18KeepingOrder) {
  init(1 << 20);
  ActivationStack stack = activationStackEmpty();
  std::vector<int32_t> capacities;
  for (int i = 0; i < 19; ++i) {
    OpenActivation* a = activationStackPush(&stack, &arena);
    ASSERT_NE(a, nullptr);
    a->startNs = i;
    capacities.push_back(stack.capacity);
    if (i < 2) {
      EXPECT_EQ(stack.arenaArray, nullptr);
    }
  }
  //                                  pushes:  1  2  3 ...  8  9 ... 12 13 ... 18 19
  std::vector<int32_t> expected = {2, 2, 8, 8, 8, 8, 8, 8, 12, 12, 12, 12, 18, 18, 18, 18, 18, 18, 27};
  EXPECT_EQ(capacities, expected);
  EXPECT_EQ(stack.count, 19);
  for (int i = 0; i < 19; ++i) EXPECT_EQ(stack.arenaArray[i].startNs, i) << i;
  // Last in, first out, also back across the moves.
  for (int i = 18; i >= 0; --i) EXPECT_EQ(activationStackPop(&stack)->startNs, i);
  EXPECT_EQ(activationStackPop(&stack), nullptr);
  EXPECT_NE(stack.arenaArray, nullptr);  // never goes back to the inline slots
}

TEST_F(StackTest, PopReadsTheInlinePairWhileNoArrayIsInUse) {
  init(1 << 20);
  ActivationStack stack = activationStackEmpty();
  activationStackPush(&stack, &arena)->startNs = 1;
  activationStackPush(&stack, &arena)->startNs = 2;
  EXPECT_EQ(activationStackPop(&stack), &stack.inlineSlots[1]);
  EXPECT_EQ(activationStackPop(&stack), &stack.inlineSlots[0]);
  EXPECT_EQ(stack.count, 0);
}

// A push that needs a new arena block which the C heap cannot supply leaves
// the stack exactly as it was, at both moves; the next push with memory
// succeeds.
TEST_F(StackTest, FailedPushLeavesStackUnchanged) {
  struct Case {
    const char* what;
    int before;  // pushes that succeed first
    int32_t capacity;
  } cases[] = {{"move out of the inline slots", 2, 2}, {"growth 8 -> 12", 8, 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Arena local{};
    // A chunk holds one array of 8 but not two, and no array of 12: past
    // the array of 8 a second chunk from the C heap is needed.
    arenaInit(&local, sizeof(OpenActivation) * 12 + 16);
    if (c.before == 2) {
      ASSERT_NE(arenaAllocate(&local, sizeof(OpenActivation) * 8), nullptr);
    }
    ActivationStack stack = activationStackEmpty();
    for (int i = 0; i < c.before; ++i) activationStackPush(&stack, &local)->startNs = i;
    const ActivationStack saved = stack;

    memInjectFailures(0, -1);
    EXPECT_EQ(activationStackPush(&stack, &local), nullptr);
    memClearFailures();
    EXPECT_EQ(stack.count, saved.count);
    EXPECT_EQ(stack.capacity, saved.capacity);
    EXPECT_EQ(stack.arenaArray, saved.arenaArray);
    EXPECT_EQ(stack.capacity, c.capacity);

    ASSERT_NE(activationStackPush(&stack, &local), nullptr);
    EXPECT_EQ(stack.count, c.before + 1);
    for (int i = 0; i < c.before; ++i) EXPECT_EQ(stack.arenaArray[i].startNs, i);
    for (ArenaChunk* ch = local.first; ch != nullptr;) {
      ArenaChunk* next = ch->next;
      memFree(ch);
      ch = next;
    }
  }
}

// A stack whose next array would not fit any chunk keeps what it holds,
// drops each further push, and the repeated pushes take no memory (they once
// chained a fresh chunk each).
TEST_F(StackTest, StackOutgrowingAChunkDropsPushesAtNoFurtherCost) {
  init(sizeof(OpenActivation) * 39);  // an array of 27 fits, one of 40 doesn't
  ActivationStack stack = activationStackEmpty();
  while (activationStackPush(&stack, &arena) != nullptr) {
  }
  EXPECT_EQ(stack.count, 27);
  EXPECT_EQ(stack.capacity, 27);
  size_t chunks = 0;
  for (ArenaChunk* c = arena.first; c != nullptr; c = c->next) ++chunks;
  const uint64_t requests = memRequestCount();
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(activationStackPush(&stack, &arena), nullptr);
  EXPECT_EQ(memRequestCount(), requests);
  size_t after = 0;
  for (ArenaChunk* c = arena.first; c != nullptr; c = c->next) ++after;
  EXPECT_EQ(after, chunks);
  EXPECT_EQ(stack.count, 27);
  EXPECT_NE(activationStackPop(&stack), nullptr);
}

TEST_F(StackTest, GrowthStopsAtTheCapAndFurtherPushesCostNothing) {
  init(64ull << 20);
  ActivationStack stack = activationStackEmpty();
  std::vector<int32_t> capacities;
  while (activationStackPush(&stack, &arena) != nullptr) {
    if (capacities.empty() || capacities.back() != stack.capacity) capacities.push_back(stack.capacity);
  }
  EXPECT_EQ(stack.count, kMaxOpenActivations);
  EXPECT_EQ(stack.capacity, kMaxOpenActivations);
  // ... 670207, 1005310, then the cap instead of 1507965.
  ASSERT_GE(capacities.size(), 3u);
  EXPECT_EQ(capacities[capacities.size() - 2], 1005310);
  const uint64_t requests = memRequestCount();
  const uint64_t used = arena.current->used;
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(activationStackPush(&stack, &arena), nullptr);
  EXPECT_EQ(memRequestCount(), requests);
  EXPECT_EQ(arena.current->used, used);
  EXPECT_EQ(stack.count, kMaxOpenActivations);
}

std::string text(const char* s, size_t n) { return std::string(s, n); }

class StoreTest : public ArenaFixture {
 protected:
  void SetUp() override { init(16 << 20); }
  void TearDown() override {
    activationStoreRelease(&store);
    ArenaFixture::TearDown();
  }
  uint32_t intern(const Ids& ids) {
    PairDigest digest{};
    return activationStoreInternPair(&store, &arena, 1, ids.trace, ids.span, &digest);
  }
  // Every record in filing order, with its end.
  struct Ended {
    int64_t start, end;
    uint32_t pair;
    bool operator==(const Ended& o) const { return start == o.start && end == o.end && pair == o.pair; }
  };
  std::vector<Ended> records() const {
    std::vector<Ended> out;
    for (uint32_t k = 0; k < store.blockCount; ++k) {
      const ActivationBlock* b = &store.blocks[k];
      for (uint32_t i = 0; i < b->count; ++i)
        out.push_back({b->records[i].startNs, recordEndNs(b, &b->records[i]), b->records[i].pair});
    }
    return out;
  }
  size_t blocks() const { return store.blockCount; }
  ActivationStore store{};
};

TEST_F(StoreTest, EachPairIsKeptOnceAndNumberedInOrder) {
  const Ids a = idsFor(1), b = idsFor(2);
  EXPECT_EQ(intern(a), 0u);
  EXPECT_EQ(intern(b), 1u);
  EXPECT_EQ(intern(a), 0u);  // not the pair interned last: through the index
  EXPECT_EQ(intern(a), 0u);
  EXPECT_EQ(intern(b), 1u);
  EXPECT_EQ(store.pairCount, 2u);
  // Same trace, other span: another pair.
  Ids c = a;
  c.span[0] = 'x';
  EXPECT_EQ(intern(c), 2u);
  EXPECT_EQ(text(activationStorePairAt(&store, 0)->traceId, kTraceIdLength), a.trace);
  EXPECT_EQ(text(activationStorePairAt(&store, 1)->spanId, kSpanIdLength), b.span);
  EXPECT_EQ(text(activationStorePairAt(&store, 2)->spanId, kSpanIdLength), c.span);
}

TEST_F(StoreTest, ThousandsOfPairsSpanPagesAndTheDirectoryGrows) {
  const int n = static_cast<int>(kPairsPerPage) * 20 + 3;
  for (int i = 0; i < n; ++i) ASSERT_EQ(intern(idsFor(i)), static_cast<uint32_t>(i));
  for (int i = n - 1; i >= 0; i -= 97) {
    EXPECT_EQ(intern(idsFor(i)), static_cast<uint32_t>(i));
    EXPECT_EQ(text(activationStorePairAt(&store, i)->traceId, kTraceIdLength), idsFor(i).trace);
  }
  EXPECT_EQ(store.pairCount, static_cast<uint32_t>(n));
  EXPECT_GE(store.pageCapacity, 21u);
}

// A context entered again finds the pair it had; a context entered with
// other ids, or another context in the same place of the memo, gets its own.
TEST_F(StoreTest, ContextsEnteredAgainFindTheirPairsAndNoOtherOnes) {
  const Ids a = idsFor(1), b = idsFor(2), c = idsFor(3);
  auto on = [&](uint32_t key, const Ids& ids) {
    PairDigest d{};
    return activationStoreInternPair(&store, &arena, key, ids.trace, ids.span, &d);
  };
  const uint32_t other = 7 + kRecentContexts;  // shares context 7's place
  EXPECT_EQ(on(7, a), 0u);
  EXPECT_EQ(on(other, b), 1u);
  EXPECT_EQ(on(7, a), 0u);
  EXPECT_EQ(on(other, b), 1u);
  EXPECT_EQ(on(7, c), 2u);
  EXPECT_EQ(on(7, b), 1u);
  EXPECT_EQ(on(8, c), 2u);
  EXPECT_EQ(on(7, a), 0u);
  EXPECT_EQ(store.pairCount, 3u);
}

// Two pairs whose digests are equal (forced here) stay apart: the second is
// kept without an index entry.
TEST_F(StoreTest, PairsWithOneDigestAreNotConfused) {
  const Ids a = idsFor(1), b = idsFor(2);
  PairDigest same{true, 42};
  EXPECT_EQ(activationStoreInternPair(&store, &arena, 1, a.trace, a.span, &same), 0u);
  EXPECT_EQ(activationStoreInternPair(&store, &arena, 2, b.trace, b.span, &same), 1u);
  EXPECT_EQ(activationStoreInternPair(&store, &arena, 1, a.trace, a.span, &same), 0u);
  EXPECT_EQ(text(activationStorePairAt(&store, 1)->traceId, kTraceIdLength), b.trace);
}

// A new pair that can't have memory is not kept, and nothing else changes;
// pairs kept before are still found.  An index that can't grow keeps the
// pair all the same.
TEST_F(StoreTest, PairWithoutMemoryIsNotKept) {
  // No chunk yet: the first page can't be had.
  {
    Arena empty{};
    arenaInit(&empty, 1 << 20);
    memInjectFailures(0, -1);
    PairDigest d{};
    const Ids ids = idsFor(1);
    EXPECT_EQ(activationStoreInternPair(&store, &empty, 1, ids.trace, ids.span, &d), kNoPair);
    memClearFailures();
    EXPECT_EQ(store.pairCount, 0u);
    EXPECT_EQ(empty.first, nullptr);
  }
  // A full first page and a full chunk: the second page can't be had.
  for (uint32_t i = 0; i < kPairsPerPage; ++i) ASSERT_EQ(intern(idsFor(static_cast<int>(i))), i);
  arena.current->used = arena.current->capacity;
  memInjectFailures(0, -1);
  EXPECT_EQ(intern(idsFor(100000)), kNoPair);
  EXPECT_EQ(store.pairCount, kPairsPerPage);
  EXPECT_EQ(intern(idsFor(7)), 7u);
  EXPECT_EQ(intern(idsFor(1000)), 1000u);
  memClearFailures();
  EXPECT_EQ(intern(idsFor(100000)), kPairsPerPage);
  EXPECT_EQ(intern(idsFor(7)), 7u);
  EXPECT_EQ(intern(idsFor(100000)), kPairsPerPage);
}

TEST_F(StoreTest, PairIsKeptWhenTheIndexCannotGrow) {
  for (int i = 0; i < 3; ++i) ASSERT_EQ(intern(idsFor(i)), static_cast<uint32_t>(i));
  ASSERT_EQ(store.index.capacity, 4u);  // full: the next entry needs a resize
  memInjectFailures(0, -1);
  EXPECT_EQ(intern(idsFor(3)), 3u);
  memClearFailures();
  EXPECT_EQ(store.index.size, 3u);
  EXPECT_EQ(text(activationStorePairAt(&store, 3)->traceId, kTraceIdLength), idsFor(3).trace);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(intern(idsFor(i)), static_cast<uint32_t>(i));
}

TEST_F(StoreTest, RecordsStandInFilingOrderSixtyFourABlock) {
  std::vector<Ended> want;
  for (int i = 0; i < 129; ++i) {
    activationStoreAddEnded(&store, &arena, 1000 + i, 5000 + 2 * i, static_cast<uint32_t>(i % 3));
    want.push_back({1000 + i, 5000 + 2 * i, static_cast<uint32_t>(i % 3)});
  }
  EXPECT_EQ(records(), want);
  EXPECT_EQ(blocks(), 3u);
  EXPECT_EQ(store.ended, 129u);
  EXPECT_EQ(store.blocks[0].count, 64u);
  EXPECT_EQ(store.blocks[2].count, 1u);
  EXPECT_EQ(store.blocks[0].minStartNs, 1000);
  EXPECT_EQ(store.blocks[0].lastEndNs, 5000 + 2 * 63);
  EXPECT_EQ(store.blocks[1].baseNs, 5000 + 2 * 64);
}

// One record however long the activation: an hour-long one costs what a
// microsecond does; ends more than 2^32 ns past a block's first start a new
// block; an end before the last one is taken as the last.
TEST_F(StoreTest, OneRecordPerActivationWhateverItSpans) {
  const int64_t hour = 3600ll * 1000000000;
  activationStoreAddEnded(&store, &arena, 0, 1000, 0);
  activationStoreAddEnded(&store, &arena, 10, hour, 1);
  activationStoreAddEnded(&store, &arena, hour - 5, hour + 1, 2);
  activationStoreAddEnded(&store, &arena, hour, hour - 100, 3);  // a clock that went back
  activationStoreAddEnded(&store, &arena, hour + 7, hour + UINT32_MAX, 4);
  activationStoreAddEnded(&store, &arena, hour + 8, hour + 1 + UINT32_MAX, 5);
  const std::vector<Ended> want = {{0, 1000, 0},
                                   {10, hour, 1},
                                   {hour - 5, hour + 1, 2},
                                   {hour, hour + 1, 3},
                                   {hour + 7, hour + UINT32_MAX, 4},
                                   {hour + 8, hour + 1 + UINT32_MAX, 5}};
  EXPECT_EQ(records(), want);
  // The hour-long offset needs a second block, 2^32 ns past its first end a third.
  EXPECT_EQ(blocks(), 3u);
  EXPECT_EQ(sizeof(EndedActivation), 16u);
  EXPECT_EQ(sizeof(ActivationBlock), 40u);
}

// The headers' array doubles from 64; when it can't, the record that needed
// a new block is dropped and the ones before stay in order.
TEST_F(StoreTest, HeaderArrayGrowsAndAFailedGrowthDropsOnlyThatRecord) {
  const int full = 64 * kBlockRecords;
  for (int i = 0; i < full; ++i) activationStoreAddEnded(&store, &arena, i, i, 0);
  ASSERT_EQ(store.blockCount, 64u);
  ASSERT_EQ(store.blockCapacity, 64u);
  // Room in the chunk for a records block, not for a new header array.
  arena.current->used = (arena.current->capacity - sizeof(EndedActivation) * kBlockRecords) & ~uint64_t{15};
  memInjectFailures(0, -1);
  activationStoreAddEnded(&store, &arena, full, full, 1);
  memClearFailures();
  EXPECT_EQ(store.blockCount, 64u);
  EXPECT_EQ(store.ended, static_cast<uint64_t>(full));
  for (int i = full; i < 70 * kBlockRecords; ++i) activationStoreAddEnded(&store, &arena, i, i, 2);
  EXPECT_EQ(store.blockCount, 70u);
  EXPECT_EQ(store.blockCapacity, 128u);
  const std::vector<Ended> got = records();
  ASSERT_EQ(got.size(), static_cast<size_t>(70 * kBlockRecords));
  for (int i = 0; i < 70 * kBlockRecords; ++i) ASSERT_EQ(got[i].start, i);
}

TEST_F(StoreTest, MissingBlockDropsOnlyThatRecord) {
  for (int i = 0; i < kBlockRecords; ++i) activationStoreAddEnded(&store, &arena, i, i + 1, 0);
  arena.current->used = arena.current->capacity;
  memInjectFailures(0, -1);
  activationStoreAddEnded(&store, &arena, 100, 200, 1);
  memClearFailures();
  EXPECT_EQ(store.ended, static_cast<uint64_t>(kBlockRecords));
  EXPECT_EQ(blocks(), 1u);
  activationStoreAddEnded(&store, &arena, 300, 400, 2);
  ASSERT_EQ(records().size(), static_cast<size_t>(kBlockRecords) + 1);
  EXPECT_EQ(records().back(), (Ended{300, 400, 2}));
}

// Blocks and pair pages are taken from the arena uncleared.  Over memory
// full of old data a reset store still reads and fills as a new one.
TEST_F(StoreTest, AResetStoreOverOldDataReadsAsNew) {
  const uint64_t dirty = 4 << 20;
  std::memset(arenaAllocate(&arena, dirty), 0xAB, dirty);
  arenaRewind(&arena);
  for (int i = 0; i < 3000; ++i) intern(idsFor(i));
  for (int i = 0; i < 200; ++i) activationStoreAddEnded(&store, &arena, i, i, 7);
  activationStoreReset(&store);
  arenaRewind(&arena);
  EXPECT_EQ(store.blockCount, 0u);
  EXPECT_EQ(store.ended, 0u);
  EXPECT_EQ(store.pairCount, 0u);
  EXPECT_EQ(intern(idsFor(2999)), 0u);
  EXPECT_EQ(intern(idsFor(5)), 1u);
  activationStoreAddEnded(&store, &arena, 10, 20, 1);
  EXPECT_EQ(records(), (std::vector<Ended>{{10, 20, 1}}));
  EXPECT_EQ(text(activationStorePairAt(&store, 0)->traceId, kTraceIdLength), idsFor(2999).trace);
}

}  // namespace
