#include "context/activation_match_core.h"

#include <algorithm>
#include <cstring>

#include "util/growable_array.h"
#include "util/mem.h"
#include "util/wrap.h"

namespace spanprof {

namespace {

// An ended activation that covers at least one sample: its start, the index
// of the last sample at or before its end, and its pair.
struct Candidate {
  int64_t startNs;
  uint32_t lastSample;
  uint32_t pair;
};

struct Candidates {
  GrowableArray<Candidate> list;
  uint64_t room;    // what the first growth asks for
  bool startsFall;  // every start at or before the one filed before it
};

bool append(Candidates* c, const Candidate& item) {
  GrowableArray<Candidate>* list = &c->list;
  // Room for every activation of the profile at once: the pages that stay
  // unused are never touched.  256 when that can't be had.
  if (list->capacity == 0 && !arrayReserve(list, c->room) && !arrayReserve(list, 256)) return false;
  if (list->count > 0 && item.startNs > list->items[list->count - 1].startNs) c->startsFall = false;
  return arrayPush(list, item);
}

// The blocks whose records can cover a sample, in filing order, found from
// their headers alone: a cursor that runs ahead of the scan of the records,
// so that the records of the next such block can be fetched from memory
// while those of this one are read (they were written long before, and most
// blocks between are passed over).
struct BlockCursor {
  uint32_t next;  // the next block to look at
  size_t upTo;    // samples at or before the last end of the blocks looked at
};

// The next block at or after c->next with a sample between its earliest
// start and its last end, or blockCount; `before` gets the samples at or
// before the last end of the blocks before it.
uint32_t nextScanned(const ActivationStore* store, const int64_t* times, size_t n, BlockCursor* c, size_t* before) {
  for (; c->next < store->blockCount; ++c->next) {
    const ActivationBlock* b = &store->blocks[c->next];
    size_t blockUpTo = c->upTo;
    while (blockUpTo < n && times[blockUpTo] <= b->lastEndNs) ++blockUpTo;
    const bool scan = blockUpTo > 0 && times[blockUpTo - 1] >= b->minStartNs;
    *before = c->upTo;
    c->upTo = blockUpTo;
    if (scan) return c->next++;
  }
  *before = c->upTo;
  return store->blockCount;
}

void prefetchRecords(const ActivationBlock* b) {
#if defined(__GNUC__) || defined(__clang__)
  const char* p = reinterpret_cast<const char*>(b->records);
  const size_t bytes = static_cast<size_t>(b->count) * sizeof(EndedActivation);
  for (size_t off = 0; off < bytes; off += 64) __builtin_prefetch(p + off);
#else
  (void)b;
#endif
}

// The activations that cover a sample, in filing order.  False when memory
// runs out.
bool gatherCandidates(const ActivationStore* store, const int64_t* times, size_t n, Candidates* out) {
  BlockCursor cursor = {0, 0};
  size_t upTo = 0;
  uint32_t i = nextScanned(store, times, n, &cursor, &upTo);
  size_t aheadUpTo = 0;
  uint32_t ahead = i < store->blockCount ? nextScanned(store, times, n, &cursor, &aheadUpTo) : store->blockCount;
  while (i < store->blockCount) {
    if (ahead < store->blockCount) prefetchRecords(&store->blocks[ahead]);
    const ActivationBlock* b = &store->blocks[i];
    // upTo: the samples at or before the last end of the blocks before this one.
    for (uint32_t k = 0; k < b->count; ++k) {
      const EndedActivation* r = &b->records[k];
      const int64_t end = recordEndNs(b, r);
      while (upTo < n && times[upTo] <= end) ++upTo;
      if (upTo == 0 || times[upTo - 1] < r->startNs) continue;
      if (!append(out, {r->startNs, static_cast<uint32_t>(upTo - 1), r->pair})) return false;
    }
    i = ahead;
    upTo = aheadUpTo;
    if (ahead < store->blockCount) ahead = nextScanned(store, times, n, &cursor, &aheadUpTo);
  }
  return true;
}

// Stable sort by start, 11 bits a pass over the starts' spread.
bool sortByStart(Candidate* items, size_t count) {
  int64_t lo = items[0].startNs;
  int64_t hi = items[0].startNs;
  for (size_t i = 1; i < count; ++i) {
    lo = std::min(lo, items[i].startNs);
    hi = std::max(hi, items[i].startNs);
  }
  const uint64_t spread = static_cast<uint64_t>(wrapSub(hi, lo));
  auto* spare = static_cast<Candidate*>(memRealloc(nullptr, count * sizeof(Candidate)));
  if (spare == nullptr) return false;
  constexpr int kBits = 11;
  constexpr uint32_t kBuckets = 1u << kBits;
  uint32_t counts[kBuckets];
  Candidate* from = items;
  Candidate* to = spare;
  for (int shift = 0; shift < 64 && (spread >> shift) != 0; shift += kBits) {
    std::memset(counts, 0, sizeof counts);
    for (size_t i = 0; i < count; ++i) {
      ++counts[(static_cast<uint64_t>(wrapSub(from[i].startNs, lo)) >> shift) & (kBuckets - 1)];
    }
    uint32_t sum = 0;
    for (uint32_t& c : counts) {
      const uint32_t here = c;
      c = sum;
      sum += here;
    }
    for (size_t i = 0; i < count; ++i) {
      to[counts[(static_cast<uint64_t>(wrapSub(from[i].startNs, lo)) >> shift) & (kBuckets - 1)]++] = from[i];
    }
    std::swap(from, to);
  }
  if (from != items) std::memcpy(items, from, count * sizeof(Candidate));
  memFree(spare);
  return true;
}

// times in nondecreasing order.  False when memory runs out (pairs is then
// not fully written).
bool matchInOrder(const ActivationStore* store, const int64_t* times, size_t n, uint32_t* pairs) {
  if (n > UINT32_MAX) return false;
  Candidates c{};
  c.room = store->ended;
  c.startsFall = true;
  if (!gatherCandidates(store, times, n, &c)) {
    arrayFree(&c.list);
    return false;
  }
  Candidate* items = c.list.items;
  const size_t count = c.list.count;
  // The sweep takes the activations in start order, and among equal starts
  // the latest filed first, so that the first filed of them is pushed last
  // and wins while it lasts.  Read backwards, the filing order is that
  // already when starts fall along it (deep nesting, one activation after
  // another); otherwise the reversed array is sorted, stably.
  const bool backwards = c.startsFall;
  if (!backwards) {
    std::reverse(items, items + count);
    if (!sortByStart(items, count)) {
      memFree(items);
      return false;
    }
  }
  auto at = [&](size_t k) -> Candidate& { return backwards ? items[count - 1 - k] : items[k]; };
  // The sweep: entered in start order, an activation stays on the stack
  // until a sample past its end finds it on top.  The stack reuses the
  // part of the array the sweep has already read.
  size_t next = 0;
  size_t top = 0;
  for (size_t j = 0; j < n; ++j) {
    while (next < count && at(next).startNs <= times[j]) at(top++) = at(next++);
    while (top > 0 && at(top - 1).lastSample < j) --top;
    pairs[j] = top > 0 ? at(top - 1).pair : kNoPair;
  }
  memFree(items);
  return true;
}

bool inOrder(const int64_t* times, size_t n) {
  for (size_t i = 1; i < n; ++i) {
    if (times[i] < times[i - 1]) return false;
  }
  return true;
}

}  // namespace

void activationStoreMatchSamplesWithoutMemory(const ActivationStore* store, const int64_t* times, size_t n,
                                              uint32_t* pairs) {
  for (size_t j = 0; j < n; ++j) {
    const int64_t t = times[j];
    uint32_t best = kNoPair;
    int64_t bestStart = 0;
    for (uint32_t i = 0; i < store->blockCount; ++i) {
      const ActivationBlock* b = &store->blocks[i];
      if (b->minStartNs > t || b->lastEndNs < t) continue;
      for (uint32_t k = 0; k < b->count; ++k) {
        const EndedActivation* r = &b->records[k];
        if (r->startNs <= t && t <= recordEndNs(b, r) && (best == kNoPair || r->startNs > bestStart)) {
          best = r->pair;
          bestStart = r->startNs;
        }
      }
    }
    pairs[j] = best;
  }
}

void activationStoreMatchSamples(const ActivationStore* store, const int64_t* times, size_t n, uint32_t* pairs) {
  if (n == 0) return;
  if (store->blockCount == 0) {
    for (size_t j = 0; j < n; ++j) pairs[j] = kNoPair;
    return;
  }
  if (inOrder(times, n)) {
    if (!matchInOrder(store, times, n, pairs)) activationStoreMatchSamplesWithoutMemory(store, times, n, pairs);
    return;
  }
  // Out of order: matched in time order, written back in place.
  auto* order = static_cast<uint32_t*>(memRealloc(nullptr, n * sizeof(uint32_t)));
  auto* sortedTimes = static_cast<int64_t*>(memRealloc(nullptr, n * sizeof(int64_t)));
  auto* sortedPairs = static_cast<uint32_t*>(memRealloc(nullptr, n * sizeof(uint32_t)));
  bool done = false;
  if (order != nullptr && sortedTimes != nullptr && sortedPairs != nullptr && n <= UINT32_MAX) {
    for (size_t j = 0; j < n; ++j) order[j] = static_cast<uint32_t>(j);
    std::stable_sort(order, order + n, [times](uint32_t a, uint32_t b) { return times[a] < times[b]; });
    for (size_t j = 0; j < n; ++j) sortedTimes[j] = times[order[j]];
    done = matchInOrder(store, sortedTimes, n, sortedPairs);
    if (done) {
      for (size_t j = 0; j < n; ++j) pairs[order[j]] = sortedPairs[j];
    }
  }
  memFree(order);
  memFree(sortedTimes);
  memFree(sortedPairs);
  if (!done) activationStoreMatchSamplesWithoutMemory(store, times, n, pairs);
}

}  // namespace spanprof
