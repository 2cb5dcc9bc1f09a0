/*
 * Checks the state that decides which heap samples are new in each collection, along with its
 * scratch buffer, the byte count of a sample and the stack that walks the allocation tree. A
 * collection has a fixed order: begin moves to a new generation, each id in the profile is checked
 * or noted, and the sweep drops ids that this generation did not meet. Several tests make
 * allocations fail and check that existing data survives. FakeTree plays the tree for treeWalk and
 * records each visit, so that order and parent ids can be compared afterwards.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "heap/heap_state_core.h"
#include "util/mem.h"

namespace spanprof {
namespace {

class HeapState : public ::testing::Test {
 protected:
  // Init allocates, so it belongs in SetUp, where a failed ASSERT keeps the test body from running
  // on a state that is not ready.
  void SetUp() override { ASSERT_TRUE(heapStateInit(&s)); }
  void TearDown() override {
    memClearFailures();
    heapStateRelease(&s);
  }

  // One collection over a profile holding `ids`: the ids handed out.
  std::vector<uint64_t> collect(const std::vector<uint64_t>& ids) {
    // The order matters: ids noted after this call carry the new generation, and the sweep then
    // removes those left with an older one.
    heapStateBeginCollection(&s);
    std::vector<uint64_t> out;
    for (uint64_t id : ids) {
      if (heapStateNoteSample(&s, id)) out.push_back(id);
    }
    heapStateSweep(&s);
    return out;
  }

  // hashLookup gives the capacity for an absent key, so any other result means the id is recorded.
  bool known(uint64_t id) const { return hashLookup(s.sampleGenerations, id) != s.sampleGenerations->capacity; }

  HeapProfilingState s;
};

// Half-open: range(1, 11) holds the ten ids 1 to 10.
std::vector<uint64_t> range(uint64_t from, uint64_t to) {
  std::vector<uint64_t> v;
  for (uint64_t i = from; i < to; ++i) v.push_back(i);
  return v;
}

TEST(HeapStateInit, ReadyWithEmptyMapAndRoomFor128) {
  HeapProfilingState s;
  ASSERT_TRUE(heapStateInit(&s));
  EXPECT_TRUE(s.ready);
  EXPECT_FALSE(s.started);
  EXPECT_EQ(s.generation, 0u);
  ASSERT_NE(s.sampleGenerations, nullptr);
  // The map has a header but no slots until the first sample is noted, whereas the walk stack gets
  // its storage at once.
  EXPECT_EQ(s.sampleGenerations->capacity, 0u);
  EXPECT_EQ(s.walk.capacity, kTreeWalkInitialCapacity);
  EXPECT_EQ(s.walk.count, 0u);
  heapStateRelease(&s);
  EXPECT_EQ(s.sampleGenerations, nullptr);
  EXPECT_EQ(s.walk.items, nullptr);
}

// Either allocation failing leaves a state that is not ready and holds
// nothing (the sanitizer run checks that the other one was freed).
TEST(HeapStateInit, AllocationFailureLeavesNothingReady) {
  // Init makes two allocations; skip 0 fails the first, and skip 1 fails the second after the
  // first has succeeded.
  for (int64_t skip : {0, 1}) {
    HeapProfilingState s;
    memInjectFailures(skip, 1);
    EXPECT_FALSE(heapStateInit(&s)) << "skip " << skip;
    memClearFailures();
    EXPECT_FALSE(s.ready);
    EXPECT_EQ(s.sampleGenerations, nullptr);
    EXPECT_EQ(s.walk.items, nullptr);
    EXPECT_EQ(s.walk.capacity, 0u);
    heapStateRelease(&s);  // harmless on a state that holds nothing
  }
}

TEST_F(HeapState, SamplesAreHandedOutOnceAndDroppedIdsLeaveTheMap) {
  EXPECT_EQ(collect(range(1, 11)), range(1, 11));
  EXPECT_EQ(s.generation, 1u);
  EXPECT_TRUE(collect(range(1, 11)).empty());
  // 1..4 dropped by the host, 11..14 new.
  EXPECT_EQ(collect(range(5, 15)), range(11, 15));
  // Ids 5 to 14 remain: the six that were seen again and the four new ones.
  EXPECT_EQ(s.sampleGenerations->size, 10u);
  for (uint64_t id = 1; id < 5; ++id) EXPECT_FALSE(known(id)) << id;
  for (uint64_t id = 5; id < 15; ++id) EXPECT_TRUE(known(id)) << id;
  // An empty profile forgets everything.
  EXPECT_TRUE(collect({}).empty());
  EXPECT_EQ(s.sampleGenerations->size, 0u);
}

// The second profile drops 0 to 2499 and adds 5000 to 9999, so only the added half is handed out
// and 7500 ids stay recorded.
TEST_F(HeapState, ManySamplesSurviveGrowthAndSweeps) {
  EXPECT_EQ(collect(range(0, 5000)).size(), 5000u);
  EXPECT_EQ(collect(range(2500, 10000)), range(5000, 10000));
  EXPECT_EQ(s.sampleGenerations->size, 7500u);
  EXPECT_TRUE(collect(range(2500, 10000)).empty());
}

TEST_F(HeapState, NewSampleThatCannotBeRecordedIsHandedOutAgain) {
  collect({1, 2, 3});  // capacity 4, upper bound 3: the next insert must grow
  ASSERT_EQ(s.sampleGenerations->capacity, 4u);
  heapStateBeginCollection(&s);
  // With -1 instead of 1 the failures last until memClearFailures, since more than one call in
  // this collection has to run without memory.
  memInjectFailures(0, -1);
  // The map is at its bound, where a plain hashInsert would try to resize even for a present key.
  // The id must still be recognised and marked, or the sweep below would drop it.
  EXPECT_FALSE(heapStateNoteSample(&s, 1));  // present: not handed out again
  EXPECT_TRUE(heapStateNoteSample(&s, 4));   // new, but not recorded
  EXPECT_FALSE(heapStateNoteSample(&s, 2));
  memClearFailures();
  heapStateSweep(&s);
  EXPECT_TRUE(known(1));
  EXPECT_TRUE(known(2));
  // Id 3 was known but not noted in this collection, so the sweep removes it; 4 is missing because
  // its insert failed.
  EXPECT_FALSE(known(3));
  EXPECT_FALSE(known(4));
  EXPECT_EQ(collect({1, 2, 4}), std::vector<uint64_t>({4}));
  EXPECT_TRUE(collect({1, 2, 4}).empty());
}

// Seen samples are noted by the check itself; a new one that is left
// unnoted (its node was missing from the output) is new again next time,
// and the sweep does not disturb the seen ones.
TEST_F(HeapState, SeenSamplesStayNotedAndUnnotedOnesAreNewNextTime) {
  EXPECT_EQ(collect({1, 2}), std::vector<uint64_t>({1, 2}));
  heapStateBeginCollection(&s);
  EXPECT_TRUE(heapStateSampleSeen(&s, 1));
  EXPECT_TRUE(heapStateSampleSeen(&s, 2));
  // A check that answers false records nothing, which is why 3 comes back as new in the next
  // collection while 4, noted two lines further on, does not.
  EXPECT_FALSE(heapStateSampleSeen(&s, 3));  // left unnoted
  EXPECT_FALSE(heapStateSampleSeen(&s, 4));
  EXPECT_TRUE(heapStateNoteSample(&s, 4));
  heapStateSweep(&s);
  for (uint64_t id : {1u, 2u, 4u}) EXPECT_TRUE(known(id)) << id;
  EXPECT_FALSE(known(3));
  EXPECT_EQ(collect({1, 2, 3, 4}), std::vector<uint64_t>({3}));
  EXPECT_TRUE(collect({1, 2, 3, 4}).empty());
}

// Forgetting empties the map without a sweep, so ids already handed out are handed out again.
TEST_F(HeapState, ForgottenSamplesAreNewAgain) {
  collect(range(1, 100));
  heapStateForgetSamples(&s);
  EXPECT_EQ(s.sampleGenerations->size, 0u);
  EXPECT_EQ(collect(range(1, 50)), range(1, 50));
}

TEST_F(HeapState, ScratchGrowsIsReusedAndSurvivesAFailedGrowth) {
  void* p = heapStateReserveScratch(&s, 64);
  ASSERT_NE(p, nullptr);
  // Marks the last byte of the buffer, so the checks below can tell that a failed and a successful
  // growth both keep the contents.
  static_cast<char*>(p)[63] = 7;
  EXPECT_EQ(heapStateReserveScratch(&s, 16), p);  // never shrinks
  memInjectFailures(0, 1);
  // The old buffer has to stay valid and owned by the state when growth fails; only the returned
  // pointer is null.
  EXPECT_EQ(heapStateReserveScratch(&s, 1 << 20), nullptr);
  EXPECT_EQ(s.scratch, p);
  EXPECT_EQ(s.scratchBytes, 64u);
  EXPECT_EQ(static_cast<char*>(s.scratch)[63], 7);
  void* q = heapStateReserveScratch(&s, 1 << 20);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(static_cast<char*>(q)[63], 7);
  // The recorded size is exactly what was asked for, 1048576 bytes, with no rounding up.
  EXPECT_EQ(s.scratchBytes, size_t{1} << 20);
}

// The products stay below 2^53, where a double holds whole numbers exactly, so comparing with ==
// is sound. 65536 * 65536 is 2^32, which would wrap to 0 in 32 bits, and 2^21 * (2^32 - 1) is 2^53
// - 2^21.
TEST(HeapSampleBytes, ExactProductBeyond32Bits) {
  struct Case {
    size_t size;
    uint32_t count;
    double bytes;
  } cases[] = {
      {1032, 1, 1032.0},
      {0, 7, 0.0},
      {1u << 16, 1u << 16, 4294967296.0},
      {32, 268435507u, 8589936224.0},
      {(size_t{1} << 20) + 16, 8193, 8591114256.0},
      {size_t{1} << 21, UINT32_MAX, 9007199252643840.0},
      {(size_t{1} << 53) - 1, 1, 9007199254740991.0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(heapSampleBytes(c.size, c.count), c.bytes) << c.size << " x " << c.count;
  }
}

class TreeWalkStackTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(treeWalkInit(&st, kTreeWalkInitialCapacity)); }
  void TearDown() override {
    memClearFailures();
    treeWalkFree(&st);
  }
  TreeWalkStack st;
};

TEST_F(TreeWalkStackTest, GrowsByHalfAndKeepsEntries) {
  std::vector<uint32_t> capacities;
  // Only the addresses matter: each element gives the stack a distinct node pointer.
  static int anchor[1000];
  for (uint32_t i = 0; i < 1000; ++i) {
    ASSERT_TRUE(treeWalkPush(&st, &anchor[i], i));
    if (capacities.empty() || capacities.back() != st.capacity) capacities.push_back(st.capacity);
  }
  // A full stack grows to one and a half times the entries it needs, cut to an integer: at 128 it
  // needs 129, and 129 + 64 = 193; at 193 it needs 194, and 194 + 97 = 291.
  EXPECT_EQ(capacities, std::vector<uint32_t>({128, 193, 291, 438, 658, 988, 1483}));
  TreeWalkEntry e;
  for (uint32_t i = 1000; i-- > 0;) {
    ASSERT_TRUE(treeWalkPop(&st, &e));
    EXPECT_EQ(e.node, &anchor[i]);
    EXPECT_EQ(e.parentId, i);
  }
  EXPECT_FALSE(treeWalkPop(&st, &e));
  EXPECT_EQ(st.capacity, 1483u);  // never shrinks
}

// A refused push must leave the 128 entries as they were, so the top is still 127. After one pop
// and push the stack is full again, and the next push grows it.
TEST_F(TreeWalkStackTest, FullStackThatCannotGrowRefusesAndStaysIntact) {
  static int anchor[129];
  for (uint32_t i = 0; i < 128; ++i) ASSERT_TRUE(treeWalkPush(&st, &anchor[i], i));
  memInjectFailures(0, 1);
  EXPECT_FALSE(treeWalkPush(&st, &anchor[128], 128));
  EXPECT_EQ(st.count, 128u);
  EXPECT_EQ(st.capacity, 128u);
  TreeWalkEntry e;
  ASSERT_TRUE(treeWalkPop(&st, &e));
  EXPECT_EQ(e.node, &anchor[127]);
  ASSERT_TRUE(treeWalkPush(&st, &anchor[127], 127));
  EXPECT_TRUE(treeWalkPush(&st, &anchor[128], 128));  // failure was one-off
  EXPECT_EQ(st.capacity, 193u);
}

// A stand-in for the host's allocation tree.
struct FakeNode {
  uint32_t id;
  std::vector<uint32_t> children;  // indices into the tree
};

struct FakeTree {
  std::vector<FakeNode> nodes;     // nodes[0] is the root
  std::vector<uint32_t> visits;    // per node
  std::vector<uint32_t> parentOf;  // parent id seen at the visit
  std::vector<uint32_t> order;

  // The first node becomes the root and its parent argument is ignored. Adding may move the nodes
  // in memory, so a tree has to be complete before walk puts pointers to them on the stack.
  uint32_t add(uint32_t parent) {
    uint32_t index = static_cast<uint32_t>(nodes.size());
    nodes.push_back(FakeNode{1000 + index, {}});
    if (index != 0) nodes[parent].children.push_back(index);
    return index;
  }
  const FakeNode* at(const void* n) const { return static_cast<const FakeNode*>(n); }
  // Recovers the index by pointer distance, so n must point into nodes.
  uint32_t index(const void* n) const { return static_cast<uint32_t>(at(n) - nodes.data()); }

  uint32_t id(const void* n) const { return at(n)->id; }
  size_t childCount(const void* n) const { return at(n)->children.size(); }
  const void* child(const void* n, size_t i) const { return &nodes[at(n)->children[i]]; }
  void visit(const void* n, uint32_t parentId) {
    uint32_t i = index(n);
    ++visits[i];
    parentOf[i] = parentId;
    order.push_back(i);
  }

  // Resets the records first, so one tree can be walked more than once. No node has id 0, since
  // ids start at 1000, and a parentOf of 0 therefore marks a node that was not visited.
  uint32_t walk(TreeWalkStack* st) {
    visits.assign(nodes.size(), 0);
    parentOf.assign(nodes.size(), 0);
    order.clear();
    return treeWalk(st, &nodes[0], *this);
  }
  // Searches the child lists for the expected answer, independently of what the walk recorded. The
  // root has no parent and gives 0.
  uint32_t parentIdOf(uint32_t i) const {
    for (const FakeNode& n : nodes) {
      for (uint32_t c : n.children) {
        if (c == i) return n.id;
      }
    }
    return 0;
  }
};

// Every level holds a leaf, the next level and another leaf, so the leaves
// pushed first pile up: `depth` pending entries at the bottom.
FakeTree comb(int depth) {
  FakeTree t;
  uint32_t level = t.add(0);
  for (int d = 0; d < depth; ++d) {
    t.add(level);
    uint32_t next = t.add(level);
    t.add(level);
    level = next;
  }
  return t;
}

TEST_F(TreeWalkStackTest, WalksDeepAndWideTreesWholeDepthFirst) {
  FakeTree wide;
  wide.add(0);
  for (int i = 0; i < 1000; ++i) wide.add(0);
  FakeTree deep = comb(1000);
  for (FakeTree* t : {&wide, &deep}) {
    EXPECT_EQ(t->walk(&st), 0u);
    EXPECT_EQ(t->visits[0], 0u);  // the root gets no entry
    for (uint32_t i = 1; i < t->nodes.size(); ++i) {
      ASSERT_EQ(t->visits[i], 1u) << i;
      EXPECT_EQ(t->parentOf[i], t->parentIdOf(i)) << i;
    }
  }
  // The comb alone leaves about one waiting leaf per level, 1000 in all, far more than the initial
  // 128.
  EXPECT_GT(st.capacity, 1000u);
  // The last child pushed is visited first.
  EXPECT_EQ(wide.order.front(), 1000u);
  EXPECT_EQ(wide.order.back(), 1u);
}

// When children do not fit on the stack, the walk skips them and carries on, and its result is
// above 0. What it does visit must still be visited once, after its parent and with the right
// parent id.
TEST_F(TreeWalkStackTest, WalkWithAStackThatCannotGrowKeepsParentsOfEveryVisit) {
  FakeTree t = comb(1000);
  memInjectFailures(0, -1);
  uint32_t cut = t.walk(&st);
  memClearFailures();
  EXPECT_GT(cut, 0u);
  EXPECT_EQ(st.capacity, kTreeWalkInitialCapacity);
  std::vector<bool> visited(t.nodes.size(), false);
  uint32_t count = 0;
  for (uint32_t i : t.order) {
    ASSERT_EQ(t.visits[i], 1u) << i;
    uint32_t parentId = t.parentIdOf(i);
    EXPECT_EQ(t.parentOf[i], parentId);
    // The parent is the root or was visited before its child.
    uint32_t parent = parentId - 1000;
    EXPECT_TRUE(parent == 0 || visited[parent]) << i;
    visited[i] = true;
    ++count;
  }
  // More visits than the stack has entries shows that the walk went on after the first refused
  // push; fewer than the 3000 nodes below the root shows that some were left out.
  EXPECT_GT(count, kTreeWalkInitialCapacity);
  EXPECT_LT(count, t.nodes.size() - 1);
}

}  // namespace
}  // namespace spanprof
