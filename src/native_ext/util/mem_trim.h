// Handing the C heap's free memory back to the system after Workers that
// ran host profilers end.
//
// A host CPU profiler takes about a megabyte from the C heap (its sample
// queue, a copy of the code map, the profile tree), much of it on its own
// sampler thread.  Disposed at its Worker's end, it gives all of it back to
// the allocator; but glibc's malloc keeps freed blocks in the arena they
// came from, one arena per recent thread (up to eight per core), so after
// a burst of Workers, tens to hundreds of megabytes lie free yet resident.
// Later threads reuse them; nothing else returns them.  malloc_trim(0) does:
// it walks every arena's free lists, each arena locked in turn, and
// releases their whole free pages (madvise).  That takes milliseconds, and
// more while many threads allocate and fault pages, since each release
// stops every processor that runs a thread of the process.
//
// So a Worker that disposed host profilers trims at its end unless another
// trim is running (what that one misses, a later end trims), and the last
// Worker to end always trims when anything was freed since the latest trim
// started, after waiting for a running one: once a burst is over, every page
// its profilers freed has been offered back.  Trimming at every end, not
// only at the last, leaves less resident (bench/worker_churn.js --bursts:
// about 70 MiB after bursts of 50 Workers, against 105 to 140 trimming at
// the last end only, and 310 to 430 without trimming): what malloc_trim
// can't release, a part-used page or the top of an arena other than the
// main one, is smaller when freed blocks are released as they come.
//
// Elsewhere than glibc there is nothing to trim.
#ifndef SPANPROF_UTIL_MEM_TRIM_H
#define SPANPROF_UTIL_MEM_TRIM_H

#include <atomic>
#include <cstdint>
#include <mutex>

namespace spanprof {

using TrimFunction = void (*)();

// Threads whose end may leave memory to hand back, counted from their
// first load to the end of their teardown.
struct TrimGate {
  std::atomic<int64_t> live{0};
  std::atomic<bool> freedSinceTrim{false};
  std::atomic<bool> busy{false};  // a trim runs, or is about to
  std::mutex lock;                // held while a trim runs
  uint64_t runs = 0;
};

void trimGateThreadBegins(TrimGate* g);
// At the end of a counted thread's teardown; `freed`: it disposed host
// profilers.  Runs `trim` as above; true when this call trimmed.
bool trimGateThreadEnds(TrimGate* g, bool freed, TrimFunction trim);

// The process-wide gate over malloc_trim(0), for the Workers.
void memTrimWorkerBegins();
void memTrimWorkerEnds(bool freedHostProfilers);
// Trims run so far.
uint64_t memTrimRuns();

}  // namespace spanprof

#endif
