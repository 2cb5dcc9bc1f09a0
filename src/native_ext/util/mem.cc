#include "util/mem.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

namespace spanprof {

namespace {
// Every thread that runs the add-on allocates through here.  The request
// count is a relaxed counter; the injection plan is read under its lock,
// and only while one is set (tests), so that normal allocation costs one
// relaxed load and one relaxed increment.
std::atomic<bool> gInjecting{false};
std::atomic<uint64_t> gRequests{0};
std::mutex gPlanLock;
int64_t gSkip = 0;
int64_t gFail = 0;  // > 0: that many failures left; < 0: fail for good

bool shouldFail() {
  gRequests.fetch_add(1, std::memory_order_relaxed);
  if (!gInjecting.load(std::memory_order_relaxed)) return false;
  std::lock_guard<std::mutex> lock(gPlanLock);
  if (!gInjecting.load(std::memory_order_relaxed)) return false;
  if (gSkip > 0) {
    --gSkip;
    return false;
  }
  if (gFail < 0) return true;
  if (gFail > 0) {
    if (--gFail == 0) gInjecting.store(false, std::memory_order_relaxed);
    return true;
  }
  gInjecting.store(false, std::memory_order_relaxed);
  return false;
}
}  // namespace

void* memZeroAlloc(size_t size) {
  if (shouldFail()) return nullptr;
  return std::calloc(1, size == 0 ? 1 : size);
}

void* memRealloc(void* p, size_t size) {
  if (shouldFail()) return nullptr;
  return std::realloc(p, size == 0 ? 1 : size);
}

void memFree(void* p) { std::free(p); }

void memInjectFailures(int64_t skip, int64_t fail) {
  std::lock_guard<std::mutex> lock(gPlanLock);
  gSkip = skip < 0 ? 0 : skip;
  gFail = fail;
  gInjecting.store(fail != 0, std::memory_order_relaxed);
}

void memClearFailures() {
  std::lock_guard<std::mutex> lock(gPlanLock);
  gSkip = 0;
  gFail = 0;
  gInjecting.store(false, std::memory_order_relaxed);
}

uint64_t memRequestCount() { return gRequests.load(std::memory_order_relaxed); }

}  // namespace spanprof
