// The precise wall clock, as a count of 100 ns units since 1601-01-01 UTC
// (the Windows file-time epoch), and the conversions the profilers report.
#ifndef SPANPROF_CLOCK_WALL_CLOCK_CORE_H
#define SPANPROF_CLOCK_WALL_CLOCK_CORE_H

#include <cstdint>

namespace spanprof {

// 100 ns units between 1601-01-01 and 1970-01-01.
constexpr int64_t kFileTimeUnixEpoch = 116444736000000000LL;

// The system's most precise real-time clock in 100 ns units since 1601.
int64_t wallClockFileTime();

// File time -> nanoseconds since 1970 at microsecond precision.
inline int64_t fileTimeToUnixNsMicroPrecision(int64_t fileTime) {
  return ((fileTime - kFileTimeUnixEpoch) / 10) * 1000;
}

// Wall clock now, ns since 1970 at microsecond precision.
inline int64_t wallClockNowNs() { return fileTimeToUnixNsMicroPrecision(wallClockFileTime()); }

// File time -> whole milliseconds since 1970 (truncated toward zero).
inline int64_t fileTimeToUnixMs(int64_t fileTime) { return (fileTime - kFileTimeUnixEpoch) / 10000; }

}  // namespace spanprof

#endif
