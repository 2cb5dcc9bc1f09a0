/*
 * Thins out a profile's samples through one selector, set up once and then asked about each sample
 * in turn. An accepted sample advances the selector's bound, so the answers depend on the order of
 * the calls.
 */
#include "cpu/sample_select_core.h"

#include "util/wrap.h"

namespace spanprof {

SampleSelector sampleSelectorInit(int64_t monotonicStartNs, int64_t cutoffDelayNs, int64_t readyAtNs,
                                  int64_t samplingIntervalNs, bool onlyCovered, int64_t hostStartNs) {
  SampleSelector s;
  s.monotonicStartNs = monotonicStartNs;
  s.windowStartNs = saturatingAdd(monotonicStartNs, cutoffDelayNs);
  s.readyAtNs = readyAtNs;
  s.samplingIntervalNs = samplingIntervalNs;
  s.onlyCovered = onlyCovered;
  s.bound = hostStartNs;
  return s;
}

bool sampleSelectorAccept(SampleSelector* s, int64_t t, bool covered) {
  // Either time opens the window, so the earlier one decides.
  if (!(t >= s->windowStartNs || t >= s->readyAtNs)) return false;
  if (t < s->bound) return false;
  if (s->onlyCovered && !covered) return false;
  // The bound moves one interval per kept sample, not from the sample's time.
  s->bound = saturatingAdd(s->bound, s->samplingIntervalNs);
  return true;
}

}  // namespace spanprof
