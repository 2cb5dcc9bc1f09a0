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

void attributionApply(const ActivationStore* store, const uint8_t* kinds, uint32_t* pairs, size_t n,
                      AttributionCarry* carry) {
  // The pair JavaScript ran under last (kNoPair: none, or no JavaScript);
  // until this profile has a sample that is not the host's, the carry
  // stands for it.
  uint32_t last = kNoPair;
  bool fromCarry = true;
  for (size_t i = 0; i < n; ++i) {
    switch (kinds[i]) {
      case kSampleIdle:
        pairs[i] = kNoPair;
        last = kNoPair;
        fromCarry = false;
        break;
      case kSampleHost:
        if (pairs[i] == kNoPair) break;
        if (fromCarry) {
          if (!carry->underIds || !sameIds(&carry->ids, activationStorePairAt(store, pairs[i]))) pairs[i] = kNoPair;
        } else if (pairs[i] != last) {
          pairs[i] = kNoPair;
        }
        break;
      default:
        last = pairs[i];
        fromCarry = false;
        break;
    }
  }
  if (fromCarry) return;
  carry->underIds = last != kNoPair;
  if (carry->underIds) carry->ids = *activationStorePairAt(store, last);
}

}  // namespace spanprof
