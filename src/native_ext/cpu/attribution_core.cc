#include "cpu/attribution_core.h"

#include <cstring>

namespace spanprof {

SampleKind sampleKindOf(const char* functionName, const char* scriptName, bool childOfRoot) {
  if (!childOfRoot || functionName == nullptr || (scriptName != nullptr && scriptName[0] != '\0')) {
    return kSampleJavaScript;
  }
  if (std::strcmp(functionName, "(idle)") == 0) return kSampleIdle;
  if (std::strcmp(functionName, "(program)") == 0 || std::strcmp(functionName, "(garbage collector)") == 0) {
    return kSampleHost;
  }
  return kSampleJavaScript;
}

namespace {
bool sameIds(const IdPair* a, const IdPair* b) { return std::memcmp(a, b, sizeof(IdPair)) == 0; }
}  // namespace

int64_t attributionGapNs(int64_t samplingIntervalNs) {
  constexpr int64_t kMinGapNs = 1000000;
  if (samplingIntervalNs <= kMinGapNs / 2) return kMinGapNs;
  if (samplingIntervalNs > INT64_MAX / 2) return INT64_MAX;
  return 2 * samplingIntervalNs;
}

void attributionApply(const ActivationStore* store, const uint8_t* kinds, const int64_t* times, uint32_t* pairs,
                      size_t n, int64_t gapNs, AttributionCarry* carry) {
  // The pair JavaScript ran under last (kNoPair: none, or no JavaScript);
  // until this profile has a sample that is not the host's, the carry
  // stands for it.  `unbroken`: no gap since that sample.
  uint32_t last = kNoPair;
  bool fromCarry = true;
  bool unbroken = carry->unbroken;
  bool sampled = carry->sampled;
  int64_t lastNs = carry->lastNs;
  for (size_t i = 0; i < n; ++i) {
    const int64_t t = times[i];
    // Unsigned: a clock that went back reads as a gap, never as an overflow.
    const bool close = sampled &&
                       static_cast<uint64_t>(t) - static_cast<uint64_t>(lastNs) <= static_cast<uint64_t>(gapNs);
    sampled = true;
    lastNs = t;
    switch (kinds[i]) {
      case kSampleIdle:
        pairs[i] = kNoPair;
        last = kNoPair;
        fromCarry = false;
        unbroken = true;
        break;
      case kSampleHost:
        unbroken = unbroken && close;
        if (pairs[i] == kNoPair) break;
        if (!unbroken) {
          pairs[i] = kNoPair;
        } else if (fromCarry) {
          if (!carry->underIds || !sameIds(&carry->ids, activationStorePairAt(store, pairs[i]))) pairs[i] = kNoPair;
        } else if (pairs[i] != last) {
          pairs[i] = kNoPair;
        }
        break;
      default:
        last = pairs[i];
        fromCarry = false;
        unbroken = true;
        break;
    }
  }
  carry->sampled = sampled;
  carry->lastNs = lastNs;
  carry->unbroken = unbroken;
  if (fromCarry) return;
  carry->underIds = last != kNoPair;
  if (carry->underIds) carry->ids = *activationStorePairAt(store, last);
}

}  // namespace spanprof
