/*
 * Keeps a stack of open activations and copies each ended one whole into every 100 ms slot it
 * overlaps, so that a lookup by time reads a single slot. Slots lie in a chain of pages; a slot
 * with more than 64 records goes on in linked overflow buckets. The filing cursor points into the
 * arena, so it and the first-page pointer must be zeroed whenever that arena is rewound.
 */
#include "activation.h"

#include <cstdint>
#include <cstring>

#include "util/wrap.h"

namespace spanprof {

namespace {
void clearBucket(TimeBucket* b) {
  b->count = 0;
  b->next = nullptr;
  b->tail = nullptr;
}
}  // namespace

BucketPage* newBucketPage(Arena* arena) {
  bool zero = false;
  auto* page = static_cast<BucketPage*>(arenaAllocateUncleared(arena, sizeof(BucketPage), &zero));
  if (page == nullptr || zero) return page;  // fresh memory: untouched, not resident
  for (TimeBucket& b : page->buckets) clearBucket(&b);
  page->nextPage = nullptr;
  return page;
}

TimeBucket* newTimeBucket(Arena* arena) {
  bool zero = false;
  auto* bucket = static_cast<TimeBucket*>(arenaAllocateUncleared(arena, sizeof(TimeBucket), &zero));
  if (bucket != nullptr && !zero) clearBucket(bucket);
  return bucket;
}

int64_t timeSlot(int64_t t, int64_t startNs) {
  // The difference of two monotonic readings; computed without overflow.
  return wrapSub(t, startNs) / kSlotNs;
}

Activation* pushActivation(ActivationStack* stack, Arena* arena) {
  if (stack->arenaArray == nullptr) {
    if (stack->count < 2) return &stack->inlinePair[stack->count++];
    auto* array = static_cast<Activation*>(arenaAllocate(arena, sizeof(Activation) * 8));
    if (array == nullptr) return nullptr;
    // The live records move here, so pointers from earlier pushes go stale. Setting arenaArray is
    // what switches push and pop over to the array.
    std::memcpy(array, stack->inlinePair, sizeof(Activation) * static_cast<size_t>(stack->count));
    stack->arenaArray = array;
    stack->capacity = 8;
  }
  if (stack->count >= stack->capacity) {
    // In 64 bits so that no capacity can overflow the conversion.
    auto grown = static_cast<int64_t>(static_cast<double>(stack->capacity) * 1.5);
    // Capacity goes 8, 12, 18, 27, 40 (40.5 cut down). count has not moved yet, so a refusal
    // leaves the stack as it was.
    if (grown <= stack->capacity || grown > INT32_MAX) return nullptr;
    auto newCapacity = static_cast<int32_t>(grown);
    auto* array = static_cast<Activation*>(
        arenaAllocate(arena, sizeof(Activation) * static_cast<uint64_t>(newCapacity)));
    if (array == nullptr) return nullptr;
    std::memcpy(array, stack->arenaArray, sizeof(Activation) * static_cast<size_t>(stack->count));
    stack->arenaArray = array;
    stack->capacity = newCapacity;
  }
  return &stack->arenaArray[stack->count++];
}

Activation* popActivation(ActivationStack* stack) {
  if (stack->count <= 0) return nullptr;
  --stack->count;
  // The record stays in place above the new top and is readable only until the next push reuses
  // it.
  return stack->arenaArray != nullptr ? &stack->arenaArray[stack->count]
                                      : &stack->inlinePair[stack->count];
}

namespace {
// Page `pageIndex` of the chain, walking from `page` (page number `at`) and
// adding pages missing on the way; null when a page can't be had.
BucketPage* pageAt(BucketPage* page, int64_t at, int64_t pageIndex, Arena* arena) {
  // Links lead forward only, so `page` must lie at or before pageIndex. Pages linked before a
  // failed allocation stay in the chain for later calls.
  for (; at < pageIndex; ++at) {
    if (page->nextPage == nullptr) {
      BucketPage* fresh = newBucketPage(arena);
      if (fresh == nullptr) return nullptr;
      page->nextPage = fresh;
    }
    page = page->nextPage;
  }
  return page;
}
}  // namespace

TimeBucket* bucketForSlot(BucketPage* firstPage, Arena* arena, int64_t slot) {
  if (firstPage == nullptr || slot < 0) return nullptr;
  const int64_t pageIndex = slot / kPageSlots;
  BucketPage* page = pageAt(firstPage, 0, pageIndex, arena);
  // Slot 1000 is on page 2 (1000 / 384), at index 1000 - 768 = 232.
  return page == nullptr ? nullptr : &page->buckets[slot - pageIndex * kPageSlots];
}

void fileActivation(Arena* arena, TimeBucket* bucket, const Activation* activation) {
  // The first bucket remembers the chain's end, so that filing stays
  // constant-time however many activations a slot holds.
  TimeBucket* last = bucket->tail != nullptr ? bucket->tail : bucket;
  while (last->next != nullptr) last = last->next;
  if (last->count >= kBucketActivations) {
    TimeBucket* fresh = newTimeBucket(arena);
    if (fresh == nullptr) return;
    last->next = fresh;
    last = fresh;
  }
  bucket->tail = last;
  last->activations[last->count++] = *activation;
}

void fileEndedActivation(BucketPage** firstPage, FilingCursor* cursor, Arena* arena, int64_t profileStartNs,
                         const Activation* activation) {
  const int64_t begin = wrapSub(activation->startNs, profileStartNs);
  const int64_t end = wrapSub(activation->endNs, profileStartNs);
  TimeBucket* last = cursor->last;
  // With the cursor's slot beginning at 300 ms, an activation from 310 to 390 ms is appended
  // directly; one ending at 400 ms also belongs to slot 4 and takes the loop below.
  if (last != nullptr && begin >= cursor->lastSlotBeginNs && wrapSub(end, cursor->lastSlotBeginNs) < kSlotNs &&
      last->count < kBucketActivations) {
    last->activations[last->count++] = *activation;
    return;
  }
  int64_t first = begin / kSlotNs;
  const int64_t lastSlot = end / kSlotNs;
  // An activation begun before the profile is filed from slot 0 on; one from 250 to 420 ms goes
  // into slots 2, 3 and 4.
  if (first < 0) first = 0;
  for (int64_t s = first; s <= lastSlot; ++s) {
    if (*firstPage == nullptr && (*firstPage = newBucketPage(arena)) == nullptr) continue;
    // From the cursor's page when the slot lies on or after it.
    const int64_t pageIndex = s / kPageSlots;
    const bool fromCursor = cursor->page != nullptr && pageIndex >= cursor->pageIndex;
    BucketPage* page = fromCursor ? pageAt(cursor->page, cursor->pageIndex, pageIndex, arena)
                                  : pageAt(*firstPage, 0, pageIndex, arena);
    if (page == nullptr) continue;
    cursor->page = page;
    cursor->pageIndex = pageIndex;
    TimeBucket* bucket = &page->buckets[s - pageIndex * kPageSlots];
    fileActivation(arena, bucket, activation);
    if (s == lastSlot) {
      // Read after the filing, which may have added an overflow bucket. Both fields change
      // together, so they describe the same slot.
      cursor->last = bucket->tail != nullptr ? bucket->tail : bucket;
      cursor->lastSlotBeginNs = s * kSlotNs;
    }
  }
}

const Activation* findCoveringActivation(const BucketPage* firstPage, int64_t profileStartNs,
                                         int64_t t) {
  // Truncation also puts a t less than 100 ms before the start into slot 0; the startNs comparison
  // below still decides.
  int64_t slot = timeSlot(t, profileStartNs);
  if (firstPage == nullptr || slot < 0) return nullptr;
  const BucketPage* page = firstPage;
  for (int64_t steps = slot / kPageSlots; steps > 0; --steps) {
    page = page->nextPage;
    if (page == nullptr) return nullptr;
  }
  const Activation* best = nullptr;
  for (const TimeBucket* b = &page->buckets[slot % kPageSlots]; b != nullptr; b = b->next) {
    for (int64_t i = 0; i < b->count; ++i) {
      const Activation* a = &b->activations[i];
      // With activations of 0 to 90 ms and 20 to 40 ms, t = 30 ms gives the inner one and t = 60
      // ms the outer.
      if (a->startNs <= t && t <= a->endNs && (best == nullptr || a->startNs > best->startNs)) {
        best = a;
      }
    }
  }
  return best;
}

}  // namespace spanprof
