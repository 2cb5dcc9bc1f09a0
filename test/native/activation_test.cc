// Activation stacks, time buckets and bucket pages.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "activation.h"
#include "util/arena.h"
#include "util/mem.h"

using namespace spanprof;

namespace {

Activation activationAt(int64_t startNs, int64_t endNs) {
  Activation a{};
  a.startNs = startNs;
  a.endNs = endNs;
  return a;
}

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
  ActivationStack stack = emptyActivationStack();
  std::vector<int32_t> capacities;
  for (int i = 0; i < 19; ++i) {
    Activation* a = pushActivation(&stack, &arena);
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
  for (int i = 18; i >= 0; --i) EXPECT_EQ(popActivation(&stack)->startNs, i);
  EXPECT_EQ(popActivation(&stack), nullptr);
  EXPECT_NE(stack.arenaArray, nullptr);  // never goes back to the inline pair
}

TEST_F(StackTest, PopReadsTheInlinePairWhileNoArrayIsInUse) {
  init(1 << 20);
  ActivationStack stack = emptyActivationStack();
  pushActivation(&stack, &arena)->startNs = 1;
  pushActivation(&stack, &arena)->startNs = 2;
  EXPECT_EQ(popActivation(&stack), &stack.inlinePair[1]);
  EXPECT_EQ(popActivation(&stack), &stack.inlinePair[0]);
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
  } cases[] = {{"move out of the inline pair", 2, 2}, {"growth 8 -> 12", 8, 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Arena local{};
    // A chunk holds one array of 8 but not two, and no array of 12: past
    // the array of 8 a second chunk from the C heap is needed.
    arenaInit(&local, sizeof(Activation) * 12 + 16);
    if (c.before == 2) {
      ASSERT_NE(arenaAllocate(&local, sizeof(Activation) * 8), nullptr);
    }
    ActivationStack stack = emptyActivationStack();
    for (int i = 0; i < c.before; ++i) pushActivation(&stack, &local)->startNs = i;
    const ActivationStack saved = stack;

    memInjectFailures(0, -1);
    EXPECT_EQ(pushActivation(&stack, &local), nullptr);
    memClearFailures();
    EXPECT_EQ(stack.count, saved.count);
    EXPECT_EQ(stack.capacity, saved.capacity);
    EXPECT_EQ(stack.arenaArray, saved.arenaArray);
    EXPECT_EQ(stack.capacity, c.capacity);

    ASSERT_NE(pushActivation(&stack, &local), nullptr);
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
  init(sizeof(Activation) * 39);  // an array of 27 fits, one of 40 doesn't
  ActivationStack stack = emptyActivationStack();
  while (pushActivation(&stack, &arena) != nullptr) {
  }
  EXPECT_EQ(stack.count, 27);
  EXPECT_EQ(stack.capacity, 27);
  size_t chunks = 0;
  for (ArenaChunk* c = arena.first; c != nullptr; c = c->next) ++chunks;
  const uint64_t requests = memRequestCount();
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(pushActivation(&stack, &arena), nullptr);
  EXPECT_EQ(memRequestCount(), requests);
  size_t after = 0;
  for (ArenaChunk* c = arena.first; c != nullptr; c = c->next) ++after;
  EXPECT_EQ(after, chunks);
  EXPECT_EQ(stack.count, 27);
  EXPECT_NE(popActivation(&stack), nullptr);
}

using BucketTest = ArenaFixture;

TEST_F(BucketTest, The65thAnd129thActivationOfASlotOpenOverflowBuckets) {
  init(16 << 20);
  auto* page = static_cast<BucketPage*>(arenaAllocate(&arena, sizeof(BucketPage)));
  TimeBucket* bucket = bucketForSlot(page, &arena, 7);
  for (int i = 0; i < 129; ++i) {
    Activation a = activationAt(i, i);
    fileActivation(&arena, bucket, &a);
    if (i == 63) {
      EXPECT_EQ(bucket->next, nullptr);
    }
    if (i == 64) {
      ASSERT_NE(bucket->next, nullptr);
    }
    if (i == 127) {
      EXPECT_EQ(bucket->next->next, nullptr);
    }
  }
  ASSERT_NE(bucket->next->next, nullptr);
  EXPECT_EQ(bucket->count, 64);
  EXPECT_EQ(bucket->next->count, 64);
  EXPECT_EQ(bucket->next->next->count, 1);
  EXPECT_EQ(bucket->next->next->next, nullptr);
  // Filing order along the chain.
  int64_t expect = 0;
  for (TimeBucket* b = bucket; b != nullptr; b = b->next) {
    for (int64_t i = 0; i < b->count; ++i) EXPECT_EQ(b->activations[i].startNs, expect++);
  }
  // Neighbouring slots are untouched.
  EXPECT_EQ(page->buckets[6].count, 0);
  EXPECT_EQ(page->buckets[8].count, 0);
}

TEST_F(BucketTest, ALongChainIsFilledAtItsEndInOrder) {
  init(16 << 20);
  auto* page = static_cast<BucketPage*>(arenaAllocate(&arena, sizeof(BucketPage)));
  TimeBucket* bucket = &page->buckets[3];
  const int n = 64 * 40 + 5;
  for (int i = 0; i < n; ++i) {
    Activation a = activationAt(i, i);
    fileActivation(&arena, bucket, &a);
  }
  int64_t expect = 0;
  int buckets = 0;
  TimeBucket* last = nullptr;
  for (TimeBucket* b = bucket; b != nullptr; b = b->next, ++buckets) {
    for (int64_t i = 0; i < b->count; ++i) EXPECT_EQ(b->activations[i].startNs, expect++);
    last = b;
  }
  EXPECT_EQ(expect, n);
  EXPECT_EQ(buckets, 41);
  EXPECT_EQ(last->count, 5);
  EXPECT_EQ(bucket->tail, last);
}

TEST_F(BucketTest, MissingOverflowBucketDropsOnlyThatFiling) {
  init(sizeof(BucketPage) + 64);
  auto* page = static_cast<BucketPage*>(arenaAllocate(&arena, sizeof(BucketPage)));
  TimeBucket* bucket = &page->buckets[0];
  Activation a = activationAt(1, 2);
  for (int i = 0; i < 64; ++i) fileActivation(&arena, bucket, &a);
  memInjectFailures(0, -1);
  fileActivation(&arena, bucket, &a);
  memClearFailures();
  EXPECT_EQ(bucket->count, 64);
  EXPECT_EQ(bucket->next, nullptr);
}

TEST_F(BucketTest, SlotLookupsAddPagesInOrderWithoutGaps) {
  init(16 << 20);
  struct Case {
    int64_t slot;
    int page;
    int bucket;
    int pagesAfter;  // on a chain that had one page
  } cases[] = {
      {0, 0, 0, 1}, {383, 0, 383, 1}, {384, 1, 0, 2}, {400, 1, 16, 2}, {1000, 2, 232, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.slot);
    arenaRewind(&arena);
    auto* first = static_cast<BucketPage*>(arenaAllocate(&arena, sizeof(BucketPage)));
    TimeBucket* b = bucketForSlot(first, &arena, c.slot);
    std::vector<BucketPage*> pages;
    for (BucketPage* p = first; p != nullptr; p = p->nextPage) pages.push_back(p);
    ASSERT_EQ(static_cast<int>(pages.size()), c.pagesAfter);
    EXPECT_EQ(b, &pages[c.page]->buckets[c.bucket]);
    // A second lookup finds the same bucket and adds nothing.
    EXPECT_EQ(bucketForSlot(first, &arena, c.slot), b);
    EXPECT_EQ(pages.back()->nextPage, nullptr);
  }
}

TEST_F(BucketTest, NegativeSlotAndMissingPageGiveNone) {
  init(sizeof(BucketPage) + 64);
  auto* first = static_cast<BucketPage*>(arenaAllocate(&arena, sizeof(BucketPage)));
  EXPECT_EQ(bucketForSlot(first, &arena, -1), nullptr);
  EXPECT_EQ(first->nextPage, nullptr);
  memInjectFailures(0, -1);
  EXPECT_EQ(bucketForSlot(first, &arena, 400), nullptr);
  memClearFailures();
  EXPECT_EQ(first->nextPage, nullptr);
}

TEST(TimeSlot, HundredMillisecondStepsTruncatedTowardZero) {
  const int64_t m = 5000000000;
  struct Case {
    int64_t offsetNs;
    int64_t slot;
  } cases[] = {{0, 0},         {99999999, 0},   {100000000, 1}, {40020000000, 400},
               {-99999999, 0}, {-100000000, -1}, {-150000000, -1}};
  for (const Case& c : cases) EXPECT_EQ(timeSlot(m + c.offsetNs, m), c.slot) << c.offsetNs;
}

using FilingTest = ArenaFixture;

TEST_F(FilingTest, EndedActivationGoesIntoEverySlotItTouches) {
  init(16 << 20);
  const int64_t m = 1000000000;
  struct Case {
    int64_t startMs, endMs;
    std::vector<int64_t> slots;
  } cases[] = {
      {50, 250, {0, 1, 2}},
      {10, 90, {0}},
      {100, 100, {1}},
      {40020, 40050, {400}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.startMs);
    arenaRewind(&arena);
    auto* first = static_cast<BucketPage*>(arenaAllocate(&arena, sizeof(BucketPage)));
    Activation a = activationAt(m + c.startMs * 1000000, m + c.endMs * 1000000);
    FilingCursor cursor{};
    fileEndedActivation(&first, &cursor, &arena, m, &a);
    std::vector<int64_t> filed;
    int64_t slot = 0;
    for (BucketPage* p = first; p != nullptr; p = p->nextPage) {
      for (int i = 0; i < kPageSlots; ++i, ++slot) {
        if (p->buckets[i].count > 0) {
          EXPECT_EQ(p->buckets[i].count, 1);
          filed.push_back(slot);
        }
      }
    }
    EXPECT_EQ(filed, c.slots);
  }
}

}  // namespace

// Pages and overflow buckets are not zero-filled whole: only their counts and
// links are cleared.  Over memory full of old activations they still read as
// empty and fill as new ones.
TEST_F(BucketTest, PagesAndBucketsTakenOverOldDataReadAsEmpty) {
  init(16 << 20);
  const uint64_t dirty = sizeof(BucketPage) + 4 * sizeof(TimeBucket);
  std::memset(arenaAllocate(&arena, dirty), 0xAB, dirty);
  arenaRewind(&arena);

  BucketPage* page = newBucketPage(&arena);
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->nextPage, nullptr);
  for (const TimeBucket& b : page->buckets) {
    ASSERT_EQ(b.count, 0);
    ASSERT_EQ(b.next, nullptr);
    ASSERT_EQ(b.tail, nullptr);
  }
  EXPECT_EQ(findCoveringActivation(page, 0, 50), nullptr);

  TimeBucket* overflow = newTimeBucket(&arena);
  ASSERT_NE(overflow, nullptr);
  EXPECT_EQ(overflow->count, 0);
  EXPECT_EQ(overflow->next, nullptr);

  // 65 filings into slot 0 go through an overflow bucket taken over old data.
  for (int i = 0; i < 65; ++i) {
    Activation a = activationAt(i, i + 10);
    fileActivation(&arena, &page->buckets[0], &a);
  }
  ASSERT_NE(page->buckets[0].next, nullptr);
  EXPECT_EQ(page->buckets[0].next->count, 1);
  EXPECT_EQ(page->buckets[0].next->next, nullptr);
  const Activation* covering = findCoveringActivation(page, 0, 64);
  ASSERT_NE(covering, nullptr);
  EXPECT_EQ(covering->startNs, 64);
}
