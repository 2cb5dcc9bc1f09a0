// Which ended activation covers each sample of a profile: the one with the
// latest start among those with start <= t <= end; among equal starts, the
// one that ended (was filed) first.
//
// Linear in samples + activations.  A block whose records can't cover a
// sample (no sample between its earliest start and its last end) is passed
// over from its header; the other records are checked against the samples
// with a pointer that moves with their ends.  The activations that cover a
// sample are put in start order (most often they already are; otherwise a
// radix sort) and swept with the samples through a stack.
#ifndef SPANPROF_CONTEXT_ACTIVATION_MATCH_CORE_H
#define SPANPROF_CONTEXT_ACTIVATION_MATCH_CORE_H

#include <cstddef>
#include <cstdint>

#include "context/activation_core.h"

namespace spanprof {

// Writes to pairs[i] the id pair of the activation covering times[i], or
// kNoPair.  The times may come in any order (in time order they need no
// sorting).  Scratch memory comes from the C heap and is released before
// the call returns; without it, the same answers come from a slower search
// that needs none.
void activationStoreMatchSamples(const ActivationStore* store, const int64_t* times, size_t n, uint32_t* pairs);

// The slow search on its own (no memory): for tests, which compare the two.
void activationStoreMatchSamplesWithoutMemory(const ActivationStore* store, const int64_t* times, size_t n,
                                              uint32_t* pairs);

}  // namespace spanprof

#endif
