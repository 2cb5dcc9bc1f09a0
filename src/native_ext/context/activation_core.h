// Activation records of the CPU profilers: the open activations of each
// context, and one profile's store of ended activations and of the trace and
// span identifiers they carry.  Everything here is plain data; all memory
// but the identifier index comes from the owning profiler's arena and is
// dropped at once when that arena is rewound.
//
// The store keeps each distinct trace/span pair once per profile and refers
// to it by number.  Ended activations are appended in the order they end
// (which is time order: the clock never goes back) to blocks of 64 records
// of 16 bytes, with a 40-byte header in an array that doubles when full
// (the outgrown arrays stay in the arena): at most 17.875 bytes per ended
// activation, however many 100 ms periods it spans, plus 48 bytes and an
// index entry per distinct pair.  A block's ends are 32-bit offsets from its
// first one, so an end more than 2^32 ns after it starts a new block.
#ifndef SPANPROF_CONTEXT_ACTIVATION_CORE_H
#define SPANPROF_CONTEXT_ACTIVATION_CORE_H

#include <cstdint>
#include <cstring>

#include "util/arena.h"
#include "util/hash_table.h"

namespace spanprof {

constexpr int kTraceIdLength = 32;
constexpr int kSpanIdLength = 16;
constexpr int64_t kSlotNs = 100000000;  // 100 ms
// Open activations one context can hold; enters past it are dropped (and so
// are the exits that pair with them).
constexpr int32_t kMaxOpenActivations = 1 << 20;
constexpr int kBlockRecords = 64;
constexpr uint32_t kPairsPerPage = 1024;
constexpr uint32_t kNoPair = UINT32_MAX;

// A trace/span identifier pair as the caller passed it, no terminators.
struct IdPair {
  char traceId[kTraceIdLength];
  char spanId[kSpanIdLength];
};

// One open activation.  `droppedAbove` counts the enters dropped on its
// context after it (at the cap or for lack of memory): the exits that pair
// with them are dropped too, before this one is ended.
struct OpenActivation {
  int64_t startNs;  // monotonic
  uint32_t pair;    // number of its id pair in the profile's store
  uint32_t droppedAbove;
};

// Open activations of one context object, oldest first.  Lives in place in
// a hash table's values array, so nothing may point into it.  No padding:
// tests compare stacks byte for byte.
struct ActivationStack {
  int32_t count;
  int32_t capacity;       // 2 while inline, then 8, 12, 18, ... up to kMaxOpenActivations
  uint32_t droppedBelow;  // enters dropped while the stack was empty
  uint32_t unused;
  OpenActivation inlineSlots[2];
  OpenActivation* arenaArray;  // null while the inline slots is in use
};

// An ended activation: its start, its end as an offset from the block's
// first end, and its id pair.
struct EndedActivation {
  int64_t startNs;
  uint32_t endOffset;
  uint32_t pair;
};

// A block of records and what a collection reads first: the blocks'
// headers stand in one array, in filing order, so that they are read in a
// row and most blocks' records not at all.
struct ActivationBlock {
  EndedActivation* records;  // kBlockRecords of them, in the arena
  int64_t baseNs;            // end of the first record; every end is baseNs + endOffset
  int64_t minStartNs;        // earliest start of the records
  int64_t lastEndNs;         // end of the last record
  uint32_t count;
  uint32_t unused;
};

// The pair a context was entered with last, by the context's key: a
// context entered again (a span resumed) finds its pair without a lookup.
// An entry holds a copy of the ids, so that the check reads one cache line.
constexpr uint32_t kRecentContexts = 1024;
struct RecentPair {
  uint32_t key;
  uint32_t pairPlusOne;  // 0: empty
  IdPair ids;
  uint64_t unused;  // 64 bytes, one cache line
};
static_assert(sizeof(RecentPair) == 64, "one cache line");

// 64-bit digest of a pair's 48 bytes -> its number.
using IdPairIndex = OpenHashTable<uint64_t, uint32_t, HashU64>;

// One profile's ended activations and id pairs.  All zero is an empty store.
struct ActivationStore {
  ActivationBlock* blocks;  // in the arena; outgrown arrays stay there unused
  uint32_t blockCount;
  uint32_t blockCapacity;
  uint64_t ended;  // records filed
  IdPair** pages;  // pair n is pages[n / kPairsPerPage][n % kPairsPerPage]
  uint32_t pageCapacity;
  uint32_t pairCount;
  uint32_t lastPair;  // the pair interned last, checked after `recent`
  uint32_t unused;
  RecentPair* recent;  // kRecentContexts entries in the arena, 64-byte aligned; null until the first pair
  IdPairIndex index;   // storage from the C heap, kept across resets
};

inline ActivationStack activationStackEmpty() {
  ActivationStack s{};
  s.capacity = 2;
  return s;
}

// Place for a new top activation, or null when the stack holds
// kMaxOpenActivations or the arena has no memory (the stack is then
// unchanged).  The caller fills the fields.
OpenActivation* activationStackPush(ActivationStack* stack, Arena* arena);
// Pops the top activation and returns it; null on an empty stack.
OpenActivation* activationStackPop(ActivationStack* stack);

// Identity hash of a context object -> its open activations.
using ContextStackMap = OpenHashTable<uint32_t, ActivationStack, HashU32>;

// Digest of the pair's bytes that interning keys on.
uint64_t idPairDigest(const char* traceId, const char* spanId);
// A digest computed when first needed, so that one call's profilers share it.
struct PairDigest {
  bool ready;
  uint64_t value;
};
// The number of the pair in the store, adding it when it is new; kNoPair
// when it is new and no memory can be had (the store then holds no more
// pairs than before).  `contextKey` is the key of the context it is entered
// on, which is remembered with it.
uint32_t activationStoreInternPair(ActivationStore* store, Arena* arena, uint32_t contextKey, const char* traceId,
                                   const char* spanId, PairDigest* digest);
// activationStoreInternPair's first step, inline for the enter path: the pair the
// context had, when the ids are the same; else kNoPair.
inline uint64_t pairWord(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}
inline uint32_t activationStoreRecentPair(const ActivationStore* store, uint32_t contextKey, const char* traceId,
                                          const char* spanId) {
  if (store->recent == nullptr) return kNoPair;
  const RecentPair* r = &store->recent[contextKey % kRecentContexts];
  if (r->key != contextKey || r->pairPlusOne == 0) return kNoPair;
  const char* t = r->ids.traceId;
  const char* s = r->ids.spanId;
  const uint64_t differ = (pairWord(t) ^ pairWord(traceId)) | (pairWord(t + 8) ^ pairWord(traceId + 8)) |
                          (pairWord(t + 16) ^ pairWord(traceId + 16)) | (pairWord(t + 24) ^ pairWord(traceId + 24)) |
                          (pairWord(s) ^ pairWord(spanId)) | (pairWord(s + 8) ^ pairWord(spanId + 8));
  return differ == 0 ? r->pairPlusOne - 1 : kNoPair;
}
inline const IdPair* activationStorePairAt(const ActivationStore* store, uint32_t pair) {
  return &store->pages[pair / kPairsPerPage][pair % kPairsPerPage];
}

// Appends an ended activation.  Ends come in time order; an end before the
// one filed last (a clock that went back) is taken as that one.  Dropped
// when no block can be had.
void activationStoreAddEnded(ActivationStore* store, Arena* arena, int64_t startNs, int64_t endNs, uint32_t pair);
// activationStoreAddEnded's common case, inline for the exit path: the last
// block has room and the end fits it.  False when the call is needed.
inline bool activationStoreAddToLastBlock(ActivationStore* store, int64_t startNs, int64_t endNs, uint32_t pair) {
  if (store->blockCount == 0) return false;
  ActivationBlock* b = &store->blocks[store->blockCount - 1];
  const uint64_t offset = static_cast<uint64_t>(endNs) - static_cast<uint64_t>(b->baseNs);
  if (b->count == kBlockRecords || endNs < b->lastEndNs || offset > UINT32_MAX) return false;
  EndedActivation* r = &b->records[b->count++];
  r->startNs = startNs;
  r->endOffset = static_cast<uint32_t>(offset);
  r->pair = pair;
  if (startNs < b->minStartNs) b->minStartNs = startNs;
  b->lastEndNs = endNs;
  ++store->ended;
  return true;
}
inline int64_t recordEndNs(const ActivationBlock* b, const EndedActivation* r) {
  return static_cast<int64_t>(static_cast<uint64_t>(b->baseNs) + r->endOffset);
}

// Empties the store; the index keeps its storage, the rest lived in the arena.
void activationStoreReset(ActivationStore* store);
// Frees the index's C-heap storage (the store is then empty).
void activationStoreRelease(ActivationStore* store);

}  // namespace spanprof

#endif
