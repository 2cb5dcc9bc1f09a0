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
    std::memcpy(array, stack->inlinePair, sizeof(Activation) * static_cast<size_t>(stack->count));
    stack->arenaArray = array;
    stack->capacity = 8;
  }
  if (stack->count >= stack->capacity) {
    // In 64 bits so that no capacity can overflow the conversion.
    auto grown = static_cast<int64_t>(static_cast<double>(stack->capacity) * 1.5);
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
  return stack->arenaArray != nullptr ? &stack->arenaArray[stack->count]
                                      : &stack->inlinePair[stack->count];
}

TimeBucket* bucketForSlot(BucketPage* firstPage, Arena* arena, int64_t slot) {
  if (firstPage == nullptr || slot < 0) return nullptr;
  BucketPage* page = firstPage;
  int64_t steps = slot / kPageSlots;
  for (int64_t i = 0; i < steps; ++i) {
    if (page->nextPage == nullptr) {
      BucketPage* fresh = newBucketPage(arena);
      if (fresh == nullptr) return nullptr;
      page->nextPage = fresh;
    }
    page = page->nextPage;
  }
  return &page->buckets[slot - steps * kPageSlots];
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

void fileEndedActivation(BucketPage** firstPage, Arena* arena, int64_t profileStartNs,
                         const Activation* activation) {
  if (*firstPage == nullptr) {
    *firstPage = newBucketPage(arena);
    if (*firstPage == nullptr) return;
  }
  int64_t first = timeSlot(activation->startNs, profileStartNs);
  int64_t last = timeSlot(activation->endNs, profileStartNs);
  if (first < 0) first = 0;
  for (int64_t s = first; s <= last; ++s) {
    TimeBucket* bucket = bucketForSlot(*firstPage, arena, s);
    if (bucket != nullptr) fileActivation(arena, bucket, activation);
  }
}

const Activation* findCoveringActivation(const BucketPage* firstPage, int64_t profileStartNs,
                                         int64_t t) {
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
      if (a->startNs <= t && t <= a->endNs && (best == nullptr || a->startNs > best->startNs)) {
        best = a;
      }
    }
  }
  return best;
}

}  // namespace spanprof
