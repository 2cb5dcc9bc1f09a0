// The profiler registry: ids, storage growth, creation with rollback, names,
// titles and the reset of a profiler's activation state.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cpu/registry_core.h"
#include "support.h"
#include "util/mem.h"

using namespace spanprof;
using namespace spanprof::test;

namespace {

class Registry : public RegistryTest {
 protected:
  static Profiler* create(const std::string& name) {
    return registryCreateProfiler(&gRegistry, name.data(), name.size());
  }
};

TEST_F(Registry, IdsCountUpAndStorageGrowsByHalf) {
  std::vector<uint32_t> capacityAfter;
  for (int i = 0; i < 11; ++i) {
    Profiler* p = create("p" + std::to_string(i));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->id, i);
    capacityAfter.push_back(gRegistry.profilers.capacity);
  }
  // After 1, 2, 4, 7 and 11 creations.
  EXPECT_EQ((std::vector<uint32_t>{capacityAfter[0], capacityAfter[1], capacityAfter[3], capacityAfter[6],
                                   capacityAfter[10]}),
            (std::vector<uint32_t>{1, 3, 6, 10, 16}));
  EXPECT_EQ(gRegistry.profilers.count, 11u);
  for (uint32_t i = 0; i < gRegistry.profilers.count; ++i)
    EXPECT_EQ(gRegistry.profilers.items[i]->id, static_cast<int32_t>(i));
  EXPECT_EQ(gRegistry.idCounter, 11);
}

TEST_F(Registry, FreshProfilerState) {
  Profiler* p = create("api");
  ASSERT_NE(p, nullptr);
  EXPECT_FALSE(p->running);
  EXPECT_EQ(p->titleCounter, 0);
  EXPECT_EQ(p->wallStartNs, 0);
  EXPECT_EQ(p->monotonicStartNs, 0);
  EXPECT_EQ(p->readyAtNs, 0);
  EXPECT_EQ(p->cutoffDelayNs, 500000000);
  // Nothing is reserved before the first recording: no chunk, no page.
  EXPECT_EQ(p->arena.chunkSize, 67108864u);
  EXPECT_EQ(p->arena.first, nullptr);
  EXPECT_EQ(p->arena.current, nullptr);
  ASSERT_NE(p->contextStacks, nullptr);
  ASSERT_NE(p->traceIdFilters, nullptr);
  EXPECT_EQ(p->contextStacks->capacity, 0u);
  EXPECT_EQ(p->traceIdFilters->capacity, 0u);
}

// A creation makes four C-heap requests: the record, the registry's storage
// (here full after one creation) and the two table headers; the arena
// reserves nothing yet.  Failing any one of them leaves the registry as it was and leaks
// nothing (the sanitizer build checks that); every failure after the record
// has used up an id.
TEST_F(Registry, FailedCreationRollsBack) {
  Profiler* existing = create("existing");
  ASSERT_NE(existing, nullptr);
  ASSERT_EQ(gRegistry.profilers.capacity, 1u);
  uint64_t before = memRequestCount();
  Profiler* probe = create("probe");
  ASSERT_NE(probe, nullptr);
  ASSERT_EQ(memRequestCount() - before, 4u);

  struct Step {
    const char* what;
    int32_t idsUsed;
  } steps[] = {{"record", 0}, {"registry storage", 1}, {"context table header", 1}, {"filter table header", 1}};
  for (int k = 0; k < 4; ++k) {
    SCOPED_TRACE(steps[k].what);
    registryRelease(&gRegistry);
    ASSERT_NE(create("existing"), nullptr);
    Profiler* const kept = gRegistry.profilers.items[0];
    memInjectFailures(k, 1);
    EXPECT_EQ(create("new"), nullptr);
    memClearFailures();
    EXPECT_EQ(gRegistry.profilers.count, 1u);
    EXPECT_EQ(gRegistry.profilers.items[0], kept);
    EXPECT_EQ(registryFindByName(&gRegistry, "new", 3), nullptr);
    EXPECT_EQ(gRegistry.idCounter, 1 + steps[k].idsUsed);
    // An id taken by the failed creation is not reused.
    Profiler* next = create("new");
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->id, 1 + steps[k].idsUsed);
    if (steps[k].idsUsed > 0) {
      EXPECT_EQ(registryFindById(&gRegistry, 1), nullptr);
    }
    EXPECT_EQ(gRegistry.profilers.count, 2u);
  }
}

TEST_F(Registry, FindByNameComparesAllBytes) {
  const std::string a("a\0b", 3), b("a\0c", 3), name64(64, 'n');
  Profiler* pa = create(a);
  Profiler* pb = create(b);
  Profiler* p64 = create(name64);
  ASSERT_NE(pa, nullptr);
  ASSERT_NE(pb, nullptr);
  ASSERT_NE(p64, nullptr);
  EXPECT_EQ(registryFindByName(&gRegistry, a.data(), a.size()), pa);
  EXPECT_EQ(registryFindByName(&gRegistry, b.data(), b.size()), pb);
  EXPECT_EQ(registryFindByName(&gRegistry, "a", 1), nullptr);
  EXPECT_EQ(registryFindByName(&gRegistry, name64.data(), 64), p64);
  EXPECT_EQ(registryFindByName(&gRegistry, name64.data(), 63), nullptr);
  EXPECT_EQ(registryFindById(&gRegistry, 1), pb);
  EXPECT_EQ(registryFindById(&gRegistry, 3), nullptr);
  EXPECT_EQ(registryFindById(&gRegistry, -1), nullptr);
  // Names outside 1..64 bytes are refused without taking an id.
  EXPECT_EQ(create(""), nullptr);
  EXPECT_EQ(create(std::string(65, 'n')), nullptr);
  EXPECT_EQ(gRegistry.idCounter, 3);
}

TEST_F(Registry, TitlesAlternateOnTheWholeName) {
  char title[kMaxTitleBytes];
  Profiler* api = create("api");
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(std::string(title, profilerFormatTitle(api, 0, title)), "api-0");
  EXPECT_EQ(std::string(title, profilerFormatTitle(api, 1, title)), "api-1");
  const std::string withNul("x\0y", 3);
  Profiler* nul = create(withNul);
  EXPECT_EQ(std::string(title, profilerFormatTitle(nul, 1, title)), std::string("x\0y-1", 5));
  Profiler* full = create(std::string(64, 'z'));
  EXPECT_EQ(std::string(title, profilerFormatTitle(full, 0, title)), std::string(64, 'z') + "-0");
}

TEST_F(Registry, ResetDropsActivationStateAndReusesMemory) {
  Profiler* p = create("api");
  ASSERT_NE(p, nullptr);

  // Fill the current profile: pairs over two pages, ended activations over
  // several blocks, and a stack that moved into the arena.
  char trace[kTraceIdLength], span[kSpanIdLength];
  std::memset(trace, 'a', sizeof trace);
  std::memset(span, 'b', sizeof span);
  for (uint32_t i = 0; i < kPairsPerPage + 5; ++i) {
    std::memcpy(trace, &i, sizeof i);
    PairDigest d{};
    ASSERT_EQ(activationStoreInternPair(&p->store, &p->arena, 1, trace, span, &d), i);
  }
  for (int i = 0; i < 200; ++i) activationStoreAddEnded(&p->store, &p->arena, i, i + 1, 3);
  ASSERT_EQ(p->store.blockCount, 4u);
  int status;
  uint32_t slot = hashInsert(p->contextStacks, 42u, &status);
  ASSERT_EQ(status, kHashInsertNew);
  p->contextStacks->values[slot] = activationStackEmpty();
  for (int i = 0; i < 9; ++i) ASSERT_NE(activationStackPush(&p->contextStacks->values[slot], &p->arena), nullptr);
  const uint32_t tableCapacity = p->contextStacks->capacity;
  const uint32_t indexCapacity = p->store.index.capacity;
  hashInsert(p->traceIdFilters, 77ull, &status);
  ArenaChunk* const chunk = p->arena.first;

  profilerReset(p);
  EXPECT_EQ(p->store.blockCount, 0u);
  EXPECT_EQ(p->store.ended, 0u);
  EXPECT_EQ(p->store.pairCount, 0u);
  EXPECT_EQ(p->store.index.size, 0u);
  EXPECT_EQ(p->store.index.capacity, indexCapacity);
  EXPECT_EQ(p->arena.current, chunk);
  EXPECT_EQ(chunk->used, 0u);
  // The next profile's pairs and records reuse the same memory, without a
  // request to the C heap.
  const uint64_t requests = memRequestCount();
  PairDigest d{};
  EXPECT_EQ(activationStoreInternPair(&p->store, &p->arena, 1, trace, span, &d), 0u);
  activationStoreAddEnded(&p->store, &p->arena, 5, 6, 0);
  EXPECT_EQ(memRequestCount(), requests);
  EXPECT_EQ(p->store.ended, 1u);
  EXPECT_EQ(p->store.blockCount, 1u);
  EXPECT_EQ(p->store.blocks[0].count, 1u);
  EXPECT_EQ(p->contextStacks->size, 0u);
  EXPECT_EQ(p->contextStacks->capacity, tableCapacity);
  EXPECT_EQ(hashLookup(p->contextStacks, 42u), p->contextStacks->capacity);

  // A stack made after the reset starts from its inline slots again.
  slot = hashInsert(p->contextStacks, 42u, &status);
  ASSERT_NE(status, kHashInsertFailed);
  ActivationStack* stack = &p->contextStacks->values[slot];
  *stack = activationStackEmpty();
  EXPECT_EQ(activationStackPush(stack, &p->arena), &stack->inlineSlots[0]);
  EXPECT_EQ(activationStackPush(stack, &p->arena), &stack->inlineSlots[1]);
  EXPECT_EQ(stack->arenaArray, nullptr);
  // The filters are not part of the activation state.
  EXPECT_NE(hashLookup(p->traceIdFilters, 77ull), p->traceIdFilters->capacity);
}

}  // namespace
