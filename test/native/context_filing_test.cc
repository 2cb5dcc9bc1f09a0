// Context entry and exit over the registry: which profilers record, how
// ended activations are filed into 100 ms slots, LIFO exits, and what is
// lost when memory runs out.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "activation.h"
#include "context_core.h"
#include "identifiers.h"
#include "registry.h"
#include "tables.h"
#include "util/mem.h"

namespace spanprof {
namespace {

// The registry of the thread under test.
ProfilerRegistry gRegistry = {};

constexpr int64_t kMs = 1000000;
constexpr int64_t kStart = 5000000000000;  // a profiler's monotonicStartNs
constexpr uint32_t kKey = 0x1234567u;

// The clock the calls read, and how often they read it.
int64_t gClockNs = 0;
int gClockReads = 0;
int64_t testClock() {
  ++gClockReads;
  return gClockNs;
}

void enter(uint32_t key, const char* trace, const char* span, int64_t at) {
  gClockNs = at;
  recordContextEntry(&gRegistry, key, trace, span, testClock);
}

void leave(uint32_t key, int64_t at) {
  gClockNs = at;
  recordContextExit(&gRegistry, key, testClock);
}

const char kTrace[] = "0123456789abcdef0123456789abcdef";
const char kSpan[] = "0123456789abcdef";

// 32 trace and 16 span characters that differ by `n`.
struct Ids {
  char trace[kTraceIdLength + 1];
  char span[kSpanIdLength + 1];
};
Ids idsFor(int n) {
  Ids ids;
  std::snprintf(ids.trace, sizeof ids.trace, "%032d", n + 1);
  std::snprintf(ids.span, sizeof ids.span, "%016d", n + 1);
  return ids;
}

class ContextFiling : public ::testing::Test {
 protected:
  void SetUp() override { registryRelease(&gRegistry); }
  void TearDown() override {
    memClearFailures();
    registryRelease(&gRegistry);
  }

  // A running profiler whose profile holds its first bucket page already,
  // as after its first filing.
  static Profiler* runningProfiler(const char* name) {
    Profiler* p = idleRunningProfiler(name);
    p->firstBucketPage = newBucketPage(&p->arena);
    EXPECT_NE(p->firstBucketPage, nullptr);
    return p;
  }
  // Running, and nothing recorded yet: no arena chunk, no page.
  static Profiler* idleRunningProfiler(const char* name) {
    Profiler* p = createProfilerRecord(&gRegistry, name, std::strlen(name));
    EXPECT_NE(p, nullptr);
    setProfilerRunning(&gRegistry, p, true);
    p->monotonicStartNs = kStart;
    return p;
  }

  // Activations filed into `slot` of the profiler, in filing order.
  static std::vector<Activation> filed(const Profiler* p, int64_t slot) {
    std::vector<Activation> out;
    const BucketPage* page = p->firstBucketPage;
    for (int64_t k = slot / kPageSlots; k > 0 && page != nullptr; --k) page = page->nextPage;
    if (page == nullptr) return out;
    for (const TimeBucket* b = &page->buckets[slot % kPageSlots]; b != nullptr; b = b->next) {
      for (int64_t i = 0; i < b->count; ++i) out.push_back(b->activations[i]);
    }
    return out;
  }

  static const ActivationStack* stackOf(const Profiler* p, uint32_t key) { return openActivations(p, key); }

  // Fills the arena's current chunk so that the next arena block needs a
  // new chunk from the C heap.
  static void exhaustArena(Profiler* p) { p->arena.current->used = p->arena.current->capacity; }
};

std::string traceOf(const Activation& a) { return std::string(a.traceId, kTraceIdLength); }
std::string spanOf(const Activation& a) { return std::string(a.spanId, kSpanIdLength); }

TEST_F(ContextFiling, ActivationOverThreeSlotsIsFiledIntoEach) {
  Profiler* p = runningProfiler("p");
  enter(kKey, kTrace, kSpan, kStart + 50 * kMs);
  leave(kKey, kStart + 250 * kMs);
  for (int64_t slot : {0, 1, 2}) {
    std::vector<Activation> got = filed(p, slot);
    ASSERT_EQ(got.size(), 1u) << "slot " << slot;
    EXPECT_EQ(traceOf(got[0]), kTrace);
    EXPECT_EQ(spanOf(got[0]), kSpan);
    EXPECT_EQ(got[0].startNs, kStart + 50 * kMs);
    EXPECT_EQ(got[0].endNs, kStart + 250 * kMs);
  }
  EXPECT_TRUE(filed(p, 3).empty());
  // The emptied stack's entry is gone.
  EXPECT_EQ(stackOf(p, kKey), nullptr);
  EXPECT_EQ(openContextCount(p), 0u);
}

TEST_F(ContextFiling, ActivationWithinOneSlotIsFiledOnce) {
  Profiler* p = runningProfiler("p");
  enter(kKey, kTrace, kSpan, kStart + 110 * kMs);
  leave(kKey, kStart + 199 * kMs);
  EXPECT_TRUE(filed(p, 0).empty());
  EXPECT_EQ(filed(p, 1).size(), 1u);
  EXPECT_TRUE(filed(p, 2).empty());
}

TEST_F(ContextFiling, LateActivationGoesToBucket16OfAnAddedSecondPage) {
  Profiler* p = runningProfiler("p");
  ASSERT_EQ(p->firstBucketPage->nextPage, nullptr);
  enter(kKey, kTrace, kSpan, kStart + 40020 * kMs);
  leave(kKey, kStart + 40050 * kMs);
  BucketPage* second = p->firstBucketPage->nextPage;
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->nextPage, nullptr);
  EXPECT_EQ(second->buckets[16].count, 1);
  EXPECT_EQ(second->buckets[16].activations[0].startNs, kStart + 40020 * kMs);
  EXPECT_EQ(p->firstBucketPage->buckets[16].count, 0);
  EXPECT_TRUE(filed(p, 399).empty());
  EXPECT_TRUE(filed(p, 401).empty());
}

TEST_F(ContextFiling, NestedExitsEndTheLatestFirstFromTheInlinePair) {
  Profiler* p = runningProfiler("p");
  Ids outer = idsFor(1), inner = idsFor(2);
  enter(kKey, outer.trace, outer.span, kStart + 10 * kMs);
  enter(kKey, inner.trace, inner.span, kStart + 20 * kMs);
  ASSERT_EQ(stackOf(p, kKey)->arenaArray, nullptr);

  leave(kKey, kStart + 30 * kMs);
  std::vector<Activation> got = filed(p, 0);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(traceOf(got[0]), inner.trace);
  EXPECT_EQ(got[0].startNs, kStart + 20 * kMs);
  ASSERT_NE(stackOf(p, kKey), nullptr);
  EXPECT_EQ(stackOf(p, kKey)->count, 1);

  leave(kKey, kStart + 40 * kMs);
  got = filed(p, 0);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(traceOf(got[1]), outer.trace);
  EXPECT_EQ(got[1].startNs, kStart + 10 * kMs);
  EXPECT_EQ(got[1].endNs, kStart + 40 * kMs);
  EXPECT_EQ(stackOf(p, kKey), nullptr);

  // No stack left: a further exit files nothing.
  leave(kKey, kStart + 50 * kMs);
  EXPECT_EQ(filed(p, 0).size(), 2u);
}

TEST_F(ContextFiling, NestedExitsEndTheLatestFirstFromTheArenaArray) {
  Profiler* p = runningProfiler("p");
  constexpr int kDepth = 10;
  for (int n = 0; n < kDepth; ++n) {
    Ids ids = idsFor(n);
    enter(kKey, ids.trace, ids.span, kStart + (n + 1) * kMs);
  }
  const ActivationStack* stack = stackOf(p, kKey);
  ASSERT_NE(stack, nullptr);
  ASSERT_NE(stack->arenaArray, nullptr);
  EXPECT_EQ(stack->count, kDepth);
  EXPECT_EQ(stack->capacity, 12);
  for (int n = 0; n < kDepth; ++n) leave(kKey, kStart + 50 * kMs + n);
  std::vector<Activation> got = filed(p, 0);
  ASSERT_EQ(got.size(), static_cast<size_t>(kDepth));
  for (int i = 0; i < kDepth; ++i) {
    Ids want = idsFor(kDepth - 1 - i);
    EXPECT_EQ(traceOf(got[i]), want.trace) << "exit " << i;
    EXPECT_EQ(spanOf(got[i]), want.span) << "exit " << i;
    EXPECT_EQ(got[i].startNs, kStart + (kDepth - i) * kMs);
    EXPECT_EQ(got[i].endNs, kStart + 50 * kMs + i);
  }
  EXPECT_EQ(stackOf(p, kKey), nullptr);
}

TEST_F(ContextFiling, ContextsWithDifferentKeysKeepSeparateStacks) {
  Profiler* p = runningProfiler("p");
  Ids a = idsFor(1), b = idsFor(2);
  enter(1, a.trace, a.span, kStart + 1 * kMs);
  enter(2, b.trace, b.span, kStart + 2 * kMs);
  leave(1, kStart + 3 * kMs);
  std::vector<Activation> got = filed(p, 0);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(traceOf(got[0]), a.trace);
  EXPECT_EQ(stackOf(p, 1), nullptr);
  ASSERT_NE(stackOf(p, 2), nullptr);
  EXPECT_EQ(stackOf(p, 2)->count, 1);
}

TEST_F(ContextFiling, OnlyRunningProfilersArePushedAndPopped) {
  Profiler* idle = runningProfiler("idle");
  Profiler* busy = runningProfiler("busy");
  setProfilerRunning(&gRegistry, idle, false);
  enter(kKey, kTrace, kSpan, kStart + 1 * kMs);
  EXPECT_EQ(openContextCount(idle), 0u);
  ASSERT_NE(stackOf(busy, kKey), nullptr);

  // Stopped with an open activation: the exit leaves its stack alone.
  setProfilerRunning(&gRegistry, busy, false);
  leave(kKey, kStart + 2 * kMs);
  ASSERT_NE(stackOf(busy, kKey), nullptr);
  EXPECT_EQ(stackOf(busy, kKey)->count, 1);
  EXPECT_TRUE(filed(busy, 0).empty());
  EXPECT_TRUE(filed(idle, 0).empty());
}

// The list the context calls walk holds exactly the running profilers, in
// creation order, whatever order they are started and stopped in.
TEST_F(ContextFiling, RunningListFollowsStartsAndStopsInCreationOrder) {
  std::vector<Profiler*> all;
  for (const char* name : {"a", "b", "c", "d", "e"}) {
    all.push_back(createProfilerRecord(&gRegistry, name, std::strlen(name)));
    ASSERT_NE(all.back(), nullptr);
  }
  // Each step sets one profiler (by index) running or stopped.
  const std::vector<std::pair<int, bool>> steps = {
      {3, true}, {1, true}, {4, true}, {0, true}, {1, false}, {1, false}, {4, false},
      {2, true}, {4, true}, {0, false}, {3, false}, {2, false}, {4, false}, {1, true}};
  for (size_t k = 0; k < steps.size(); ++k) {
    setProfilerRunning(&gRegistry, all[steps[k].first], steps[k].second);
    std::vector<Profiler*> want;
    for (Profiler* p : all) {
      if (p->running) want.push_back(p);
    }
    std::vector<Profiler*> got;
    for (Profiler* p = gRegistry.running; p != nullptr && got.size() <= all.size(); p = p->nextRunning) got.push_back(p);
    EXPECT_EQ(got, want) << "after step " << k;
    EXPECT_EQ(anyProfilerRunning(&gRegistry), !want.empty()) << "after step " << k;
  }
}

TEST_F(ContextFiling, TwoRunningProfilersRecordTheSameActivation) {
  Profiler* a = runningProfiler("a");
  Profiler* b = runningProfiler("b");
  b->monotonicStartNs = kStart + 100 * kMs;  // started one slot later
  enter(kKey, kTrace, kSpan, kStart + 150 * kMs);
  leave(kKey, kStart + 160 * kMs);
  ASSERT_EQ(filed(a, 1).size(), 1u);
  ASSERT_EQ(filed(b, 0).size(), 1u);
  EXPECT_EQ(filed(a, 1)[0].startNs, filed(b, 0)[0].startNs);
  EXPECT_EQ(stackOf(a, kKey), nullptr);
  EXPECT_EQ(stackOf(b, kKey), nullptr);
}

TEST_F(ContextFiling, FilteringProfilersRecordOnlyAdmittedTraces) {
  Profiler* filtering = runningProfiler("filtering");
  Profiler* open = runningProfiler("open");
  filtering->onlyFilteredStacktraces = true;

  // Empty set: only the profiler without the option records.
  enter(kKey, kTrace, kSpan, kStart + 1 * kMs);
  EXPECT_EQ(openContextCount(filtering), 0u);
  ASSERT_NE(stackOf(open, kKey), nullptr);
  leave(kKey, kStart + 2 * kMs);

  int status;
  hashInsert(filtering->traceIdFilters, traceIdHash(kTrace, kTraceIdLength), &status);
  ASSERT_EQ(status, kHashInsertNew);
  Ids other = idsFor(7);
  enter(kKey, other.trace, other.span, kStart + 3 * kMs);
  EXPECT_EQ(openContextCount(filtering), 0u);
  leave(kKey, kStart + 4 * kMs);
  enter(kKey, kTrace, kSpan, kStart + 5 * kMs);
  leave(kKey, kStart + 6 * kMs);
  std::vector<Activation> got = filed(filtering, 0);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(traceOf(got[0]), kTrace);
  EXPECT_EQ(filed(open, 0).size(), 3u);

  // The set is not consulted without the option.
  filtering->onlyFilteredStacktraces = false;
  enter(kKey, other.trace, other.span, kStart + 7 * kMs);
  leave(kKey, kStart + 8 * kMs);
  EXPECT_EQ(filed(filtering, 0).size(), 2u);
}

TEST_F(ContextFiling, TheClockIsReadOncePerCallAndOnlyWhenSomethingIsRecorded) {
  Profiler* a = runningProfiler("a");
  Profiler* b = runningProfiler("b");
  gClockReads = 0;
  enter(kKey, kTrace, kSpan, kStart + 1 * kMs);
  EXPECT_EQ(gClockReads, 1);
  leave(kKey, kStart + 2 * kMs);
  EXPECT_EQ(gClockReads, 2);
  EXPECT_EQ(filed(a, 0).size(), 1u);
  EXPECT_EQ(filed(b, 0)[0].startNs, filed(a, 0)[0].startNs);

  setProfilerRunning(&gRegistry, a, false);
  b->onlyFilteredStacktraces = true;  // with an empty set
  gClockReads = 0;
  enter(kKey, kTrace, kSpan, kStart + 3 * kMs);
  leave(kKey, kStart + 4 * kMs);
  EXPECT_EQ(gClockReads, 0);
}

// Every slot's chain holds its activations in exit order, whether an exit
// appends to the slot filed last or to others: short activations filed
// into one slot past a bucket's 64, a long one that spans slots already
// filed, and later slots after earlier ones.
TEST_F(ContextFiling, SlotsKeepExitOrderAcrossSlotsAndOverflowBuckets) {
  Profiler* p = runningProfiler("p");
  constexpr uint32_t kLong = 7;
  struct Ended {
    int64_t start;
    int64_t end;
    std::string span;
  };
  std::vector<Ended> ended;
  int n = 0;
  auto shortOne = [&](int64_t start, int64_t end) {
    Ids ids = idsFor(++n);
    enter(kKey, ids.trace, ids.span, kStart + start);
    leave(kKey, kStart + end);
    ended.push_back({start, end, ids.span});
  };
  Ids longIds = idsFor(1000);
  enter(kLong, longIds.trace, longIds.span, kStart + 50 * kMs);
  for (int i = 0; i < 70; ++i) shortOne(60 * kMs + i, 60 * kMs + i + 1);      // slot 0
  shortOne(150 * kMs, 160 * kMs);                                              // slot 1
  for (int i = 0; i < 60; ++i) shortOne(210 * kMs + i, 210 * kMs + i + 1);    // slot 2
  leave(kLong, kStart + 250 * kMs);                                            // slots 0 to 2
  ended.push_back({50 * kMs, 250 * kMs, longIds.span});
  for (int i = 0; i < 70; ++i) shortOne(260 * kMs + i, 260 * kMs + i + 1);    // slot 2
  shortOne(290 * kMs, 310 * kMs);                                              // slots 2 and 3
  shortOne(40000 * kMs, 40001 * kMs);                                          // slot 400
  shortOne(320 * kMs, 330 * kMs);                                              // slot 3 again
  for (int64_t slot : {0, 1, 2, 3, 4, 399, 400}) {
    std::vector<std::string> want;
    for (const Ended& e : ended) {
      if (e.start / kSlotNs <= slot && slot <= e.end / kSlotNs) want.push_back(e.span);
    }
    std::vector<std::string> got;
    for (const Activation& a : filed(p, slot)) got.push_back(spanOf(a));
    EXPECT_EQ(got, want) << "slot " << slot;
  }
}

TEST_F(ContextFiling, FailedTableGrowthSkipsOnlyThatProfiler) {
  Profiler* first = runningProfiler("first");
  Profiler* second = runningProfiler("second");
  // A context already open in both, so that the next one needs the tables.
  constexpr uint32_t kOpen = 99;
  enter(kOpen, kTrace, kSpan, kStart);
  ASSERT_EQ(first->contextStacks->capacity, 0u);
  // The first C-heap request is the first profiler's new flags array.
  memInjectFailures(0, 1);
  enter(kKey, kTrace, kSpan, kStart + 1 * kMs);
  memClearFailures();
  EXPECT_EQ(first->contextStacks->size, 0u);
  EXPECT_EQ(first->contextStacks->capacity, 0u);
  EXPECT_EQ(stackOf(first, kKey), nullptr);
  ASSERT_NE(stackOf(second, kKey), nullptr);
  EXPECT_EQ(stackOf(second, kKey)->count, 1);

  leave(kKey, kStart + 2 * kMs);
  EXPECT_TRUE(filed(first, 0).empty());
  EXPECT_EQ(filed(second, 0).size(), 1u);

  // Nothing is left broken: the next entry is recorded in both.
  enter(kKey, kTrace, kSpan, kStart + 3 * kMs);
  leave(kKey, kStart + 4 * kMs);
  EXPECT_EQ(filed(first, 0).size(), 1u);
  EXPECT_EQ(filed(second, 0).size(), 2u);
  ASSERT_NE(stackOf(first, kOpen), nullptr);
  EXPECT_EQ(stackOf(first, kOpen)->count, 1);
}

TEST_F(ContextFiling, FailedGrowthOfAFullTableKeepsItsEntries) {
  Profiler* p = runningProfiler("p");
  // The first open context needs no table entry; capacity 4 holds the next
  // three, and a fifth key needs a resize.
  for (uint32_t key = 1; key <= 4; ++key) enter(key, kTrace, kSpan, kStart + key);
  ASSERT_EQ(p->contextStacks->capacity, 4u);
  ASSERT_EQ(p->contextStacks->size, 3u);
  memInjectFailures(0, -1);
  enter(5, kTrace, kSpan, kStart + 5);
  memClearFailures();
  EXPECT_EQ(stackOf(p, 5), nullptr);
  for (uint32_t key = 1; key <= 4; ++key) {
    ASSERT_NE(stackOf(p, key), nullptr) << key;
    EXPECT_EQ(stackOf(p, key)->count, 1);
  }
}

// Interleaved entries and exits over a few contexts, against a model of one
// LIFO stack per context: every exit files the activation entered last for
// its context, whichever of the profiler's stores (the stack held outside
// the table, or the table) holds it.
TEST_F(ContextFiling, InterleavedContextsExitLastInFirstOut) {
  struct Step {
    bool enter;
    uint32_t key;
  };
  const std::vector<std::vector<Step>> sequences = {
      // nested in one context
      {{true, 1}, {true, 1}, {true, 1}, {false, 1}, {false, 1}, {false, 1}},
      // a second context while the first is open, left in either order
      {{true, 1}, {true, 2}, {false, 1}, {false, 2}},
      {{true, 1}, {true, 2}, {false, 2}, {false, 1}},
      // the first context left and entered again while the second is open
      {{true, 1}, {true, 2}, {false, 1}, {true, 1}, {true, 2}, {false, 2}, {false, 1}, {false, 2}},
      // three contexts, the table's one nested past its inline pair
      {{true, 3}, {true, 4}, {true, 4}, {true, 4}, {true, 5}, {false, 3}, {true, 5}, {false, 4},
       {false, 5}, {false, 4}, {false, 5}, {false, 4}},
      // exits of contexts with nothing open
      {{false, 1}, {true, 1}, {false, 2}, {false, 1}, {false, 1}},
  };
  for (size_t k = 0; k < sequences.size(); ++k) {
    SCOPED_TRACE("sequence " + std::to_string(k));
    registryRelease(&gRegistry);
    Profiler* p = runningProfiler("p");
    std::vector<std::vector<std::string>> model(8);
    std::vector<std::string> wantFiled;
    int n = 0;
    for (const Step& step : sequences[k]) {
      if (step.enter) {
        Ids ids = idsFor(++n);
        enter(step.key, ids.trace, ids.span, kStart + n);
        model[step.key].push_back(ids.span);
      } else {
        leave(step.key, kStart + 1000 + n);
        if (!model[step.key].empty()) {
          wantFiled.push_back(model[step.key].back());
          model[step.key].pop_back();
        }
      }
      uint32_t open = 0;
      for (uint32_t key = 0; key < model.size(); ++key) {
        const ActivationStack* stack = stackOf(p, key);
        if (model[key].empty()) {
          EXPECT_TRUE(stack == nullptr || stack->count == 0) << "key " << key;
          continue;
        }
        ++open;
        ASSERT_NE(stack, nullptr) << "key " << key;
        EXPECT_EQ(stack->count, static_cast<int32_t>(model[key].size())) << "key " << key;
      }
      EXPECT_EQ(openContextCount(p), open);
    }
    std::vector<std::string> gotFiled;
    for (const Activation& a : filed(p, 0)) gotFiled.push_back(spanOf(a));
    EXPECT_EQ(gotFiled, wantFiled);
  }
}

TEST_F(ContextFiling, PushWithoutArenaRoomLeavesTheStackAsItWas) {
  Profiler* p = runningProfiler("p");
  Ids a = idsFor(1), b = idsFor(2), c = idsFor(3);
  // The table entry needs the C heap, the inline pair no memory at all; the
  // third push needs an arena array.
  enter(kKey, a.trace, a.span, kStart + 1 * kMs);
  exhaustArena(p);
  memInjectFailures(0, -1);
  enter(kKey, b.trace, b.span, kStart + 2 * kMs);
  enter(kKey, c.trace, c.span, kStart + 3 * kMs);
  const ActivationStack* stack = stackOf(p, kKey);
  ASSERT_NE(stack, nullptr);
  EXPECT_EQ(stack->count, 2);
  EXPECT_EQ(stack->capacity, 2);
  EXPECT_EQ(stack->arenaArray, nullptr);
  // Slot 0's bucket is in the first page: filing needs no memory.
  leave(kKey, kStart + 4 * kMs);
  memClearFailures();
  std::vector<Activation> got = filed(p, 0);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(traceOf(got[0]), b.trace);
}

TEST_F(ContextFiling, SlotWithoutAPageIsSkippedAndTheStackStillPopped) {
  Profiler* p = runningProfiler("p");
  // Slots 383 (page 0), 384 and 385 (page 1, not there yet).
  enter(kKey, kTrace, kSpan, kStart + 38350 * kMs);
  exhaustArena(p);
  memInjectFailures(0, -1);
  leave(kKey, kStart + 38550 * kMs);
  memClearFailures();
  EXPECT_EQ(filed(p, 383).size(), 1u);
  EXPECT_EQ(p->firstBucketPage->nextPage, nullptr);
  EXPECT_EQ(stackOf(p, kKey), nullptr);

  // With memory again the page is added on the next exit.
  enter(kKey, kTrace, kSpan, kStart + 38450 * kMs);
  leave(kKey, kStart + 38460 * kMs);
  EXPECT_EQ(filed(p, 384).size(), 1u);
}

TEST_F(ContextFiling, FullBucketWithoutOverflowRoomDropsOnlyThatSlot) {
  Profiler* p = runningProfiler("p");
  for (int n = 0; n < kBucketActivations; ++n) {
    enter(kKey, kTrace, kSpan, kStart + n);
    leave(kKey, kStart + n + 1);
  }
  ASSERT_EQ(filed(p, 0).size(), static_cast<size_t>(kBucketActivations));
  Ids late = idsFor(9);
  enter(kKey, late.trace, late.span, kStart + 90 * kMs);
  exhaustArena(p);
  memInjectFailures(0, -1);
  leave(kKey, kStart + 110 * kMs);
  memClearFailures();
  EXPECT_EQ(filed(p, 0).size(), static_cast<size_t>(kBucketActivations));
  std::vector<Activation> got = filed(p, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(traceOf(got[0]), late.trace);
  EXPECT_EQ(stackOf(p, kKey), nullptr);
}

// A profiler takes arena memory with its first filing, not before: entries
// that fit the inline pair need none, and a first page the C heap can't
// supply drops that activation only.
TEST_F(ContextFiling, FirstFilingReservesTheArenaAndItsFirstPage) {
  Profiler* p = idleRunningProfiler("p");
  enter(kKey, kTrace, kSpan, kStart + 1 * kMs);
  enter(kKey, kTrace, kSpan, kStart + 2 * kMs);
  EXPECT_EQ(p->arena.first, nullptr);
  EXPECT_EQ(p->firstBucketPage, nullptr);

  memInjectFailures(0, -1);
  leave(kKey, kStart + 3 * kMs);
  memClearFailures();
  EXPECT_EQ(p->arena.first, nullptr);
  EXPECT_EQ(p->firstBucketPage, nullptr);
  ASSERT_NE(stackOf(p, kKey), nullptr);
  EXPECT_EQ(stackOf(p, kKey)->count, 1);

  leave(kKey, kStart + 150 * kMs);
  ASSERT_NE(p->firstBucketPage, nullptr);
  ASSERT_NE(p->arena.first, nullptr);
  EXPECT_EQ(p->arena.first->next, nullptr);
  EXPECT_EQ(filed(p, 0).size(), 1u);
  EXPECT_EQ(filed(p, 1).size(), 1u);
  EXPECT_EQ(stackOf(p, kKey), nullptr);

  // After a reset the page is taken again by the next filing.
  resetProfiler(p);
  EXPECT_EQ(p->firstBucketPage, nullptr);
  EXPECT_TRUE(filed(p, 0).empty());
  enter(kKey, kTrace, kSpan, kStart + 10 * kMs);
  leave(kKey, kStart + 20 * kMs);
  EXPECT_EQ(filed(p, 0).size(), 1u);
}

TEST_F(ContextFiling, ResetDropsOpenActivations) {
  Profiler* p = runningProfiler("p");
  enter(kKey, kTrace, kSpan, kStart + 1 * kMs);
  resetProfiler(p);
  p->monotonicStartNs = kStart + 100 * kMs;
  leave(kKey, kStart + 150 * kMs);
  EXPECT_TRUE(filed(p, 0).empty());
  EXPECT_EQ(openContextCount(p), 0u);
}

}  // namespace
}  // namespace spanprof
