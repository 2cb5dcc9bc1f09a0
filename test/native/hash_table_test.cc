/*
 * Exercises OpenHashTable, an open-addressing table with empty, live and deleted slots, through
 * hashInsert, hashLookup, hashDelete and hashClear. Early tests mostly use a hash equal to the
 * key, so slots can be worked out by hand; later ones fail single allocations of a resize, and a
 * typed test compares three table types with std::unordered_map under random operations. Table
 * owns the table under test, and insert and put pair a slot with a status: 1 new, 2 reused deleted
 * slot, 0 already present, -1 out of memory. A slot is good only until the next insert, which may
 * rehash.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cpu/registry_core.h"
#include "heap/heap_state_core.h"
#include "util/hash_table.h"
#include "util/mem.h"

namespace spanprof {
namespace {

// Small instances whose 32-bit hash is the key itself, so that home slots
// and collisions can be chosen by hand.
using U32Map = OpenHashTable<uint32_t, uint32_t, HashU32>;
using U32Set = OpenHashTable<uint32_t, NoValue, HashU32>;

// Owns one table header for the length of a test.
template <typename T>
struct Table {
  // A new header has capacity 0 and no flags array, so the first insert is already a resize.
  Table() : t(hashCreate<T>()) {}
  ~Table() {
    // A failed ASSERT leaves the test body at once and can skip its own memClearFailures call;
    // clearing here keeps pending failures from reaching the next test.
    memClearFailures();
    hashDestroy(t);
  }
  // The destructor destroys t, so a copy would destroy the same header twice.
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;
  T* operator->() const { return t; }
  T* t;
};

// When status is -1, slot equals the capacity and must not be used as an index.
struct Inserted {
  uint32_t slot;
  int status;
};

// The key's type depends on T and takes no part in deduction, so T comes from the table alone and
// a literal such as 5u converts to a 64-bit key.
template <typename T>
Inserted insert(T* t, typename T::Key key) {
  Inserted r{};
  r.slot = hashInsert(t, key, &r.status);
  return r;
}

// Inserts `key` and stores `value` in its slot.
template <typename T>
Inserted put(T* t, typename T::Key key, typename T::Value value) {
  Inserted r = insert(t, key);
  // After a failed insert the slot is one past the last value, so nothing may be stored. Status 0
  // does store, which overwrites the value of a key that was already present.
  if (r.status >= 0) t->values[r.slot] = value;
  return r;
}

// This helper and isDeletedSlot want one flag set and the other clear, so a slot carrying both
// flags would satisfy neither.
template <typename T>
bool isEmptySlot(const T* t, uint32_t i) {
  return hash_detail::isEmpty(t->flags, i) && !hash_detail::isDeleted(t->flags, i);
}
template <typename T>
bool isDeletedSlot(const T* t, uint32_t i) {
  return hash_detail::isDeleted(t->flags, i) && !hash_detail::isEmpty(t->flags, i);
}

// Counts from the flags alone, which gives a figure to hold against the size field the table keeps
// itself.
template <typename T>
uint32_t liveSlots(const T* t) {
  uint32_t n = 0;
  for (uint32_t i = 0; i < t->capacity; ++i) n += hashIsLive(t, i) ? 1 : 0;
  return n;
}

TEST(HashTable, HashRules) {
  EXPECT_EQ(HashU32::hash(0xDEADBEEFu), 0xDEADBEEFu);
  const uint64_t k = 0x0123456789ABCDEFull;
  // The cast comes last, so bits above 31 still take part through the shift by 33. For 1 << 40
  // that shift gives 1 << 7, the other two terms lie above bit 31 and are cut off, and the hash is
  // 128.
  EXPECT_EQ(HashU64::hash(k), static_cast<uint32_t>((k >> 33) ^ k ^ (k << 11)));
  // High bits reach the home slot.
  EXPECT_NE(HashU64::hash(1ull << 40), HashU64::hash(0));
}

// With capacity 0 the usual rule still holds: lookup answers with the capacity for an absent key,
// which here is 0, so a caller must compare the result with the capacity and not with 0.
TEST(HashTable, ZeroHeaderIsAnEmptyTable) {
  Table<U32Map> t;
  ASSERT_NE(t.t, nullptr);
  EXPECT_EQ(t->capacity, 0u);
  EXPECT_EQ(hashLookup(t.t, 7u), 0u) << "capacity 0 gives 0";
  hashDelete(t.t, 0);  // slot == capacity: ignored
  hashClear(t.t);      // no flags yet: nothing to do
  EXPECT_EQ(t->size, 0u);
  EXPECT_EQ(t->flags, nullptr);
}

// Each expected bound is capacity * 0.77 + 0.5 cut to an integer: 16 gives 12.82, so 12, and 32
// gives 25.14, so 25.
TEST(HashTable, CapacityAndUpperBoundSequence) {
  const std::pair<uint32_t, uint32_t> expected[] = {
      {4, 3}, {8, 6}, {16, 12}, {32, 25}, {64, 49}, {128, 99}, {256, 197}, {512, 394}, {1024, 788}, {2048, 1577},
  };
  Table<U32Map> t;
  size_t next = 0;
  uint32_t previousBound = 0;
  // k is also the number of keys already in the table, so it can be compared with the bound:
  // growth comes at k = 0 (to 4), 3 (to 8), 6 (to 16) and so on. The loop ends on the growth to
  // 2048 at k = 788.
  for (uint32_t k = 0; next < sizeof expected / sizeof expected[0]; ++k) {
    uint32_t capBefore = t->capacity;
    // The multiplier is odd, so different k give different keys modulo 2^32 and each insert here
    // reports a new key.
    Inserted r = put(t.t, k * 2654435761u, k);
    ASSERT_EQ(r.status, 1);
    if (t->capacity != capBefore) {
      // Growth happens on the insert that finds occupied at the bound, and
      // on no other.
      EXPECT_EQ(k, previousBound) << "grew to " << t->capacity;
      EXPECT_EQ(t->capacity, expected[next].first);
      EXPECT_EQ(t->upperBound, expected[next].second);
      previousBound = t->upperBound;
      ++next;
    }
  }
  EXPECT_EQ(t->capacity, 2048u);
  // Early keys have been moved by many resizes, so finding k in the slot of key k shows that
  // values travel with their keys.
  for (uint32_t k = 0; k < t->size; ++k) {
    uint32_t slot = hashLookup(t.t, k * 2654435761u);
    ASSERT_LT(slot, t->capacity);
    EXPECT_EQ(t->values[slot], k);
  }
}

// Three keys reach the bound of capacity 4. The fourth finds occupied at 3 with size 3, so the
// table doubles before the key is placed.
TEST(HashTable, FirstInsertGivesFourAndTheFourthKeyDoubles) {
  Table<U32Set> t;
  for (uint32_t k = 1; k <= 3; ++k) EXPECT_EQ(insert(t.t, k).status, 1);
  EXPECT_EQ(t->capacity, 4u);
  EXPECT_EQ(t->upperBound, 3u);
  EXPECT_EQ(t->values, nullptr) << "a set keeps no values";
  EXPECT_EQ(insert(t.t, 4u).status, 1);
  EXPECT_EQ(t->capacity, 8u);
  EXPECT_EQ(t->size, 4u);
  EXPECT_EQ(t->occupied, 4u);
}

TEST(HashTable, InsertStatuses) {
  Table<U32Map> t;
  Inserted a = put(t.t, 10u, 100u);
  EXPECT_EQ(a.status, 1);
  Inserted again = insert(t.t, 10u);
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.slot, a.slot);
  EXPECT_EQ(t->values[a.slot], 100u) << "a present key's value is not written";
  EXPECT_EQ(t->size, 1u);
  // Deletion lowers size but leaves occupied at 1, because the slot still lies on probe paths. The
  // next insert can therefore reuse it without raising occupied.
  hashDelete(t.t, a.slot);
  Inserted back = insert(t.t, 10u);
  EXPECT_EQ(back.status, 2);
  EXPECT_EQ(back.slot, a.slot);
  EXPECT_EQ(t->size, 1u);
  EXPECT_EQ(t->occupied, 1u) << "reusing a deleted slot occupies nothing new";
}

// Keys 0, 8, 16, 24, 32 share home slot 0 at capacity 8; their probe path
// is 0, 1, 3, 6, 2, 7, 5, 4.
class Collisions : public ::testing::Test {
 protected:
  void SetUp() override {
    // The first three keys go in at capacity 4, whose bound is 3, so key 24 causes the growth to 8
    // and the others are placed anew. The slots are asserted below because the tests delete by
    // slot number.
    for (uint32_t k : {0u, 8u, 16u, 24u}) put(t.t, k, k + 1000);
    ASSERT_EQ(t->capacity, 8u);
    for (auto [k, slot] : {std::pair{0u, 0u}, {8u, 1u}, {16u, 3u}, {24u, 6u}}) {
      ASSERT_EQ(hashLookup(t.t, k), slot) << "key " << k;
    }
  }
  Table<U32Map> t;
};

// Key 24 is reached through 0, the deleted 1 and 3, then 6. If a deleted slot ended the probe, the
// key would be lost. Key 40 shares the path and ends at the empty slot 2.
TEST_F(Collisions, LookupPassesOverDeletedSlots) {
  hashDelete(t.t, 1);
  hashDelete(t.t, 3);
  EXPECT_EQ(hashLookup(t.t, 24u), 6u);
  EXPECT_EQ(t->values[6], 1024u);
  EXPECT_EQ(hashLookup(t.t, 8u), 8u) << "deleted key gives capacity";
  EXPECT_EQ(hashLookup(t.t, 40u), 8u) << "absent key gives capacity";
}

// Key 32 meets 0 (live), 1 and 3 (deleted), 6 (live) and 2 (empty). Only the empty slot proves it
// absent, and by then 3 is the latest deleted slot passed. Size goes 4, 2, 3 while occupied stays
// 4.
TEST_F(Collisions, NewKeyTakesTheLastDeletedSlotOnItsPath) {
  hashDelete(t.t, 1);
  hashDelete(t.t, 3);
  Inserted r = put(t.t, 32u, 1032u);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.slot, 3u) << "last deleted slot passed, not the first (1)";
  EXPECT_TRUE(isDeletedSlot(t.t, 1));
  EXPECT_EQ(t->size, 3u);
  EXPECT_EQ(t->occupied, 4u);
}

TEST_F(Collisions, DeletedKeyInsertedAgainTakesTheLastDeletedSlot) {
  hashDelete(t.t, 1);  // key 8
  hashDelete(t.t, 3);  // key 16
  Inserted r = insert(t.t, 8u);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.slot, 3u) << "not its old slot 1";
  t->values[r.slot] = 2008;
  EXPECT_EQ(hashLookup(t.t, 8u), 3u);
  // The 8 here is the capacity, meaning absent: slot 3, which used to hold key 16, now belongs to
  // key 8.
  EXPECT_EQ(hashLookup(t.t, 16u), 8u);
}

// A probe may not settle for the deleted slot 3 before it has met the key or an empty slot.
// Stopping there would store 24 a second time.
TEST_F(Collisions, PresentKeyBeyondADeletedSlotIsFoundNotDuplicated) {
  hashDelete(t.t, 3);  // key 16, before 24 on the path
  Inserted r = insert(t.t, 24u);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.slot, 6u);
  EXPECT_EQ(t->size, 3u);
  EXPECT_TRUE(isDeletedSlot(t.t, 3));
}

TEST_F(Collisions, DeleteOfCapacityDeletedOrEmptySlotChangesNothing) {
  hashDelete(t.t, 1);
  std::vector<uint32_t> flags(t->flags, t->flags + hash_detail::flagWords(t->capacity));
  const uint32_t size = t->size, occupied = t->occupied;
  ASSERT_TRUE(isEmptySlot(t.t, 2));
  // 8 is the capacity, 1 is already deleted, 2 is empty and 1000 lies far past the end. Counting
  // any of them would make size too small.
  for (uint32_t slot : {8u, 1u, 2u, 1000u}) {
    hashDelete(t.t, slot);
    EXPECT_EQ(t->size, size) << "slot " << slot;
    EXPECT_EQ(t->occupied, occupied);
    EXPECT_EQ(std::memcmp(flags.data(), t->flags, flags.size() * sizeof(uint32_t)), 0);
  }
  EXPECT_TRUE(isEmptySlot(t.t, 2)) << "an empty slot does not become deleted";
}

TEST(HashTable, DeletionsAtTheBoundRehashAtTheSameCapacity) {
  Table<U32Map> t;
  for (uint32_t k = 1; k <= 6; ++k) put(t.t, k, k * 10);
  ASSERT_EQ(t->capacity, 8u);
  for (uint32_t k : {2u, 4u, 6u}) hashDelete(t.t, hashLookup(t.t, k));
  ASSERT_EQ(t->occupied, 6u);
  ASSERT_EQ(t->size, 3u);
  uint32_t* oldKeys = t->keys;

  // Occupied is at the bound 6 but size is 3, and 8 is greater than 2 * 3, so the table rehashes
  // in place. That leaves 3 occupied slots, and the new key makes 4.
  Inserted r = put(t.t, 100u, 1000u);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(t->capacity, 8u);
  EXPECT_EQ(t->upperBound, 6u);
  EXPECT_EQ(t->size, 4u);
  EXPECT_EQ(t->occupied, 4u) << "the deleted slots are gone";
  EXPECT_EQ(t->keys, oldKeys) << "no reallocation at the same capacity";
  for (uint32_t k : {1u, 3u, 5u, 100u}) {
    uint32_t slot = hashLookup(t.t, k);
    ASSERT_LT(slot, 8u) << "key " << k;
    EXPECT_EQ(t->values[slot], k * 10);
  }
  for (uint32_t i = 0; i < 8; ++i) EXPECT_FALSE(isDeletedSlot(t.t, i)) << "slot " << i;
}

// The counterpart of the in-place case: with one key fewer deleted, cleaning up would free too
// little, so the table grows to 16 and holds 4 + 1 entries.
TEST(HashTable, DeletionsLeavingHalfTheCapacityLiveStillDouble) {
  Table<U32Set> t;
  for (uint32_t k = 1; k <= 6; ++k) insert(t.t, k);
  for (uint32_t k : {2u, 4u}) hashDelete(t.t, hashLookup(t.t, k));
  ASSERT_EQ(t->size, 4u);  // 8 is not greater than 2 * 4
  EXPECT_EQ(insert(t.t, 100u).status, 1);
  EXPECT_EQ(t->capacity, 16u);
  EXPECT_EQ(t->occupied, 5u);
}

// The bound is tested before the key is searched for, so even an insert that adds nothing can move
// entries. Occupied falls from 6 to 3, and slots looked up earlier may be out of date.
TEST(HashTable, InsertOfAPresentKeyAtTheBoundRehashesFirst) {
  Table<U32Map> t;
  for (uint32_t k = 1; k <= 6; ++k) put(t.t, k, k);
  for (uint32_t k : {1u, 2u, 3u}) hashDelete(t.t, hashLookup(t.t, k));
  Inserted r = insert(t.t, 5u);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(t->occupied, 3u);
  EXPECT_EQ(r.slot, hashLookup(t.t, 5u)) << "slot is valid after the rehash";
  EXPECT_EQ(t->values[r.slot], 5u);
}

TEST(HashTable, ClearKeepsCapacityAndStorage) {
  Table<U32Map> t;
  // The 26th key passes the bound 25 of capacity 32 and brings the table to 64, whose bound is 49.
  for (uint32_t k = 0; k < 40; ++k) put(t.t, k * 7919u, k);
  ASSERT_EQ(t->capacity, 64u);
  uint32_t* keys = t->keys;
  uint32_t* flags = t->flags;
  hashClear(t.t);
  EXPECT_EQ(t->capacity, 64u);
  EXPECT_EQ(t->upperBound, 49u);
  EXPECT_EQ(t->size, 0u);
  EXPECT_EQ(t->occupied, 0u);
  EXPECT_EQ(t->keys, keys);
  EXPECT_EQ(t->flags, flags);
  for (uint32_t i = 0; i < 64; ++i) ASSERT_TRUE(isEmptySlot(t.t, i)) << "slot " << i;
  // 7919 was the key for k = 1; after the clear its lookup gives the capacity.
  EXPECT_EQ(hashLookup(t.t, 7919u), 64u);
  // 49 entries fit again without growth; the fiftieth grows.
  for (uint32_t k = 0; k < 49; ++k) ASSERT_EQ(insert(t.t, k).status, 1);
  EXPECT_EQ(t->capacity, 64u);
  insert(t.t, 49u);
  EXPECT_EQ(t->capacity, 128u);
}

// Resize failure at each of its allocations: the new flags array, then the
// keys and values reallocations of a growing table.
struct FailureCase {
  const char* what;
  int64_t skip;  // allocations that succeed before the failing one
};

// Leaves a table of n entries with no deleted slots. A failed ASSERT returns only from this
// helper, so the caller checks capacity and occupied again afterwards.
template <typename T>
void fillToBound(T* t, uint32_t n) {
  for (uint32_t k = 1; k <= n; ++k) {
    int status;
    uint32_t slot = hashInsert(t, k * 0x9E3779B97F4A7C15ull, &status);
    ASSERT_EQ(status, 1);
    if constexpr (T::kHasValues) t->values[slot] = k;
  }
}

// Recomputes the keys of fillToBound, so both must keep the same multiplier.
template <typename T>
void expectAllFound(const T* t, uint32_t n) {
  for (uint32_t k = 1; k <= n; ++k) {
    uint32_t slot = hashLookup(t, static_cast<typename T::Key>(k * 0x9E3779B97F4A7C15ull));
    ASSERT_LT(slot, t->capacity) << "key #" << k;
    if constexpr (T::kHasValues) {
      EXPECT_EQ(t->values[slot], k);
    }
  }
}

// With 12 live entries, 16 is not greater than 2 * 12, so the insert of 777 has to double the
// table. Each case cuts that resize short at one allocation and compares the table with its
// earlier state.
template <typename T>
void growthFailureLeavesTableIntact(const FailureCase& c) {
  SCOPED_TRACE(c.what);
  Table<T> t;
  fillToBound(t.t, 12);  // capacity 16 at its bound
  ASSERT_EQ(t->capacity, 16u);
  ASSERT_EQ(t->occupied, t->upperBound);
  uint32_t* flags = t->flags;

  memInjectFailures(c.skip, 1);
  uint64_t requests = memRequestCount();
  int status = 99;
  uint32_t slot = hashInsert(t.t, 777u, &status);
  // The failing request is counted too: with skip 2, flags and keys succeed and values is the
  // third request. An exact match also shows that nothing more is requested after the failure.
  EXPECT_EQ(memRequestCount() - requests, static_cast<uint64_t>(c.skip + 1));
  memClearFailures();
  EXPECT_EQ(status, -1);
  EXPECT_EQ(slot, 16u);
  EXPECT_EQ(t->capacity, 16u);
  EXPECT_EQ(t->upperBound, 12u);
  EXPECT_EQ(t->size, 12u);
  EXPECT_EQ(t->occupied, 12u);
  // For skip 1 and 2 a new flags array had already been obtained, yet the table must still be
  // using its old one, which matches the old capacity.
  EXPECT_EQ(t->flags, flags);
  EXPECT_EQ(hashLookup(t.t, 777u), 16u);
  expectAllFound(t.t, 12);

  // With memory back the same insert succeeds and nothing is lost.
  slot = hashInsert(t.t, 777u, &status);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(t->capacity, 32u);
  if constexpr (T::kHasValues) t->values[slot] = 777;
  expectAllFound(t.t, 12);
  EXPECT_EQ(hashLookup(t.t, 777u), slot);
}

TEST(HashTableResizeFailure, GrowingMapStaysIntact) {
  for (FailureCase c : {FailureCase{"flags", 0}, {"keys", 1}, {"values", 2}}) {
    growthFailureLeavesTableIntact<SampleGenerationMap>(c);
  }
}

// A set has no values array, so its growth makes two requests and there is no third case.
TEST(HashTableResizeFailure, GrowingSetStaysIntact) {
  for (FailureCase c : {FailureCase{"flags", 0}, {"keys", 1}}) {
    growthFailureLeavesTableIntact<TraceIdFilterSet>(c);
  }
}

// An in-place rehash needs new memory for the flags, and that request fails here. Occupied stays
// at 6, so the next insert tries the rehash again and ends at 3 + 1 = 4.
TEST(HashTableResizeFailure, SameCapacityRehashStaysIntact) {
  Table<U32Map> t;
  for (uint32_t k = 1; k <= 6; ++k) put(t.t, k, k * 10);
  for (uint32_t k : {2u, 4u, 6u}) hashDelete(t.t, hashLookup(t.t, k));
  memInjectFailures(0, 1);
  Inserted r = insert(t.t, 100u);
  memClearFailures();
  EXPECT_EQ(r.status, -1);
  EXPECT_EQ(r.slot, 8u);
  EXPECT_EQ(t->size, 3u);
  EXPECT_EQ(t->occupied, 6u);
  for (uint32_t k : {1u, 3u, 5u}) {
    uint32_t slot = hashLookup(t.t, k);
    ASSERT_LT(slot, 8u);
    EXPECT_EQ(t->values[slot], k * 10);
  }
  EXPECT_EQ(insert(t.t, 100u).status, 1);
  EXPECT_EQ(t->occupied, 4u);
}

// Slot 0 is the failure answer here, since it equals the capacity; only the status tells it from a
// real slot 0.
TEST(HashTableResizeFailure, FirstInsertIntoAZeroHeader) {
  Table<TraceIdFilterSet> t;
  memInjectFailures(0, 1);
  Inserted r = insert(t.t, 5u);
  memClearFailures();
  EXPECT_EQ(r.status, -1);
  EXPECT_EQ(r.slot, 0u);
  EXPECT_EQ(t->capacity, 0u);
  EXPECT_EQ(t->flags, nullptr);
  EXPECT_EQ(hashLookup(t.t, 5u), 0u);
}

// Long random churn against std::unordered_map, for each instance's key and
// value types.  Half the keys crowd a few home slots so that probing,
// tombstone reuse and the swaps of an in-place rehash all get exercised.
struct ChurnU64 {
  using Table = SampleGenerationMap;
  // The mask leaves bits 0 to 3 and 11 to 32 random and 0x350 fills in the bits between, so the
  // low 11 bits of a crowded key run from 0x350 to 0x35F.
  static uint64_t key(std::mt19937_64& rng, bool crowd) {
    uint64_t k = rng();
    // With bits 33 and up clear, the low 11 bits of the hash are those of
    // the key: crowded keys share 16 home slots up to capacity 2048.
    return crowd ? (k & 0x00000001FFFFF80Full) | 0x350 : k;
  }
  // Mixing in op gives a key inserted again a different value, so a stale one is noticed.
  static uint64_t value(uint64_t k, uint32_t op) { return k * 31 + op; }
  static void check(uint64_t got, uint64_t want) { ASSERT_EQ(got, want); }
};

struct ChurnContextStacks {
  using Table = ContextStackMap;
  // Crowded keys keep 16 random high bits, while their low 16 bits lie between 0x1230 and 0x123F.
  static uint32_t key(std::mt19937_64& rng, bool crowd) {
    uint32_t k = static_cast<uint32_t>(rng());
    return crowd ? (k & 0xFFFF000Fu) | 0x1230u : k;
  }
  static ActivationStack value(uint32_t k, uint32_t op) {
    ActivationStack s = activationStackEmpty();
    s.count = static_cast<int32_t>(op);
    s.droppedBelow = op ^ 0x55u;
    s.inlineSlots[0].pair = k;
    s.inlineSlots[1].droppedAbove = op;
    s.inlineSlots[1].startNs = static_cast<int64_t>(k) << 8;
    return s;
  }
  // Compares whole structs byte by byte, including the parts that value() leaves as
  // activationStackEmpty made them.
  static void check(const ActivationStack& got, const ActivationStack& want) {
    ASSERT_EQ(std::memcmp(&got, &want, sizeof got), 0);
  }
};

struct ChurnSet {
  using Table = TraceIdFilterSet;
  static uint64_t key(std::mt19937_64& rng, bool crowd) { return ChurnU64::key(rng, crowd); }
  // The value is empty but still needed, because doInsert stores one in the reference map for sets
  // as well.
  static NoValue value(uint64_t, uint32_t) { return {}; }
  static void check(NoValue, NoValue) {}
};

template <typename C>
class HashTableChurn : public ::testing::Test {};
using ChurnTypes = ::testing::Types<ChurnU64, ChurnContextStacks, ChurnSet>;
TYPED_TEST_SUITE(HashTableChurn, ChurnTypes);

TYPED_TEST(HashTableChurn, EveryLiveKeyIsFoundAfterRandomInsertsAndDeletes) {
  using C = TypeParam;
  using T = typename C::Table;
  using K = typename T::Key;
  using V = typename T::Value;
  // The seed is fixed, so a failing run can be repeated exactly.
  std::mt19937_64 rng(20240611);

  Table<T> t;
  std::unordered_map<K, V> ref;
  std::vector<K> live;                    // the keys of ref, for random picks
  std::unordered_map<K, size_t> livePos;  // key -> index in live
  std::vector<K> deleted;                 // recently deleted keys, to insert again
  uint32_t sameCapacityRehashes = 0, growths = 0;

  // Compares the whole table with ref. An ASSERT in a lambda leaves only the lambda, which is why
  // the main loop asks HasFatalFailure after each call.
  auto verify = [&]() {
    ASSERT_EQ(t->size, ref.size());
    // At least one slot must stay unoccupied, or a probe for an absent key would find no empty
    // slot to end on. At capacity 0 the limit 1 forces occupied to be 0.
    ASSERT_LT(t->occupied, t->capacity == 0 ? 1u : t->capacity);
    ASSERT_GE(t->occupied, t->size);
    ASSERT_EQ(liveSlots(t.t), t->size);
    for (const auto& [k, v] : ref) {
      uint32_t slot = hashLookup(t.t, k);
      ASSERT_LT(slot, t->capacity);
      ASSERT_EQ(t->keys[slot], k);
      if constexpr (T::kHasValues) C::check(t->values[slot], v);
    }
    for (K k : deleted) {
      // A key in deleted may have been inserted again since, so only those missing from ref must
      // be absent.
      if (ref.count(k) == 0) {
        ASSERT_EQ(hashLookup(t.t, k), t->capacity);
      }
    }
  };

  auto doInsert = [&](K k, uint32_t op) {
    const uint32_t capBefore = t->capacity, occBefore = t->occupied;
    int status;
    uint32_t slot = hashInsert(t.t, k, &status);
    ASSERT_LT(slot, t->capacity);
    ASSERT_EQ(t->keys[slot], k);
    if (ref.count(k) != 0) {
      ASSERT_EQ(status, 0);
    } else {
      ASSERT_TRUE(status == 1 || status == 2) << status;
      livePos[k] = live.size();
      live.push_back(k);
    }
    // A plain insert leaves occupied alone or adds one. A fall at the same capacity can therefore
    // only come from a rehash that dropped deleted slots.
    if (t->capacity != capBefore) {
      ++growths;
    } else if (t->occupied < occBefore) {
      ++sameCapacityRehashes;
    }
    V v = C::value(k, op);
    if constexpr (T::kHasValues) t->values[slot] = v;
    ref[k] = v;
  };

  auto doDelete = [&](size_t index) {
    K k = live[index];
    uint32_t slot = hashLookup(t.t, k);
    ASSERT_LT(slot, t->capacity);
    hashDelete(t.t, slot);
    ASSERT_EQ(hashLookup(t.t, k), t->capacity);
    ref.erase(k);
    // Removes k from live by moving the last key into its place. Erasing k from livePos comes
    // last, because when k is itself the last key this line has just written its entry again.
    livePos[live.back()] = index;
    live[index] = live.back();
    live.pop_back();
    livePos.erase(k);
    if (deleted.size() < 64) deleted.push_back(k);
    else deleted[rng() % deleted.size()] = k;
  };

  const uint32_t kOps = 200000;
  for (uint32_t op = 0; op < kOps; ++op) {
    // The live count swings between about 3000 and 300, so that the table
    // both doubles and, with many deleted slots, rehashes in place.
    const size_t target = (op / 25000) % 2 == 0 ? 3000 : 300;
    // Leaning 65 to 35 towards or away from inserts pulls the live count to the target without
    // fixing it there.
    const uint32_t insertPercent = live.size() < target ? 65 : 35;
    const uint32_t roll = static_cast<uint32_t>(rng() % 100);
    if (roll < insertPercent) {
      const uint32_t kind = static_cast<uint32_t>(rng() % 10);
      K k;
      // Six in ten inserts use a generated key, two a recently deleted one and two a live one.
      // With both lists empty this branch is forced, so the fallback below has a list to pick
      // from.
      if (kind < 6 || (live.empty() && deleted.empty())) {
        k = C::key(rng, rng() % 2 == 0);  // most likely new
      } else if (kind < 8 && !deleted.empty()) {
        k = deleted[rng() % deleted.size()];
      } else {
        k = live.empty() ? deleted[0] : live[rng() % live.size()];
      }
      doInsert(k, op);
    } else if (!live.empty()) {
      doDelete(rng() % live.size());
    }
    if (::testing::Test::HasFatalFailure()) return;
    // A full check walks all of ref, so it runs on one operation in 997, starting with the first.
    if (op % 997 == 0) {
      verify();
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
  verify();
  // The step from capacity 0 to 4 on the first insert counts as a growth too.
  EXPECT_GT(growths, 5u);
  EXPECT_GT(sameCapacityRehashes, 0u) << "churn never rehashed in place";

  hashClear(t.t);
  for (const auto& entry : ref) ASSERT_EQ(hashLookup(t.t, entry.first), t->capacity);
}

}  // namespace
}  // namespace spanprof
