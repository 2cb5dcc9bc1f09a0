// Which samples keep the ids of the activation that covers them.  Two
// rules, applied to every sample of a host profile in the host's order
// before the samples are selected for the output:
//
// - a sample of the host's "(idle)" node carries no ids: the thread was
//   waiting, which is no span's work, whatever was left entered across the
//   wait;
// - a sample of the host's own work, "(program)" or "(garbage collector)",
//   keeps its ids only when the thread last ran JavaScript under the same
//   ids: the sample before it, past any host samples in between, is a
//   JavaScript sample that the same activation pair covers, and no two
//   samples from that one to this lie more than two sampling intervals (at
//   least 1 ms) apart.  A host sample after an idle one, after a gap (where
//   the host doesn't sample a wait, the wait shows as one), after
//   JavaScript of another span or of none, or at the start of a recording
//   carries none.
//
// A collection hands the last sample's state on to the next profile of the
// same recording, so the rule reads across a collect as within a profile.
// JavaScript samples keep what covers them.
#ifndef SPANPROF_CPU_ATTRIBUTION_CORE_H
#define SPANPROF_CPU_ATTRIBUTION_CORE_H

#include <cstddef>
#include <cstdint>

#include "context/activation_core.h"

namespace spanprof {

enum SampleKind : uint8_t {
  kSampleJavaScript = 0,  // any other node: JavaScript, or the tree's root
  kSampleIdle = 1,        // "(idle)"
  kSampleHost = 2,        // "(program)", "(garbage collector)"
};

// The kind of a node from its function name, its script name and whether
// its parent is the tree's root (the host's nodes are the root's children
// without a script).
SampleKind sampleKindOf(const char* functionName, const char* scriptName, bool childOfRoot);

// What the recording ran last before the samples of the next profile.  All
// zero: nothing yet.
struct AttributionCarry {
  bool sampled;   // a sample was seen; lastNs is its time
  bool underIds;  // the last sample that was not the host's was JavaScript under `ids`...
  bool unbroken;  // ...and no gap lies between it and the last sample
  IdPair ids;
  int64_t lastNs;
};

// The widest gap between two samples that keeps a host sample on the
// JavaScript before it: two intervals, at least 1 ms.
int64_t attributionGapNs(int64_t samplingIntervalNs);

// Applies the rules to pairs[0 .. n) (kNoPair: uncovered) in place, for
// samples at times[0 .. n) in the host's order; the pair numbers are the
// store's.  `carry` is read for the first samples and updated to the state
// after the last one.
void attributionApply(const ActivationStore* store, const uint8_t* kinds, const int64_t* times, uint32_t* pairs,
                      size_t n, int64_t gapNs, AttributionCarry* carry);

}  // namespace spanprof

#endif
