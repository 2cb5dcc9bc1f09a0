// The three instances of the generic hash table.
#ifndef SPANPROF_TABLES_H
#define SPANPROF_TABLES_H

#include <cstdint>

#include "activation.h"
#include "util/hash_table.h"

namespace spanprof {

// Sample id of the host's allocation profile -> generation that last saw it.
using SampleGenerationMap = OpenHashTable<uint64_t, uint64_t, HashU64>;
// Identity hash of a context object -> its open activations.
using ContextStackMap = OpenHashTable<uint32_t, ActivationStack, HashU32>;
// XXH3-64 hashes of the admitted trace identifiers.
using TraceIdFilterSet = OpenHashTable<uint64_t, NoValue, HashU64>;

}  // namespace spanprof

#endif
