// One thread's state of the sampling heap profiler, and the host-free parts
// of a collection: which sample ids were handed out before (the generation
// map and its sweep) and the explicit stack that walks the allocation tree.
#ifndef SPANPROF_HEAP_HEAP_STATE_CORE_H
#define SPANPROF_HEAP_HEAP_STATE_CORE_H

#include <cstddef>
#include <cstdint>

#include "util/growable_array.h"
#include "util/hash_table.h"

namespace spanprof {

// Sample id of the host's allocation profile -> generation that last saw it.
using SampleGenerationMap = OpenHashTable<uint64_t, uint64_t, HashU64>;

constexpr uint32_t kTreeWalkInitialCapacity = 128;

// A node of the host's allocation tree, still to be visited, with the node
// id of its parent.
struct TreeWalkEntry {
  const void* node;
  uint32_t parentId;
};

// The explicit stack of the walk (util/growable_array.h: grows by half when
// full, never shrinks).
using TreeWalkStack = GrowableArray<TreeWalkEntry>;

struct HeapProfilingState {
  // Both the map and the stack were allocated when the thread's state was
  // made (at library load for the main thread).  Without them the functions
  // act as if the isolate had no heap profiler.
  bool ready;
  // A sampling session of ours is running (set from the host's answer to
  // the start, cleared by stop).
  bool started;
  // Collections that obtained a profile; the first one works with 1.
  uint64_t generation;
  // Sample id -> generation of the collection that last saw it.
  SampleGenerationMap* sampleGenerations;
  TreeWalkStack walk;
  // Room for the output handles of one collection's new samples; reused,
  // grows, never shrinks.
  void* scratch;
  size_t scratchBytes;
};

// Prepares a state; it is left not ready (and holding nothing) when memory
// runs out.
bool heapStateInit(HeapProfilingState* s);
void heapStateRelease(HeapProfilingState* s);

// Starts a collection of a profile: the new generation.
uint64_t heapStateBeginCollection(HeapProfilingState* s);
// Notes that the profile being collected holds `sampleId`.  True when no
// earlier collection handed the sample out, i.e. it belongs in this result.
// When the map cannot grow the id stays unrecorded, so a new sample is
// handed out again next time rather than never.
bool heapStateNoteSample(HeapProfilingState* s, uint64_t sampleId);
// True when an earlier collection handed the sample out; the current one
// then notes it too.  A sample that is not seen and whose node is missing
// from the tree being output is left alone (not noted): the host can add
// nodes to its tree while it builds a profile (what it allocates meanwhile
// is sampled too), so a sample may name a node that the profile's tree
// doesn't hold, and the next collection, whose tree holds it, hands it out.
bool heapStateSampleSeen(HeapProfilingState* s, uint64_t sampleId);
// Forgets every id the current collection did not note: samples the host
// has dropped since the last collection.
void heapStateSweep(HeapProfilingState* s);
// Forgets every id (a new sampling session numbers its samples afresh).
void heapStateForgetSamples(HeapProfilingState* s);

// At least `bytes` of scratch, or null when it cannot grow (the old scratch
// is kept).
void* heapStateReserveScratch(HeapProfilingState* s, size_t bytes);

// "size" of a sample: allocation size times count, exact while the product
// stays below 2^53 (both factors convert exactly and the product is rounded
// once).
inline double heapSampleBytes(size_t size, uint32_t count) {
  return static_cast<double>(size) * static_cast<double>(count);
}

bool treeWalkInit(TreeWalkStack* s, uint32_t capacity);
void treeWalkFree(TreeWalkStack* s);
// False, with the stack unchanged, when it is full and cannot grow.
bool treeWalkPush(TreeWalkStack* s, const void* node, uint32_t parentId);
inline bool treeWalkPop(TreeWalkStack* s, TreeWalkEntry* out) {
  if (s->count == 0) return false;
  *out = s->items[--s->count];
  return true;
}

// Depth-first walk of every node below `root` (the root gets no visit);
// children are pushed in the tree's order, so the last child is visited
// first.  `Tree` provides
//   uint32_t id(const void* node);
//   size_t childCount(const void* node);
//   const void* child(const void* node, size_t i);
//   void visit(const void* node, uint32_t parentId);
// A child that finds the stack full and unable to grow is visited at once,
// without its descendants, so every visited node's parent is the root or a
// visited node.  Returns the number of nodes whose descendants were left
// out that way (0 for a complete walk).
template <typename Tree>
uint32_t treeWalk(TreeWalkStack* s, const void* root, Tree& tree) {
  uint32_t cut = 0;
  s->count = 0;
  const auto pushChildren = [&](const void* parent) {
    const uint32_t parentId = tree.id(parent);
    const size_t n = tree.childCount(parent);
    for (size_t i = 0; i < n; ++i) {
      const void* child = tree.child(parent, i);
      if (treeWalkPush(s, child, parentId)) continue;
      tree.visit(child, parentId);
      if (tree.childCount(child) != 0) ++cut;
    }
  };
  pushChildren(root);
  TreeWalkEntry e;
  while (treeWalkPop(s, &e)) {
    tree.visit(e.node, e.parentId);
    pushChildren(e.node);
  }
  return cut;
}

}  // namespace spanprof

#endif
