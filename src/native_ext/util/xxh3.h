// XXH3, 64-bit variant, with the default secret and seed 0: the hash that
// keys the trace-id filters.  Scalar code for every input length; the values
// are those of the reference xxHash library (0.8.x).
#ifndef SPANPROF_UTIL_XXH3_H
#define SPANPROF_UTIL_XXH3_H

#include <cstddef>
#include <cstdint>

namespace spanprof {

// XXH3-64 of `length` bytes at `data` (may be null when length is 0).
uint64_t xxh3Hash64(const void* data, size_t length);

// The low and high halves of the 128-bit product a * b, XORed: the mixing
// step of XXH3.  Exposed for tests: this is the form used where the compiler
// has no 128-bit integer type.
uint64_t xxh3MulFold64Portable(uint64_t a, uint64_t b);

}  // namespace spanprof

#endif
