// Which samples of a finished host CPU profile go into the output: the time
// window after a (re)start and the rate bound of one sample per interval.
// Whether an activation covers a sample is decided before
// (context/activation_match_core.h).
#ifndef SPANPROF_CPU_SAMPLE_SELECT_CORE_H
#define SPANPROF_CPU_SAMPLE_SELECT_CORE_H

#include <cstdint>

namespace spanprof {

struct SampleSelector {
  int64_t monotonicStartNs;
  int64_t windowStartNs;  // monotonicStartNs + cutoff delay, clamped
  int64_t readyAtNs;
  int64_t samplingIntervalNs;
  bool onlyCovered;
  int64_t bound;  // next sample must be at or after this time
};

// Host profile times are microseconds on the monotonic clock.
inline int64_t hostMicrosToNs(int64_t us) { return static_cast<int64_t>(static_cast<uint64_t>(us) * 1000u); }

SampleSelector sampleSelectorInit(int64_t monotonicStartNs, int64_t cutoffDelayNs, int64_t readyAtNs,
                                  int64_t samplingIntervalNs, bool onlyCovered, int64_t hostStartNs);

// Decides on the sample at monotonic time t (ns), which an activation
// covers or not.  True when it is kept.
bool sampleSelectorAccept(SampleSelector* s, int64_t t, bool covered);

// Wall-clock time of a sample: t shifted by the profile's wall/monotonic
// offset, in wrapping 64-bit arithmetic.
inline int64_t sampleWallNs(int64_t t, int64_t wallStartNs, int64_t monotonicStartNs) {
  return static_cast<int64_t>(static_cast<uint64_t>(t) + static_cast<uint64_t>(wallStartNs) -
                              static_cast<uint64_t>(monotonicStartNs));
}

}  // namespace spanprof

#endif
