// Minimum, maximum, sum and count of signed 64-bit samples.  All zero is the
// empty accumulator; the sum wraps around on overflow.
#ifndef SPANPROF_METRICS_STAT_CORE_H
#define SPANPROF_METRICS_STAT_CORE_H

#include <cstdint>

#include "util/wrap.h"

namespace spanprof {

struct StatAccumulator {
  int64_t min;
  int64_t max;
  int64_t sum;
  int64_t count;
};

inline void statAdd(StatAccumulator* acc, int64_t x) {
  if (acc->count == 0) {
    acc->min = x;
    acc->max = x;
  } else {
    if (x < acc->min) acc->min = x;
    if (x > acc->max) acc->max = x;
  }
  acc->sum = wrapAdd(acc->sum, x);
  acc->count = wrapAdd(acc->count, 1);
}

// sum / count truncated toward zero; 0 for an empty accumulator.
inline int64_t statAverage(const StatAccumulator* acc) {
  if (acc->count <= 0) return 0;
  return acc->sum / acc->count;
}

inline void statZero(StatAccumulator* acc) { *acc = StatAccumulator{}; }

// Garbage-collection kinds: tag 0 takes every collection, tags 1-4 one
// engine collection type each.
struct GcStatRecord {
  int32_t kind;
  StatAccumulator duration;   // ns
  StatAccumulator collected;  // bytes freed; negative when the heap grew
};

constexpr int kGcKinds = 5;

// Record index fed by an engine GC type (1, 4, 8, 16), or -1 for a type that
// feeds only the "all" record.
inline int gcKindForType(int type) {
  switch (type) {
    case 1: return 1;
    case 4: return 2;
    case 8: return 3;
    case 16: return 4;
    default: return -1;
  }
}

inline const char* gcKindKey(int32_t kind) {
  switch (kind) {
    case 1: return "scavenge";
    case 2: return "mark_sweep_compact";
    case 3: return "incremental_marking";
    case 4: return "process_weak_callbacks";
    default: return "all";
  }
}

}  // namespace spanprof

#endif
