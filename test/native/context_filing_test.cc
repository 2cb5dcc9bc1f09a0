// Context entry and exit over the registry: which profilers record, how
// ended activations are filed, LIFO exits, the exits of dropped enters, and
// what is lost when memory runs out.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "context/activation_core.h"
#include "context/context_core.h"
#include "context/identifiers_core.h"
#include "cpu/registry_core.h"
#include "support.h"
#include "util/mem.h"

namespace spanprof {
namespace {

using namespace test;

constexpr int64_t kMs = 1000000;
constexpr int64_t kStart = 5000000000000;  // a profiler's monotonicStartNs
constexpr uint32_t kKey = 0x1234567u;

void enter(uint32_t key, const char* trace, const char* span, int64_t at) {
  FakeClock::now = at;
  registryRecordEnter(&gRegistry, key, trace, span, FakeClock::read);
}

void leave(uint32_t key, int64_t at) {
  FakeClock::now = at;
  registryRecordExit(&gRegistry, key, FakeClock::read);
}

const char kTrace[] = "0123456789abcdef0123456789abcdef";
const char kSpan[] = "0123456789abcdef";

// An ended activation as filed, with its ids.
struct Filed {
  std::string trace;
  std::string span;
  int64_t startNs;
  int64_t endNs;
};

class ContextFiling : public RegistryTest {
 protected:
  // A running profiler whose arena holds its first chunk already, as after
  // its first recording.
  static Profiler* runningProfiler(const char* name) {
    Profiler* p = idleRunningProfiler(name);
    EXPECT_NE(arenaAllocate(&p->arena, 16), nullptr);
    return p;
  }
  // Running, and nothing recorded yet: no arena chunk.
  static Profiler* idleRunningProfiler(const char* name) { return RegistryTest::runningProfiler(name, kStart); }

  // Every ended activation of the profile, in filing order.
  static std::vector<Filed> filed(const Profiler* p) {
    std::vector<Filed> out;
    for (uint32_t k = 0; k < p->store.blockCount; ++k) {
      const ActivationBlock* b = &p->store.blocks[k];
      for (uint32_t i = 0; i < b->count; ++i) {
        const EndedActivation* r = &b->records[i];
        const IdPair* ids = activationStorePairAt(&p->store, r->pair);
        out.push_back({std::string(ids->traceId, kTraceIdLength), std::string(ids->spanId, kSpanIdLength), r->startNs,
                       recordEndNs(b, r)});
      }
    }
    return out;
  }
  // Those whose lifetime touches the 100 ms `slot` of the profile.
  static std::vector<Filed> filed(const Profiler* p, int64_t slot) {
    std::vector<Filed> out;
    for (const Filed& f : filed(p)) {
      if ((f.startNs - p->monotonicStartNs) / kSlotNs <= slot && slot <= (f.endNs - p->monotonicStartNs) / kSlotNs) {
        out.push_back(f);
      }
    }
    return out;
  }

  static const ActivationStack* stackOf(const Profiler* p, uint32_t key) { return profilerOpenActivations(p, key); }

  // Fills the arena's current chunk so that the next arena block needs a
  // new chunk from the C heap.
  static void exhaustArena(Profiler* p) { p->arena.current->used = p->arena.current->capacity; }
};

std::string traceOf(const Filed& a) { return a.trace; }
std::string spanOf(const Filed& a) { return a.span; }

TEST_F(ContextFiling, ActivationOverThreeSlotsIsFiledIntoEach) {
  Profiler* p = runningProfiler("p");
  enter(kKey, kTrace, kSpan, kStart + 50 * kMs);
  leave(kKey, kStart + 250 * kMs);
  for (int64_t slot : {0, 1, 2}) {
    std::vector<Filed> got = filed(p, slot);
    ASSERT_EQ(got.size(), 1u) << "slot " << slot;
    EXPECT_EQ(traceOf(got[0]), kTrace);
    EXPECT_EQ(spanOf(got[0]), kSpan);
    EXPECT_EQ(got[0].startNs, kStart + 50 * kMs);
    EXPECT_EQ(got[0].endNs, kStart + 250 * kMs);
  }
  EXPECT_TRUE(filed(p, 3).empty());
  // One record for the three slots.
  EXPECT_EQ(p->store.ended, 1u);
  // The emptied stack's entry is gone.
  EXPECT_EQ(stackOf(p, kKey), nullptr);
  EXPECT_EQ(profilerOpenContextCount(p), 0u);
}

TEST_F(ContextFiling, ActivationWithinOneSlotIsFiledOnce) {
  Profiler* p = runningProfiler("p");
  enter(kKey, kTrace, kSpan, kStart + 110 * kMs);
  leave(kKey, kStart + 199 * kMs);
  EXPECT_TRUE(filed(p, 0).empty());
  EXPECT_EQ(filed(p, 1).size(), 1u);
  EXPECT_TRUE(filed(p, 2).empty());
}

TEST_F(ContextFiling, LateActivationIsOneRecordAtItsTime) {
  Profiler* p = runningProfiler("p");
  enter(kKey, kTrace, kSpan, kStart + 40020 * kMs);
  leave(kKey, kStart + 40050 * kMs);
  ASSERT_EQ(filed(p, 400).size(), 1u);
  EXPECT_EQ(filed(p, 400)[0].startNs, kStart + 40020 * kMs);
  EXPECT_EQ(filed(p, 400)[0].endNs, kStart + 40050 * kMs);
  EXPECT_TRUE(filed(p, 399).empty());
  EXPECT_TRUE(filed(p, 401).empty());
  EXPECT_EQ(p->store.ended, 1u);
}

TEST_F(ContextFiling, NestedExitsEndTheLatestFirstFromTheInlineSlots) {
  Profiler* p = runningProfiler("p");
  Ids outer = idsFor(1), inner = idsFor(2);
  enter(kKey, outer.trace, outer.span, kStart + 10 * kMs);
  enter(kKey, inner.trace, inner.span, kStart + 20 * kMs);
  ASSERT_EQ(stackOf(p, kKey)->arenaArray, nullptr);

  leave(kKey, kStart + 30 * kMs);
  std::vector<Filed> got = filed(p, 0);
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
  std::vector<Filed> got = filed(p, 0);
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
  std::vector<Filed> got = filed(p, 0);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(traceOf(got[0]), a.trace);
  EXPECT_EQ(stackOf(p, 1), nullptr);
  ASSERT_NE(stackOf(p, 2), nullptr);
  EXPECT_EQ(stackOf(p, 2)->count, 1);
}

TEST_F(ContextFiling, OnlyRunningProfilersArePushedAndPopped) {
  Profiler* idle = runningProfiler("idle");
  Profiler* busy = runningProfiler("busy");
  registrySetRunning(&gRegistry, idle, false);
  enter(kKey, kTrace, kSpan, kStart + 1 * kMs);
  EXPECT_EQ(profilerOpenContextCount(idle), 0u);
  ASSERT_NE(stackOf(busy, kKey), nullptr);

  // Stopped with an open activation: the exit leaves its stack alone.
  registrySetRunning(&gRegistry, busy, false);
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
    all.push_back(registryCreateProfiler(&gRegistry, name, std::strlen(name)));
    ASSERT_NE(all.back(), nullptr);
  }
  // Each step sets one profiler (by index) running or stopped.
  const std::vector<std::pair<int, bool>> steps = {{3, true},  {1, true},  {4, true},  {0, true}, {1, false},
                                                   {1, false}, {4, false}, {2, true},  {4, true}, {0, false},
                                                   {3, false}, {2, false}, {4, false}, {1, true}};
  for (size_t k = 0; k < steps.size(); ++k) {
    registrySetRunning(&gRegistry, all[steps[k].first], steps[k].second);
    std::vector<Profiler*> want;
    for (Profiler* p : all) {
      if (p->running) want.push_back(p);
    }
    std::vector<Profiler*> got;
    for (Profiler* p = gRegistry.running; p != nullptr && got.size() <= all.size(); p = p->nextRunning)
      got.push_back(p);
    EXPECT_EQ(got, want) << "after step " << k;
    EXPECT_EQ(registryAnyRunning(&gRegistry), !want.empty()) << "after step " << k;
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
  EXPECT_EQ(profilerOpenContextCount(filtering), 0u);
  ASSERT_NE(stackOf(open, kKey), nullptr);
  leave(kKey, kStart + 2 * kMs);

  int status;
  hashInsert(filtering->traceIdFilters, traceIdHash(kTrace, kTraceIdLength), &status);
  ASSERT_EQ(status, kHashInsertNew);
  Ids other = idsFor(7);
  enter(kKey, other.trace, other.span, kStart + 3 * kMs);
  EXPECT_EQ(profilerOpenContextCount(filtering), 0u);
  leave(kKey, kStart + 4 * kMs);
  enter(kKey, kTrace, kSpan, kStart + 5 * kMs);
  leave(kKey, kStart + 6 * kMs);
  std::vector<Filed> got = filed(filtering, 0);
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
  FakeClock::reads = 0;
  enter(kKey, kTrace, kSpan, kStart + 1 * kMs);
  EXPECT_EQ(FakeClock::reads, 1);
  leave(kKey, kStart + 2 * kMs);
  EXPECT_EQ(FakeClock::reads, 2);
  EXPECT_EQ(filed(a, 0).size(), 1u);
  EXPECT_EQ(filed(b, 0)[0].startNs, filed(a, 0)[0].startNs);

  registrySetRunning(&gRegistry, a, false);
  b->onlyFilteredStacktraces = true;  // with an empty set
  FakeClock::reads = 0;
  enter(kKey, kTrace, kSpan, kStart + 3 * kMs);
  leave(kKey, kStart + 4 * kMs);
  EXPECT_EQ(FakeClock::reads, 0);
}

// Activations stand in exit order in every slot they touch: short ones
// filed into one slot past a block's 64, a long one that spans slots already
// filed, and later slots after earlier ones.
TEST_F(ContextFiling, SlotsKeepExitOrderAcrossSlotsAndBlocks) {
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
  for (int i = 0; i < 70; ++i) shortOne(60 * kMs + i, 60 * kMs + i + 1);    // slot 0
  shortOne(150 * kMs, 160 * kMs);                                           // slot 1
  for (int i = 0; i < 60; ++i) shortOne(210 * kMs + i, 210 * kMs + i + 1);  // slot 2
  leave(kLong, kStart + 250 * kMs);                                         // slots 0 to 2
  ended.push_back({50 * kMs, 250 * kMs, longIds.span});
  for (int i = 0; i < 70; ++i) shortOne(260 * kMs + i, 260 * kMs + i + 1);  // slot 2
  shortOne(290 * kMs, 310 * kMs);                                           // slots 2 and 3
  Ids lateIds = idsFor(1001);
  enter(kLong, lateIds.trace, lateIds.span, kStart + 320 * kMs);
  shortOne(40000 * kMs, 40001 * kMs);  // slot 400
  leave(kLong, kStart + 40002 * kMs);  // slots 3 to 400
  ended.push_back({320 * kMs, 40002 * kMs, lateIds.span});
  for (int64_t slot : {0, 1, 2, 3, 4, 399, 400}) {
    std::vector<std::string> want;
    for (const Ended& e : ended) {
      if (e.start / kSlotNs <= slot && slot <= e.end / kSlotNs) want.push_back(e.span);
    }
    std::vector<std::string> got;
    for (const Filed& a : filed(p, slot)) got.push_back(spanOf(a));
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
      // three contexts, the table's one nested past its inline slots
      {{true, 3},
       {true, 4},
       {true, 4},
       {true, 4},
       {true, 5},
       {false, 3},
       {true, 5},
       {false, 4},
       {false, 5},
       {false, 4},
       {false, 5},
       {false, 4}},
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
      EXPECT_EQ(profilerOpenContextCount(p), open);
    }
    std::vector<std::string> gotFiled;
    for (const Filed& a : filed(p, 0)) gotFiled.push_back(spanOf(a));
    EXPECT_EQ(gotFiled, wantFiled);
  }
}

// An enter that can't be recorded (no arena room for the stack's array, or
// for a new pair) leaves the stack as it was and is counted: the exit that
// matches it is dropped too, so the next exit ends the right activation.
TEST_F(ContextFiling, EnterWithoutMemoryIsDroppedWithItsExit) {
  Profiler* p = runningProfiler("p");
  Ids a = idsFor(1), b = idsFor(2), c = idsFor(3), d = idsFor(4);
  // The table entry needs the C heap, the inline slots no memory at all; the
  // third push needs an arena array.  The ids fit the first pair page.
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
  EXPECT_EQ(stack->inlineSlots[1].droppedAbove, 1u);
  // With memory again, d is recorded above the dropped c.
  memClearFailures();
  enter(kKey, d.trace, d.span, kStart + 4 * kMs);
  EXPECT_EQ(stackOf(p, kKey)->count, 3);
  std::vector<std::string> spans;
  for (int i = 0; i < 5; ++i) {
    leave(kKey, kStart + (10 + i) * kMs);
    spans.clear();
    for (const Filed& f : filed(p)) spans.push_back(f.span);
    SCOPED_TRACE(i);
    switch (i) {
      case 0: EXPECT_EQ(spans, (std::vector<std::string>{d.span})); break;
      case 1: EXPECT_EQ(spans, (std::vector<std::string>{d.span})); break;  // c's exit
      case 2: EXPECT_EQ(spans, (std::vector<std::string>{d.span, b.span})); break;
      default: EXPECT_EQ(spans, (std::vector<std::string>{d.span, b.span, a.span})); break;
    }
  }
  EXPECT_EQ(stackOf(p, kKey), nullptr);
}

// The first enter on a context that can't be recorded leaves an entry that
// only counts it; its exit takes the entry away.  The same in the table and
// in the stack held outside it.
TEST_F(ContextFiling, DroppedFirstEnterOfAContextIsCountedUntilItsExit) {
  for (bool inTable : {false, true}) {
    SCOPED_TRACE(inTable ? "table" : "solo");
    registryRelease(&gRegistry);
    Profiler* p = runningProfiler("p");
    // A full first pair page: new ids need a second one.
    const int fill = static_cast<int>(kPairsPerPage) - (inTable ? 1 : 0);
    for (int i = 0; i < fill; ++i) {
      Ids ids = idsFor(1000 + i);
      enter(77, ids.trace, ids.span, kStart + i);
      leave(77, kStart + i);
    }
    if (inTable) enter(99, kTrace, kSpan, kStart + 1 * kMs);  // takes the solo stack
    ASSERT_EQ(p->store.pairCount, kPairsPerPage);
    exhaustArena(p);
    Ids other = idsFor(5);
    memInjectFailures(inTable ? 3 : 0, -1);  // the table's growth succeeds
    enter(kKey, other.trace, other.span, kStart + 2 * kMs);
    memClearFailures();
    const ActivationStack* stack = stackOf(p, kKey);
    ASSERT_NE(stack, nullptr);
    EXPECT_EQ(stack->count, 0);
    EXPECT_EQ(stack->droppedBelow, 1u);
    EXPECT_EQ(profilerOpenContextCount(p), inTable ? 2u : 1u);
    leave(kKey, kStart + 3 * kMs);
    EXPECT_EQ(stackOf(p, kKey), nullptr);
    EXPECT_EQ(profilerOpenContextCount(p), inTable ? 1u : 0u);
    EXPECT_EQ(filed(p).size(), static_cast<size_t>(fill));
  }
}

// Past the cap, enters are dropped and counted; their exits are dropped, so
// the innermost recorded activation is still the one on top and later
// samples carry its ids.
TEST_F(ContextFiling, ExitsOfEntersDroppedAtTheCapAreDroppedToo) {
  Profiler* p = runningProfiler("p");
  const int32_t cap = kMaxOpenActivations;
  const int32_t extra = cap / 2;
  for (int32_t n = 0; n < cap + extra; ++n) {
    Ids ids = idsFor(n == cap - 1 ? 5000 : n % 1000);
    enter(kKey, ids.trace, ids.span, kStart + n);
  }
  const ActivationStack* stack = stackOf(p, kKey);
  ASSERT_NE(stack, nullptr);
  EXPECT_EQ(stack->count, cap);
  EXPECT_EQ(stack->arenaArray[cap - 1].droppedAbove, static_cast<uint32_t>(extra));
  for (int32_t n = 0; n < extra; ++n) leave(kKey, kStart + 2 * cap + n);
  EXPECT_EQ(p->store.ended, 0u);
  EXPECT_EQ(stackOf(p, kKey)->count, cap);
  // The next exit ends the innermost recorded one, entered at cap - 1.
  leave(kKey, kStart + 3 * cap);
  std::vector<Filed> got = filed(p);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].startNs, kStart + cap - 1);
  EXPECT_EQ(got[0].span, idsFor(5000).span);
  EXPECT_EQ(stackOf(p, kKey)->count, cap - 1);
  EXPECT_EQ(stackOf(p, kKey)->arenaArray[cap - 2].droppedAbove, 0u);
}

TEST_F(ContextFiling, RecordWithoutABlockIsDroppedAndTheStackStillPopped) {
  Profiler* p = runningProfiler("p");
  for (int n = 0; n < kBlockRecords; ++n) {
    enter(kKey, kTrace, kSpan, kStart + n);
    leave(kKey, kStart + n + 1);
  }
  ASSERT_EQ(filed(p).size(), static_cast<size_t>(kBlockRecords));
  Ids late = idsFor(9);
  enter(kKey, late.trace, late.span, kStart + 90 * kMs);
  exhaustArena(p);
  memInjectFailures(0, -1);
  leave(kKey, kStart + 110 * kMs);
  memClearFailures();
  EXPECT_EQ(filed(p).size(), static_cast<size_t>(kBlockRecords));
  EXPECT_EQ(stackOf(p, kKey), nullptr);

  // With memory again the next one is filed.
  enter(kKey, late.trace, late.span, kStart + 120 * kMs);
  leave(kKey, kStart + 130 * kMs);
  std::vector<Filed> got = filed(p, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].trace, late.trace);
  EXPECT_EQ(got[0].startNs, kStart + 120 * kMs);
}

// A profiler takes arena memory with its first enter (for the ids), not
// before; an enter that can't have the first chunk is dropped with its exit.
TEST_F(ContextFiling, FirstEnterReservesTheArena) {
  Profiler* p = idleRunningProfiler("p");
  EXPECT_EQ(p->arena.first, nullptr);
  memInjectFailures(0, -1);
  enter(kKey, kTrace, kSpan, kStart + 1 * kMs);
  memClearFailures();
  EXPECT_EQ(p->arena.first, nullptr);
  ASSERT_NE(stackOf(p, kKey), nullptr);
  EXPECT_EQ(stackOf(p, kKey)->count, 0);
  enter(kKey, kTrace, kSpan, kStart + 2 * kMs);
  ASSERT_NE(p->arena.first, nullptr);
  EXPECT_EQ(p->arena.first->next, nullptr);
  EXPECT_EQ(stackOf(p, kKey)->count, 1);
  // The first exit ends the second enter; the second is the dropped one's.
  leave(kKey, kStart + 3 * kMs);
  ASSERT_EQ(filed(p).size(), 1u);
  EXPECT_EQ(filed(p)[0].startNs, kStart + 2 * kMs);
  leave(kKey, kStart + 4 * kMs);
  EXPECT_EQ(stackOf(p, kKey), nullptr);
  EXPECT_EQ(filed(p).size(), 1u);

  enter(kKey, kTrace, kSpan, kStart + 5 * kMs);
  leave(kKey, kStart + 150 * kMs);
  EXPECT_EQ(filed(p, 0).size(), 2u);
  EXPECT_EQ(filed(p, 1).size(), 1u);

  // After a reset the profile starts empty in the same chunk.
  ArenaChunk* const chunk = p->arena.first;
  profilerReset(p);
  EXPECT_TRUE(filed(p).empty());
  enter(kKey, kTrace, kSpan, kStart + 10 * kMs);
  leave(kKey, kStart + 20 * kMs);
  EXPECT_EQ(filed(p, 0).size(), 1u);
  EXPECT_EQ(p->arena.first, chunk);
  EXPECT_EQ(chunk->next, nullptr);
}

TEST_F(ContextFiling, ResetDropsOpenActivations) {
  Profiler* p = runningProfiler("p");
  enter(kKey, kTrace, kSpan, kStart + 1 * kMs);
  profilerReset(p);
  p->monotonicStartNs = kStart + 100 * kMs;
  leave(kKey, kStart + 150 * kMs);
  EXPECT_TRUE(filed(p, 0).empty());
  EXPECT_EQ(profilerOpenContextCount(p), 0u);
}

}  // namespace
}  // namespace spanprof
