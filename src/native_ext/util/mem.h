// C-heap allocation used by every native structure of the add-on.
//
// All zero-filled allocations, reallocations and frees go through these
// functions so that tests can make allocations fail on purpose and exercise
// the out-of-memory paths for real.  The seam costs one predictable branch
// and a relaxed counter increment, and is safe to use from several threads
// at once (a plan of failures applies to whichever thread allocates next).
#ifndef SPANPROF_UTIL_MEM_H
#define SPANPROF_UTIL_MEM_H

#include <cstddef>
#include <cstdint>

namespace spanprof {

// Zero-filled block of `size` bytes, or null.
void* memZeroAlloc(size_t size);
// Resize `p` to `size` bytes (new bytes are not cleared), or null; on null
// the old block is left untouched.
void* memRealloc(void* p, size_t size);
void memFree(void* p);

// Fault injection: the next `skip` allocations succeed, the `fail` after
// them return null, and then allocation is normal again.  A `fail` below 0
// makes every allocation after the skipped ones fail until the next call.
void memInjectFailures(int64_t skip, int64_t fail);
// Back to normal allocation.
void memClearFailures();
// Number of allocation requests (zero-filled or reallocation) seen so far.
uint64_t memRequestCount();

}  // namespace spanprof

#endif
