#include "clock/monotonic.h"

#include <uv.h>

#include <cstdio>
#include <cstring>
#include <ctime>

namespace spanprof {

TickClock gMonotonicClock = {0, 0, 0, 0, kFirstCleanTicks, 0, 0, false, false, 0, INT64_MIN};

namespace {
// Constant-initialised (no guard on the reads): a thread's clock reads the
// system clock until monotonicThreadInit.
thread_local TickClock tThreadClock = {0, 0, 0, 0, kFirstCleanTicks, 0, 0, false, false, 0, INT64_MIN};
// Whether the counter may be used at all; set once by monotonicClockInit.
bool gCounterUsable = false;
}  // namespace

int64_t monotonicSystemNs() {
#if defined(__linux__)
  // uv_hrtime reads this clock through clock_gettime; reading it directly
  // leaves out two calls.
  struct timespec t;
  if (clock_gettime(CLOCK_MONOTONIC, &t) == 0) {
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + static_cast<int64_t>(t.tv_nsec);
  }
#endif
  return static_cast<int64_t>(uv_hrtime());
}

uint64_t tickCounterRead() {
#ifdef SPANPROF_TICK_COUNTER
  return __rdtsc();
#else
  return 0;
#endif
}

namespace {
// True when the kernel keeps CLOCK_MONOTONIC on the time-stamp counter: it
// has then checked that the counter runs at a constant rate and agrees
// across processors.
bool kernelClockIsTsc() {
#ifdef SPANPROF_TICK_COUNTER
  FILE* f = std::fopen("/sys/devices/system/clocksource/clocksource0/current_clocksource", "r");
  if (f == nullptr) return false;
  char name[32] = {0};
  const bool read = std::fgets(name, sizeof name, f) != nullptr;
  std::fclose(f);
  return read && std::strcmp(name, "tsc\n") == 0;
#else
  return false;
#endif
}
}  // namespace

// Any thread's first load decides, once for the process; only the main
// thread reads the clock afterwards.
// A function-local static rather than std::call_once, whose pthread_once
// needs glibc 2.34 when built against a newer one.
void monotonicClockInit() {
  static const bool initialised = (gCounterUsable = kernelClockIsTsc(), tickClockInit(&gMonotonicClock, gCounterUsable),
                                   true);
  (void)initialised;
}

void monotonicThreadInit() { tickClockInit(&tThreadClock, gCounterUsable); }

int64_t monotonicThreadRead() {
#ifdef SPANPROF_TICK_COUNTER
  TickClock* c = &tThreadClock;
  if (c->ticksUsable) return tickClockRead(c, __rdtsc(), tickCounterRead, monotonicSystemNs);
#endif
  return tickClockAnchor(&tThreadClock, 0, tickCounterRead, monotonicSystemNs);
}

int64_t monotonicThreadReadExact() {
  return tickClockAnchor(&tThreadClock, tickCounterRead(), tickCounterRead, monotonicSystemNs);
}

}  // namespace spanprof
