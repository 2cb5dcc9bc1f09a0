// Per-thread records and the process-wide parts that several threads use at
// once: the list that finds a thread's record, and the allocation seam.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "context/context_core.h"
#include "thread_state/thread_state_core.h"
#include "util/mem.h"

using namespace spanprof;

namespace {

int64_t gFixedNs = 0;
int64_t fixedClock() { return gFixedNs; }

const char kTrace[] = "0123456789abcdef0123456789abcdef";
const char kSpan[] = "0123456789abcdef";

TEST(ThreadState, RecordsAreFoundByTheirKeyUntilDestroyed) {
  const uint32_t before = threadStateCount();
  int keys[3];
  ThreadState* a = threadStateCreate(&keys[0]);
  ThreadState* b = threadStateCreate(&keys[1]);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  EXPECT_EQ(threadStateFind(&keys[0]), a);
  EXPECT_EQ(threadStateFind(&keys[1]), b);
  EXPECT_EQ(threadStateFind(&keys[2]), nullptr);
  EXPECT_EQ(threadStateCount(), before + 2);
  // A fresh record: empty registry counting from 0, heap state ready, the
  // GC records tagged with their kinds, nothing started.
  EXPECT_EQ(a->registry.profilers.count, 0u);
  EXPECT_EQ(a->registry.idCounter, 0);
  EXPECT_TRUE(a->heap.ready);
  for (int k = 0; k < kGcKinds; ++k) EXPECT_EQ(a->metrics.gcStats[k].kind, k);
  EXPECT_FALSE(a->metrics.started);
  EXPECT_FALSE(a->mainThread);
  threadStateDestroy(a);
  EXPECT_EQ(threadStateFind(&keys[0]), nullptr);
  EXPECT_EQ(threadStateFind(&keys[1]), b);
  threadStateDestroy(b);
  EXPECT_EQ(threadStateCount(), before);
}

TEST(ThreadState, WithoutMemoryNoRecordIsMadeOrListed) {
  const uint32_t before = threadStateCount();
  int key;
  memInjectFailures(0, 1);
  EXPECT_EQ(threadStateCreate(&key), nullptr);
  EXPECT_EQ(threadStateFind(&key), nullptr);
  // The heap bookkeeping failing leaves a working record without it.
  memInjectFailures(1, 1);
  ThreadState* s = threadStateCreate(&key);
  memClearFailures();
  ASSERT_NE(s, nullptr);
  EXPECT_FALSE(s->heap.ready);
  EXPECT_EQ(threadStateCount(), before + 1);
  threadStateDestroy(s);
  EXPECT_EQ(threadStateCount(), before);
}

TEST(ThreadState, TheMainThreadsRecordIsNotListed) {
  ThreadState* main = threadStateMain();
  EXPECT_EQ(main, threadStateMain());
  EXPECT_EQ(threadStateFind(nullptr), nullptr);
}

// Each thread makes its record, fills its registry (ids from 0, profilers
// running, contexts entered and exited, which allocates), and destroys it,
// many times over while the others do the same: no thread sees another's
// profilers, and the list ends as it began.
TEST(ThreadState, ThreadsUseTheirOwnRecordsAtTheSameTime) {
  const uint32_t before = threadStateCount();
  constexpr int kThreads = 8;
  constexpr int kRounds = 40;
  std::atomic<int> faults{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &faults] {
      int key;
      for (int round = 0; round < kRounds; ++round) {
        ThreadState* s = threadStateCreate(&key);
        if (s == nullptr || threadStateFind(&key) != s) {
          ++faults;
          return;
        }
        const int profilers = 1 + (t + round) % 4;
        for (int i = 0; i < profilers; ++i) {
          const std::string name = "t" + std::to_string(t) + "p" + std::to_string(i);
          Profiler* p = registryCreateProfiler(&s->registry, name.data(), name.size());
          if (p == nullptr || p->id != i) ++faults;
          if (p != nullptr) registrySetRunning(&s->registry, p, true);
        }
        for (uint32_t key2 = 1; key2 <= 200; ++key2) {
          registryRecordEnter(&s->registry, key2 * 7919u, kTrace, kSpan, fixedClock);
        }
        for (uint32_t i = 0; i < s->registry.profilers.count; ++i) {
          if (profilerOpenContextCount(s->registry.profilers.items[i]) != 200) ++faults;
        }
        for (uint32_t key2 = 1; key2 <= 200; ++key2) registryRecordExit(&s->registry, key2 * 7919u, fixedClock);
        if (s->registry.profilers.count != static_cast<uint32_t>(profilers)) ++faults;
        threadStateDestroy(s);
        if (threadStateFind(&key) != nullptr) ++faults;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(faults.load(), 0);
  EXPECT_EQ(threadStateCount(), before);
}

// The seam counts every request of every thread, and a plan of failures
// fails exactly that many requests in total, whichever threads make them.
TEST(AllocationSeam, CountsAndFailsAcrossThreads) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 5000;
  std::atomic<int> failed{0};
  std::atomic<uint64_t> made{0};
  auto hammer = [&failed, &made] {
    for (int i = 0; i < kPerThread; ++i) {
      void* p = memZeroAlloc(32);
      ++made;
      if (p == nullptr) {
        ++failed;
        continue;
      }
      void* q = memRealloc(p, 64);
      ++made;
      if (q == nullptr) {
        ++failed;
        memFree(p);
      } else {
        memFree(q);
      }
    }
  };
  const uint64_t requests = memRequestCount();
  memInjectFailures(1000, 300);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(hammer);
  for (std::thread& th : threads) th.join();
  memClearFailures();
  EXPECT_EQ(memRequestCount() - requests, made.load());
  EXPECT_EQ(failed.load(), 300);
}

}  // namespace
