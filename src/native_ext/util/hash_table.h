// The add-on's one hash table: open addressing over a power-of-two number of
// slots, keys and values in parallel arrays (values stored in place), and an
// array of 2-bit slot flags (16 slots per 32-bit word).  The design is that of
// khash in Heng Li's klib: 2-bit empty/deleted flags, triangular-number probing
// (which visits every slot of a power-of-two table), a 0.77 load bound that
// counts deleted slots, and a rehash in place when the table grows.
//
// A slot is empty (only its "empty" bit set), live (no bit set) or deleted
// (only its "deleted" bit set).  An all-zero header is a valid empty table.
// Arrays come from the C heap through mem.h so that growth failures can be
// injected in tests.  A slot number stays valid until the next insert.
#ifndef SPANPROF_UTIL_HASH_TABLE_H
#define SPANPROF_UTIL_HASH_TABLE_H

#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include "util/mem.h"

namespace spanprof {

// Value type of a set: a table with NoValue keeps no values array.
struct NoValue {};

// Hash rules.  64-bit keys fold high bits into the low 32; 32-bit keys hash
// to themselves.
struct HashU64 {
  static uint32_t hash(uint64_t k) { return static_cast<uint32_t>((k >> 33) ^ k ^ (k << 11)); }
};
struct HashU32 {
  static uint32_t hash(uint32_t k) { return k; }
};

template <typename K, typename V, typename H>
struct OpenHashTable {
  using Key = K;
  using Value = V;
  using Hasher = H;
  static constexpr bool kHasValues = !std::is_same<V, NoValue>::value;

  uint32_t capacity;    // 0, or a power of two >= 4
  uint32_t size;        // live entries
  uint32_t occupied;    // live or deleted slots
  uint32_t upperBound;  // an insert that finds occupied >= this resizes first
  uint32_t* flags;
  K* keys;
  V* values;  // stays null for a set
};

// Insert results.
enum HashInsertStatus : int {
  kHashInsertFailed = -1,  // could not grow; nothing inserted
  kHashInsertPresent = 0,  // key already there
  kHashInsertNew = 1,      // new entry in an empty slot
  kHashInsertReused = 2,   // new entry in a deleted slot
};

namespace hash_detail {
inline uint32_t flagWords(uint32_t capacity) { return capacity / 16 == 0 ? 1 : capacity / 16; }
inline uint32_t shiftOf(uint32_t i) { return (i & 15u) << 1; }
// Both bits of a slot in one read: 0 live, 1 deleted, 2 empty.
inline uint32_t slotState(const uint32_t* f, uint32_t i) { return (f[i >> 4] >> shiftOf(i)) & 3u; }
inline bool isEmpty(const uint32_t* f, uint32_t i) { return slotState(f, i) & 2u; }
inline bool isDeleted(const uint32_t* f, uint32_t i) { return slotState(f, i) & 1u; }
inline bool isLive(const uint32_t* f, uint32_t i) { return slotState(f, i) == 0; }
inline void setLive(uint32_t* f, uint32_t i) { f[i >> 4] &= ~(3u << shiftOf(i)); }
inline void setDeleted(uint32_t* f, uint32_t i) { f[i >> 4] |= 1u << shiftOf(i); }
inline void clearEmpty(uint32_t* f, uint32_t i) { f[i >> 4] &= ~(2u << shiftOf(i)); }
inline uint32_t upperBoundFor(uint32_t capacity) {
  return static_cast<uint32_t>(static_cast<double>(capacity) * 0.77 + 0.5);
}
}  // namespace hash_detail

// A zero-filled header from the C heap (an empty table), or null.
template <typename T>
T* hashCreate() {
  return static_cast<T*>(memZeroAlloc(sizeof(T)));
}

template <typename T>
bool hashIsLive(const T* t, uint32_t slot) {
  return slot < t->capacity && hash_detail::isLive(t->flags, slot);
}

// Slot of the live entry with `key`, or capacity when there is none.
template <typename T>
uint32_t hashLookup(const T* t, typename T::Key key) {
  using namespace hash_detail;
  if (t->capacity == 0) return 0;
  const uint32_t* flags = t->flags;
  const typename T::Key* keys = t->keys;
  const uint32_t mask = t->capacity - 1;
  uint32_t i = T::Hasher::hash(key) & mask;
  const uint32_t start = i;
  uint32_t step = 0;
  for (;;) {
    const uint32_t state = slotState(flags, i);
    if (state == 0) {
      if (keys[i] == key) return i;
    } else if (state & 2u) {
      return t->capacity;
    }
    ++step;
    i = (i + step) & mask;
    if (i == start) return t->capacity;
  }
}

// Rebuilds the table at the smallest power of two >= n (at least 4), moving
// entries in place.  0 on success, -1 when memory runs out; on failure every
// entry is still where it was.
template <typename T>
int hashResize(T* t, uint32_t n) {
  using namespace hash_detail;
  if (n > 0x80000000u) return -1;
  uint32_t newCap = n - 1;
  newCap |= newCap >> 1;
  newCap |= newCap >> 2;
  newCap |= newCap >> 4;
  newCap |= newCap >> 8;
  newCap |= newCap >> 16;
  newCap += 1;
  if (newCap < 4) newCap = 4;
  const uint32_t newUpper = upperBoundFor(newCap);
  const uint32_t words = flagWords(newCap);
  uint32_t* newFlags = static_cast<uint32_t*>(memZeroAlloc(sizeof(uint32_t) * words));
  if (newFlags == nullptr) return -1;
  std::memset(newFlags, 0xAA, sizeof(uint32_t) * words);
  if (t->capacity < newCap) {
    auto* keys = static_cast<typename T::Key*>(
        memRealloc(t->keys, sizeof(typename T::Key) * static_cast<size_t>(newCap)));
    if (keys == nullptr) {
      memFree(newFlags);
      return -1;
    }
    t->keys = keys;
    if constexpr (T::kHasValues) {
      auto* values = static_cast<typename T::Value*>(
          memRealloc(t->values, sizeof(typename T::Value) * static_cast<size_t>(newCap)));
      if (values == nullptr) {
        memFree(newFlags);
        return -1;
      }
      t->values = values;
    }
  }
  const uint32_t oldCap = t->capacity;
  uint32_t* oldFlags = t->flags;
  const uint32_t mask = newCap - 1;
  for (uint32_t j = 0; j < oldCap; ++j) {
    if (!isLive(oldFlags, j)) continue;
    typename T::Key key = t->keys[j];
    typename T::Value value{};
    if constexpr (T::kHasValues) value = t->values[j];
    setDeleted(oldFlags, j);
    for (;;) {
      uint32_t i = T::Hasher::hash(key) & mask;
      uint32_t step = 0;
      while (!isEmpty(newFlags, i)) {
        ++step;
        i = (i + step) & mask;
      }
      clearEmpty(newFlags, i);
      if (i < oldCap && isLive(oldFlags, i)) {
        // Not moved yet: carry it on and put ours in its place.
        std::swap(key, t->keys[i]);
        if constexpr (T::kHasValues) std::swap(value, t->values[i]);
        setDeleted(oldFlags, i);
        continue;
      }
      t->keys[i] = key;
      if constexpr (T::kHasValues) t->values[i] = value;
      break;
    }
  }
  memFree(oldFlags);
  t->flags = newFlags;
  t->capacity = newCap;
  t->upperBound = newUpper;
  t->occupied = t->size;
  return 0;
}

// Finds or adds `key`.  On kHashInsertNew / kHashInsertReused the key is
// written but the value is not: the caller sets it before anything else
// touches the table.  On kHashInsertFailed the returned slot is capacity.
template <typename T>
uint32_t hashInsert(T* t, typename T::Key key, int* status) {
  using namespace hash_detail;
  if (t->occupied >= t->upperBound) {
    uint32_t request = static_cast<uint64_t>(t->capacity) > 2ull * t->size ? t->capacity - 1 : t->capacity + 1;
    if (hashResize(t, request) != 0) {
      *status = kHashInsertFailed;
      return t->capacity;
    }
  }
  const uint32_t* flags = t->flags;
  const uint32_t mask = t->capacity - 1;
  uint32_t i = T::Hasher::hash(key) & mask;
  uint32_t step = 0;
  uint32_t lastDeleted = t->capacity;
  // After the resize test there is an empty slot, so the walk ends.
  for (;;) {
    const uint32_t state = slotState(flags, i);
    if (state == 0) {
      if (t->keys[i] == key) {
        *status = kHashInsertPresent;
        return i;
      }
    } else if (state & 2u) {
      break;
    } else {
      lastDeleted = i;  // the last one passed is taken
    }
    ++step;
    i = (i + step) & mask;
  }
  if (lastDeleted != t->capacity) {
    i = lastDeleted;
    *status = kHashInsertReused;
  } else {
    ++t->occupied;
    *status = kHashInsertNew;
  }
  t->keys[i] = key;
  setLive(t->flags, i);
  ++t->size;
  return i;
}

// Removes the live entry in `slot`; capacity or a slot that is not live is
// ignored.
template <typename T>
void hashDelete(T* t, uint32_t slot) {
  if (slot >= t->capacity || !hash_detail::isLive(t->flags, slot)) return;
  hash_detail::setDeleted(t->flags, slot);
  --t->size;
}

// Every slot empty; capacity and storage stay.
template <typename T>
void hashClear(T* t) {
  if (t->flags == nullptr) return;
  std::memset(t->flags, 0xAA, sizeof(uint32_t) * hash_detail::flagWords(t->capacity));
  t->size = 0;
  t->occupied = 0;
}

// Frees the arrays of a table held in place; it is then empty (all zero).
template <typename T>
void hashReleaseStorage(T* t) {
  memFree(t->keys);
  memFree(t->flags);
  memFree(t->values);
  *t = T{};
}

// Frees the arrays and then the header.
template <typename T>
void hashDestroy(T* t) {
  if (t == nullptr) return;
  hashReleaseStorage(t);
  memFree(t);
}

}  // namespace spanprof

#endif
