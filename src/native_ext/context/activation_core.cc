/*
 * Tracks which trace and span ids were active when, in two structures: a stack of open activations
 * per context, and a per-profile store of ended ones. Entering a context interns its id pair to a
 * number, which the pushed activation carries; when it is popped, its start, end and number are
 * filed in the store. Interning tries the context's recent pair, then the last pair, then a digest
 * index, and appends just when these fail. Except for the index, memory comes from an arena and is
 * not freed piece by piece, so a store must be reset whenever its arena is rewound.
 */
#include "context/activation_core.h"

#include <cstdint>
#include <cstring>

#include "util/mem.h"
#include "util/wrap.h"
#include "util/xxh3.h"

namespace spanprof {

// Returns an unfilled slot that is already counted. The first two activations live inline; the
// third moves them to an arena array of 8, which then grows by half: 8, 12, 18, 27, 40. `count`
// rises just on success, so a failed push leaves the open activations as they were.
OpenActivation* activationStackPush(ActivationStack* stack, Arena* arena) {
  if (stack->arenaArray == nullptr) {
    if (stack->count < 2) return &stack->inlineSlots[stack->count++];
    auto* array = static_cast<OpenActivation*>(arenaAllocateUncleared(arena, sizeof(OpenActivation) * 8, nullptr));
    if (array == nullptr) return nullptr;
    std::memcpy(array, stack->inlineSlots, sizeof(OpenActivation) * static_cast<size_t>(stack->count));
    // From here on the inline slots are stale. The stack does not go back to them when it shrinks,
    // so push and pop pick the same array by this pointer alone.
    stack->arenaArray = array;
    stack->capacity = 8;
  }
  if (stack->count >= stack->capacity) {
    if (stack->capacity >= kMaxOpenActivations) return nullptr;
    // Truncated, so 27 gives 40. The clamp makes the last growth end exactly at the cap.
    auto grown = static_cast<int64_t>(static_cast<double>(stack->capacity) * 1.5);
    if (grown > kMaxOpenActivations) grown = kMaxOpenActivations;
    auto newCapacity = static_cast<int32_t>(grown);
    auto* array = static_cast<OpenActivation*>(
        arenaAllocateUncleared(arena, sizeof(OpenActivation) * static_cast<uint64_t>(newCapacity), nullptr));
    if (array == nullptr) return nullptr;
    std::memcpy(array, stack->arenaArray, sizeof(OpenActivation) * static_cast<size_t>(stack->count));
    stack->arenaArray = array;
    stack->capacity = newCapacity;
  }
  return &stack->arenaArray[stack->count++];
}

// The returned slot is no longer counted but keeps its contents until a later push reuses it, so
// the caller must read it before then.
OpenActivation* activationStackPop(ActivationStack* stack) {
  if (stack->count <= 0) return nullptr;
  --stack->count;
  return stack->arenaArray != nullptr ? &stack->arenaArray[stack->count] : &stack->inlineSlots[stack->count];
}

namespace {
// The copy permits reads at any alignment.
inline uint64_t word(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

// XORs the two halves of the 128-bit product, so high bits reach the result too: 2^63 times 2 is
// 2^64, with low half 0 and high half 1, and gives 1.
inline uint64_t mulFold(uint64_t a, uint64_t b) {
#if defined(__SIZEOF_INT128__)
  const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(product) ^ static_cast<uint64_t>(product >> 64);
#else
  return xxh3MulFold64Portable(a, b);
#endif
}

// Word by word, without a branch per word.
inline bool samePair(const IdPair* pair, const char* traceId, const char* spanId) {
  const uint64_t differ = (word(pair->traceId) ^ word(traceId)) | (word(pair->traceId + 8) ^ word(traceId + 8)) |
                          (word(pair->traceId + 16) ^ word(traceId + 16)) |
                          (word(pair->traceId + 24) ^ word(traceId + 24)) | (word(pair->spanId) ^ word(spanId)) |
                          (word(pair->spanId + 8) ^ word(spanId + 8));
  return differ == 0;
}

// The index lookup and, for a new pair, its addition.
uint32_t findOrAddPair(ActivationStore* store, Arena* arena, const char* traceId, const char* spanId,
                       PairDigest* digest);

// Appends the pair and returns its number; kNoPair without memory.
uint32_t appendPair(ActivationStore* store, Arena* arena, const char* traceId, const char* spanId) {
  const uint32_t n = store->pairCount;
  // The largest number is the failure value and can't be given to a pair.
  if (n == kNoPair) return kNoPair;
  const uint32_t page = n / kPairsPerPage;
  // A page is needed just at multiples of 1024: pair 2048 opens page 2 at slot 0. If an allocation
  // fails, pairCount is unchanged and the next append tries the same page again.
  if (n % kPairsPerPage == 0) {
    if (page >= store->pageCapacity) {
      // The directory doubles; the outgrown one stays in the arena.
      const uint64_t grown = store->pageCapacity == 0 ? 16 : 2ull * store->pageCapacity;
      auto** pages = static_cast<IdPair**>(arenaAllocateUncleared(arena, sizeof(IdPair*) * grown, nullptr));
      if (pages == nullptr) return kNoPair;
      if (store->pageCapacity > 0) std::memcpy(pages, store->pages, sizeof(IdPair*) * store->pageCapacity);
      store->pages = pages;
      store->pageCapacity = static_cast<uint32_t>(grown);
    }
    auto* fresh = static_cast<IdPair*>(arenaAllocateUncleared(arena, sizeof(IdPair) * kPairsPerPage, nullptr));
    if (fresh == nullptr) return kNoPair;
    store->pages[page] = fresh;
  }
  IdPair* pair = &store->pages[page][n % kPairsPerPage];
  std::memcpy(pair->traceId, traceId, kTraceIdLength);
  std::memcpy(pair->spanId, spanId, kSpanIdLength);
  store->pairCount = n + 1;
  return n;
}
}  // namespace

// Reads exactly 32 and 16 bytes, with no terminator. Different constants for each word make the
// position of a word matter, and the closing shifts and multiply spread the high bits downwards.
// Equal digests don't prove equal pairs, so the lookup also compares the bytes.
uint64_t idPairDigest(const char* traceId, const char* spanId) {
  uint64_t h = mulFold(word(traceId) ^ 0x9E3779B185EBCA87ull, word(traceId + 8) ^ 0xC2B2AE3D27D4EB4Full) +
               mulFold(word(traceId + 16) ^ 0x165667B19E3779F9ull, word(traceId + 24) ^ 0xD6E8FEB86659FD93ull) +
               mulFold(word(spanId) ^ 0x27D4EB2F165667C5ull, word(spanId + 8) ^ 0x85EBCA77C2B2AE63ull);
  h ^= h >> 37;
  h *= 0x165667919E3779F9ull;
  return h ^ (h >> 32);
}

uint32_t activationStoreInternPair(ActivationStore* store, Arena* arena, uint32_t contextKey, const char* traceId,
                                   const char* spanId, PairDigest* digest) {
  const uint32_t known = activationStoreRecentPair(store, contextKey, traceId, spanId);
  // A hit leaves both the digest and lastPair untouched.
  if (known != kNoPair) return known;
  RecentPair* recent = store->recent != nullptr ? &store->recent[contextKey % kRecentContexts] : nullptr;
  const uint32_t pair = findOrAddPair(store, arena, traceId, spanId, digest);
  if (pair == kNoPair) return kNoPair;
  if (recent == nullptr) {
    // With the profile's first pair (the arena is rewound with the store),
    // on a cache line of its own.
    void* block = arenaAllocate(arena, sizeof(RecentPair) * kRecentContexts + 48);
    // The recent table just saves lookups: the pair is valid without it, and a later call tries to
    // allocate it again.
    if (block == nullptr) return pair;
    // Rounds up to a multiple of 64: an address ending in 0x10 moves 48 bytes on, which uses all
    // the spare room. That room is enough for blocks aligned to 16 bytes.
    const uintptr_t at = (reinterpret_cast<uintptr_t>(block) + 63) & ~static_cast<uintptr_t>(63);
    store->recent = reinterpret_cast<RecentPair*>(at);
    recent = &store->recent[contextKey % kRecentContexts];
  }
  // Each context key has one possible entry, so keys 5 and 1029 displace each other. The number is
  // stored plus one because 0 marks an empty entry, which is also why the table is not taken from
  // arenaAllocateUncleared.
  recent->key = contextKey;
  recent->pairPlusOne = pair + 1;
  recent->ids = *activationStorePairAt(store, pair);
  return pair;
}

namespace {
// Looks past the context's own recent pair. Comparing lastPair with pairCount first keeps an empty
// store, where both are 0, from reading a page that doesn't exist.
uint32_t findOrAddPair(ActivationStore* store, Arena* arena, const char* traceId, const char* spanId,
                       PairDigest* digest) {
  // Contexts entered in turn with the same ids need no lookup.
  if (store->lastPair < store->pairCount && samePair(activationStorePairAt(store, store->lastPair), traceId, spanId)) {
    return store->lastPair;
  }
  if (!digest->ready) {
    digest->value = idPairDigest(traceId, spanId);
    digest->ready = true;
  }
  int status;
  // One call both looks up and reserves. For a new digest the slot has no pair number yet, so it
  // must be filled or deleted before returning.
  const uint32_t slot = hashInsert(&store->index, digest->value, &status);
  if (status == kHashInsertPresent) {
    const uint32_t n = store->index.values[slot];
    if (samePair(activationStorePairAt(store, n), traceId, spanId)) {
      store->lastPair = n;
      return n;
    }
    // Another pair with the same digest: this one is kept without an index
    // entry, so each of its activations may add a copy.
    const uint32_t copy = appendPair(store, arena, traceId, spanId);
    // Remembering the copy lets an immediate repeat find it, although the index can't.
    if (copy != kNoPair) store->lastPair = copy;
    return copy;
  }
  // Without an index entry (the table could not grow) the pair is still kept.
  const uint32_t n = appendPair(store, arena, traceId, spanId);
  if (status != kHashInsertFailed) {
    if (n == kNoPair) {
      // An entry left behind would lead a later lookup to a pair that was not stored.
      hashDelete(&store->index, slot);
    } else {
      store->index.values[slot] = n;
    }
  }
  if (n != kNoPair) store->lastPair = n;
  return n;
}
}  // namespace

namespace {
// A new last block whose first record ends at endNs; null without memory.
ActivationBlock* addBlock(ActivationStore* store, Arena* arena, int64_t startNs, int64_t endNs) {
  // The records are allocated before the header array is touched, and blockCount rises last, so a
  // failure leaves the existing blocks valid.
  auto* records = static_cast<EndedActivation*>(
      arenaAllocateUncleared(arena, sizeof(EndedActivation) * kBlockRecords, nullptr));
  if (records == nullptr) return nullptr;
  if (store->blockCount == store->blockCapacity) {
    const uint64_t grown = store->blockCapacity == 0 ? 64 : 2ull * store->blockCapacity;
    // Capacities are 32-bit, so doubling 2^31 is refused.
    if (grown > UINT32_MAX) return nullptr;
    auto* blocks = static_cast<ActivationBlock*>(
        arenaAllocateUncleared(arena, sizeof(ActivationBlock) * grown, nullptr));
    if (blocks == nullptr) return nullptr;  // the records block stays unused
    if (store->blockCount > 0) std::memcpy(blocks, store->blocks, sizeof(ActivationBlock) * store->blockCount);
    store->blocks = blocks;
    store->blockCapacity = static_cast<uint32_t>(grown);
  }
  ActivationBlock* b = &store->blocks[store->blockCount++];
  b->records = records;
  b->baseNs = endNs;
  b->minStartNs = startNs;
  b->lastEndNs = endNs;
  b->count = 0;
  return b;
}
}  // namespace

// Files one ended activation in the last block or a new one. Callers may file starts in any order,
// but the ends within the store never decrease.
void activationStoreAddEnded(ActivationStore* store, Arena* arena, int64_t startNs, int64_t endNs, uint32_t pair) {
  ActivationBlock* b = store->blockCount > 0 ? &store->blocks[store->blockCount - 1] : nullptr;
  // With a last end of 500, an end of 480 is filed as 500. This also keeps the offset from baseNs
  // from going negative.
  if (b != nullptr && endNs < b->lastEndNs) endNs = b->lastEndNs;
  // An offset must fit 32 bits, about 4.29 s: with a base of 1 s, an end at 6 s needs a new block.
  if (b == nullptr || b->count == kBlockRecords || static_cast<uint64_t>(wrapSub(endNs, b->baseNs)) > UINT32_MAX) {
    if ((b = addBlock(store, arena, startNs, endNs)) == nullptr) return;
  }
  EndedActivation* r = &b->records[b->count++];
  r->startNs = startNs;
  r->endOffset = static_cast<uint32_t>(wrapSub(endNs, b->baseNs));
  r->pair = pair;
  // Nested activations end inner first, so a later record may start earlier: starts 300 then 100
  // leave 100 here. Sample matching skips a block by this value and lastEndNs, so a value too late
  // would lose matches.
  if (startNs < b->minStartNs) b->minStartNs = startNs;
  b->lastEndNs = endNs;
  ++store->ended;
}

// Drops the arena pointers without freeing them. The index must be cleared along with pairCount,
// since its values are pair numbers that would otherwise refer to pairs of the previous profile.
void activationStoreReset(ActivationStore* store) {
  store->blocks = nullptr;
  store->blockCount = 0;
  store->blockCapacity = 0;
  store->ended = 0;
  store->pages = nullptr;
  store->pageCapacity = 0;
  store->pairCount = 0;
  store->lastPair = 0;
  store->recent = nullptr;
  hashClear(&store->index);
}

void activationStoreRelease(ActivationStore* store) {
  hashReleaseStorage(&store->index);
  activationStoreReset(store);
}

}  // namespace spanprof
