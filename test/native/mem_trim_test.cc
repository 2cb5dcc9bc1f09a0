// The gate that hands free memory back as Workers end: which ends trim, and
// that once threads ending together are done, a trim has started after the
// last thing they freed.
#include "util/mem_trim.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace spanprof;

namespace {

// The gate calls the trim function without arguments, so what it records has to live at namespace
// scope. gFreed and gCoveredUpTo are not reset and run on across bursts.
std::atomic<int> gTrims{0};
std::atomic<int> gInside{0};
std::atomic<int> gOverlaps{0};
std::atomic<uint64_t> gFreed{0};        // frees so far
std::atomic<uint64_t> gCoveredUpTo{0};  // frees made before the latest trim started

// fetch_add returns the earlier value, so anything but 0 means another call is still inside.
// gFreed is read on entry, so frees made while this trim runs don't count as covered by it. The
// yield widens the window in which an overlap would show.
void countingTrim() {
  if (gInside.fetch_add(1) != 0) gOverlaps.fetch_add(1);
  gCoveredUpTo.store(gFreed.load());
  gTrims.fetch_add(1);
  std::this_thread::yield();
  gInside.fetch_sub(1);
}

TEST(TrimGate, EndsThatFreedTrimUnlessATrimRunsAndTheLastEndTrimsWhatIsLeft) {
  // 'b' a thread begins; 'f' / 'e' one ends having freed / not; 'L' / 'U'
  // a trim starts / ends on another thread.
  struct Step {
    char op;
    bool trims;
  };
  const struct {
    const char* what;
    std::vector<Step> steps;
  } cases[] = {
      {"one thread that freed", {{'b', false}, {'f', true}}},
      {"one thread that freed nothing", {{'b', false}, {'e', false}}},
      {"each end that freed trims; the last has nothing left to trim",
       {{'b', false}, {'b', false}, {'b', false}, {'f', true}, {'f', true}, {'e', false}}},
      {"an end during a trim leaves its memory to the last end",
       {{'b', false}, {'b', false}, {'L', false}, {'f', false}, {'U', false}, {'e', true}}},
      {"... or to the next end that freed",
       {{'b', false}, {'b', false}, {'b', false}, {'L', false}, {'f', false}, {'U', false}, {'f', true}, {'e', false}}},
      {"nothing freed since the last trim: none at the last end",
       {{'b', false}, {'f', true}, {'b', false}, {'e', false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TrimGate gate;
    gTrims = 0;
    int expected = 0;
    std::thread elsewhere;
    // Handshake with the other thread: it sets 1 once its trim is under way, and the 'U' step sets
    // 2 to let it finish.
    std::atomic<int> trimElsewhere{0};  // 1 running, 2 ended
    for (const Step& step : c.steps) {
      if (step.op == 'b') {
        trimGateThreadBegins(&gate);
      } else if (step.op == 'L') {
        trimElsewhere = 0;
        elsewhere = std::thread([&] {
          // Imitates a running trim by setting the gate's own state. The 1 is stored only after
          // busy is set and the lock is held, so the step after 'L' can't reach the gate too
          // early.
          gate.busy = true;
          std::lock_guard<std::mutex> hold(gate.lock);
          trimElsewhere = 1;
          while (trimElsewhere.load() != 2) std::this_thread::yield();
          gate.busy = false;
        });
        while (trimElsewhere.load() != 1) std::this_thread::yield();
      } else if (step.op == 'U') {
        trimElsewhere = 2;
        // The lock is released only as the lambda returns, after busy is cleared, so the join is
        // what guarantees that the next step finds the gate free.
        elsewhere.join();
      } else {
        // In "b b L f U e" the 'f' returns false because a trim is running, and the final 'e'
        // returns true though it freed nothing itself, since it is the last end and memory is
        // still waiting.
        EXPECT_EQ(trimGateThreadEnds(&gate, step.op == 'f', countingTrim), step.trims) << step.op;
        if (step.trims) ++expected;
      }
    }
    EXPECT_EQ(gTrims.load(), expected);
    // The imitated trim never passes through trimGateThreadEnds, so it adds to neither count.
    EXPECT_EQ(gate.runs, static_cast<uint64_t>(expected));
    EXPECT_EQ(gate.live.load(), 0);
  }
}

TEST(TrimGate, OnceThreadsEndingTogetherAreDoneATrimHasStartedAfterTheirLastFree) {
  TrimGate gate;
  gOverlaps = 0;
  constexpr int kThreads = 12;
  constexpr int kBursts = 1000;
  for (int burst = 0; burst < kBursts; ++burst) {
    // All twelve begins happen before any thread starts, so live can't fall to 0 until the last
    // end of the burst.
    for (int t = 0; t < kThreads; ++t) trimGateThreadBegins(&gate);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&gate, t] {
        const bool freed = t % 3 == 0;
        // Counted before the end is reported, so a trim started by this end already sees it.
        // Threads 0, 3, 6 and 9 free, making 4 per burst.
        if (freed) gFreed.fetch_add(1);
        trimGateThreadEnds(&gate, freed, countingTrim);
      });
    }
    for (std::thread& t : threads) t.join();
    ASSERT_EQ(gCoveredUpTo.load(), gFreed.load()) << "burst " << burst;
    ASSERT_EQ(gate.live.load(), 0);
  }
  EXPECT_EQ(gOverlaps.load(), 0);
}

TEST(TrimGate, TheWorkersGateTrimsOnTheCallingThread) {
  // Compared with a starting value because this gate is shared by the whole process. The first end
  // neither freed anything nor was the last, so only the second one trims.
  const uint64_t before = memTrimRuns();
  memTrimWorkerBegins();
  memTrimWorkerBegins();
  memTrimWorkerEnds(false);
  EXPECT_EQ(memTrimRuns(), before);
  memTrimWorkerEnds(true);
  EXPECT_EQ(memTrimRuns(), before + 1);
}

}  // namespace
