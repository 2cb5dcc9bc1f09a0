#include "clock/wall_clock_core.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <time.h>
#endif

namespace spanprof {

#ifdef _WIN32
int64_t wallClockFileTime() {
  FILETIME ft;
  GetSystemTimePreciseAsFileTime(&ft);
  ULARGE_INTEGER v;
  v.LowPart = ft.dwLowDateTime;
  v.HighPart = ft.dwHighDateTime;
  return static_cast<int64_t>(v.QuadPart);
}
#else
int64_t wallClockFileTime() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  // tv_nsec is in [0, 1e9), so the sum is the floor of the instant in 100 ns
  // units also for times before 1970 (negative tv_sec).
  return static_cast<int64_t>(ts.tv_sec) * 10000000 + static_cast<int64_t>(ts.tv_nsec) / 100 + kFileTimeUnixEpoch;
}
#endif

}  // namespace spanprof
