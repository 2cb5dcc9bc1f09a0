#include "mem.h"

#include <cstdlib>

namespace spanprof {

namespace {
int64_t gSkip = 0;
int64_t gFail = 0;  // > 0: that many failures left; < 0: fail for good
bool gInjecting = false;
uint64_t gRequests = 0;

bool shouldFail() {
  ++gRequests;
  if (!gInjecting) return false;
  if (gSkip > 0) {
    --gSkip;
    return false;
  }
  if (gFail < 0) return true;
  if (gFail > 0) {
    if (--gFail == 0) gInjecting = false;
    return true;
  }
  gInjecting = false;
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
  gSkip = skip < 0 ? 0 : skip;
  gFail = fail;
  gInjecting = fail != 0;
}

void memClearFailures() {
  gSkip = 0;
  gFail = 0;
  gInjecting = false;
}

uint64_t memRequestCount() { return gRequests; }

}  // namespace spanprof
