// What the native tests share: trace and span ids made from a number, a fake
// monotonic clock that counts its readings, and a fixture around the
// registry of the thread under test.
#ifndef SPANPROF_TEST_NATIVE_SUPPORT_H
#define SPANPROF_TEST_NATIVE_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "context/activation_core.h"
#include "cpu/registry_core.h"
#include "util/mem.h"

namespace spanprof {
namespace test {

// 32 trace and 16 span characters (decimal digits, NUL-terminated) that
// differ by `n`.
struct Ids {
  char trace[kTraceIdLength + 1];
  char span[kSpanIdLength + 1];
};
inline Ids idsFor(int n) {
  Ids ids;
  std::snprintf(ids.trace, sizeof ids.trace, "%032d", n + 1);
  std::snprintf(ids.span, sizeof ids.span, "%016d", n + 1);
  return ids;
}

// The registry of the thread under test.
inline ProfilerRegistry gRegistry = {};

// The clock the context calls are given: it reads `now` and counts the
// readings.
struct FakeClock {
  static inline int64_t now = 0;
  static inline int reads = 0;
  static int64_t read() {
    ++reads;
    return now;
  }
};

// gRegistry empty at the start of every test
// and released at its end, with no allocation failure planned any more.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { registryRelease(&gRegistry); }
  void TearDown() override {
    memClearFailures();
    registryRelease(&gRegistry);
  }
  // A new profiler named `name`, running, whose profile started at `startNs`.
  static Profiler* runningProfiler(const char* name, int64_t startNs) {
    Profiler* p = registryCreateProfiler(&gRegistry, name, std::strlen(name));
    EXPECT_NE(p, nullptr);
    if (p == nullptr) return nullptr;
    registrySetRunning(&gRegistry, p, true);
    p->monotonicStartNs = startNs;
    return p;
  }
};

}  // namespace test
}  // namespace spanprof

#endif
