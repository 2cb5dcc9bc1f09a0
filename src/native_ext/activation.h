// Activation records of the CPU profilers and the 100 ms time buckets that
// ended activations are filed into.  Everything here is plain data; all
// memory comes from the owning profiler's arena and is dropped at once when
// that arena is rewound.
#ifndef SPANPROF_ACTIVATION_H
#define SPANPROF_ACTIVATION_H

#include <cstdint>

#include "util/arena.h"

namespace spanprof {

constexpr int kTraceIdLength = 32;
constexpr int kSpanIdLength = 16;
constexpr int64_t kSlotNs = 100000000;  // one time slot: 100 ms
constexpr int kBucketActivations = 64;
constexpr int kPageSlots = 384;

struct Activation {
  char traceId[kTraceIdLength];  // caller's text, no terminator
  char spanId[kSpanIdLength];
  int64_t startNs;  // monotonic
  int64_t endNs;    // meaningless while open
};

// Open activations of one context object, oldest first.  Lives in place in
// a hash table's values array, so nothing may point into it.
struct ActivationStack {
  int32_t count;
  int32_t capacity;  // 2 while inline, then 8, 12, 18, ...
  Activation inlinePair[2];
  Activation* arenaArray;  // null while the inline pair is in use
};

struct TimeBucket {
  Activation activations[kBucketActivations];
  int64_t count;
  TimeBucket* next;  // overflow bucket of the same slot
  TimeBucket* tail;  // in a slot's first bucket: the chain's last bucket (null: itself)
};

struct BucketPage {
  TimeBucket buckets[kPageSlots];
  BucketPage* nextPage;
};

inline ActivationStack emptyActivationStack() {
  ActivationStack s{};
  s.capacity = 2;
  return s;
}

// An empty page or overflow bucket from the arena, or null.  Only the
// fields that say what a record holds are cleared (counts and links): the
// activations behind a count are never read, and a page is 1.5 MiB.
BucketPage* newBucketPage(Arena* arena);
TimeBucket* newTimeBucket(Arena* arena);

// Time slot of monotonic time t, counted in 100 ms steps from `startNs`
// (truncated toward zero).
int64_t timeSlot(int64_t t, int64_t startNs);

// Place for a new top activation, or null when the arena has no memory (the
// stack is then unchanged).  The caller fills the fields.
Activation* pushActivation(ActivationStack* stack, Arena* arena);
// Pops the top activation and returns it; null on an empty stack.
Activation* popActivation(ActivationStack* stack);
// First bucket of `slot` (>= 0), adding missing pages; null when a page can't
// be had or the slot is negative.
TimeBucket* bucketForSlot(BucketPage* firstPage, Arena* arena, int64_t slot);
// Appends a copy to the slot's chain; dropped for this slot when an overflow
// bucket can't be had.
void fileActivation(Arena* arena, TimeBucket* bucket, const Activation* activation);
// Where filing into one profile's pages stands: the page of the latest
// filing and its index in the chain, so that filing into a later slot needs
// no walk from the first page; and the last bucket of the latest filing's
// slot with where that slot begins (ns after the profile's start), so that
// an activation within that slot is appended there without computing slots
// while the bucket has room.  All zero for a fresh or reset profile.
struct FilingCursor {
  BucketPage* page;
  int64_t pageIndex;
  TimeBucket* last;
  int64_t lastSlotBeginNs;
};

// Files a copy into every slot from that of startNs to that of endNs,
// taking the first page when *firstPage is still null (dropped when it
// can't be had), and moves the cursor to this filing.
void fileEndedActivation(BucketPage** firstPage, FilingCursor* cursor, Arena* arena, int64_t profileStartNs,
                         const Activation* activation);
// The activation covering t (startNs <= t <= endNs) with the latest start; the
// first filed wins among equal starts.  Null when none covers t.
// Reads only: a slot whose page was never added holds nothing.
const Activation* findCoveringActivation(const BucketPage* firstPage, int64_t profileStartNs,
                                         int64_t t);

}  // namespace spanprof

#endif
