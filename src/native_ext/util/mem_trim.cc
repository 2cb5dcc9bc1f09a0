#include "util/mem_trim.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace spanprof {

void trimGateThreadBegins(TrimGate* g) { g->live.fetch_add(1, std::memory_order_acq_rel); }

bool trimGateThreadEnds(TrimGate* g, bool freed, TrimFunction trim) {
  if (freed) g->freedSinceTrim.store(true, std::memory_order_release);
  // Exactly one thread takes the count to 0 each time it gets there: it
  // waits for a trim still running, and trims after it when anything was
  // freed since that one started.  (Every other end has counted down
  // before, so its mark is seen here.)
  if (g->live.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    g->busy.store(true, std::memory_order_release);
    std::lock_guard<std::mutex> hold(g->lock);
    const bool trimmed = g->freedSinceTrim.exchange(false, std::memory_order_acq_rel);
    if (trimmed) {
      trim();
      ++g->runs;
    }
    g->busy.store(false, std::memory_order_release);
    return trimmed;
  }
  // The others trim what they freed unless a trim is running already; what
  // it misses, a later end (the last one at the latest) trims.  (A flag
  // rather than the lock's try_lock, which would need glibc 2.34 when built
  // against it.)
  if (!freed || g->busy.exchange(true, std::memory_order_acq_rel)) return false;
  std::lock_guard<std::mutex> hold(g->lock);
  g->freedSinceTrim.store(false, std::memory_order_release);
  trim();
  ++g->runs;
  g->busy.store(false, std::memory_order_release);
  return true;
}

namespace {
TrimGate gWorkers;

void trimAllArenas() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}
}  // namespace

void memTrimWorkerBegins() { trimGateThreadBegins(&gWorkers); }

void memTrimWorkerEnds(bool freedHostProfilers) { trimGateThreadEnds(&gWorkers, freedHostProfilers, trimAllArenas); }

uint64_t memTrimRuns() {
  std::lock_guard<std::mutex> hold(gWorkers.lock);
  return gWorkers.runs;
}

}  // namespace spanprof
