// libFuzzer target for the generic hash table: random insert, delete, lookup
// and clear on a map and a set, checked against std::unordered_map, with
// allocation failures injected through the mem seam.  Keys come from a small
// range (many hits and collisions), from multiples of the capacity (one home
// slot) or from anywhere.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <unordered_map>

#include "fuzz_check.h"
#include "util/hash_table.h"
#include "util/mem.h"

namespace {

using namespace spanprof;

using Map = OpenHashTable<uint64_t, uint64_t, HashU64>;
using Set = OpenHashTable<uint32_t, NoValue, HashU32>;

template <typename T>
void checkShape(const T* t) {
  if (t->capacity == 0) {
    CHECK(t->size == 0);
    return;
  }
  CHECK((t->capacity & (t->capacity - 1)) == 0 && t->capacity >= 4);
  CHECK(t->size <= t->occupied);
  CHECK(t->occupied < t->capacity);  // an empty slot ends every probe
  CHECK(t->upperBound <= t->capacity);
  uint32_t live = 0;
  for (uint32_t i = 0; i < t->capacity; ++i) live += hashIsLive(t, i) ? 1 : 0;
  CHECK(live == t->size);
}

template <typename T, typename Ref>
void checkAll(const T* t, const Ref& ref) {
  checkShape(t);
  CHECK(t->size == ref.size());
  for (const auto& [key, value] : ref) {
    const uint32_t slot = hashLookup(t, key);
    CHECK(slot < t->capacity && hashIsLive(t, slot));
    CHECK(t->keys[slot] == key);
    if constexpr (T::kHasValues) CHECK(t->values[slot] == value);
  }
}

template <typename K>
K pickKey(FuzzedDataProvider& in, uint32_t capacity) {
  switch (in.ConsumeIntegralInRange<int>(0, 2)) {
    case 0: return static_cast<K>(in.ConsumeIntegralInRange<uint32_t>(0, 63));
    case 1:
      return static_cast<K>(static_cast<uint64_t>(capacity == 0 ? 4 : capacity) *
                            in.ConsumeIntegralInRange<uint32_t>(0, 40));
    default: return in.ConsumeIntegral<K>();
  }
}

template <typename T>
void run(FuzzedDataProvider& in) {
  using K = typename T::Key;
  T* t = hashCreate<T>();
  CHECK(t != nullptr);
  std::unordered_map<K, uint64_t> ref;
  uint64_t counter = 0;
  while (in.remaining_bytes() > 0) {
    const int op = in.ConsumeIntegralInRange<int>(0, 15);
    if (op <= 6) {  // insert
      const K key = pickKey<K>(in, t->capacity);
      const uint32_t sizeBefore = t->size;
      int status = 99;
      const uint32_t slot = hashInsert(t, key, &status);
      auto it = ref.find(key);
      if (status == kHashInsertFailed) {
        // The growth test comes before the key is looked for, so a present
        // key can fail too; either way nothing changes.
        CHECK(slot == t->capacity && t->size == sizeBefore);
        checkAll(t, ref);
      } else if (status == kHashInsertPresent) {
        CHECK(it != ref.end());
        CHECK(slot < t->capacity && t->keys[slot] == key && t->size == sizeBefore);
        if constexpr (T::kHasValues) CHECK(t->values[slot] == it->second);
      } else {
        CHECK(status == kHashInsertNew || status == kHashInsertReused);
        CHECK(it == ref.end());
        CHECK(slot < t->capacity && hashIsLive(t, slot) && t->keys[slot] == key && t->size == sizeBefore + 1);
        const uint64_t value = ++counter;
        if constexpr (T::kHasValues) t->values[slot] = value;
        ref.emplace(key, value);
      }
    } else if (op <= 9) {  // delete
      const K key = pickKey<K>(in, t->capacity);
      const uint32_t slot = hashLookup(t, key);
      hashDelete(t, slot);
      CHECK(hashLookup(t, key) == t->capacity);
      ref.erase(key);
    } else if (op <= 12) {  // lookup
      const K key = pickKey<K>(in, t->capacity);
      const uint32_t slot = hashLookup(t, key);
      auto it = ref.find(key);
      if (it == ref.end()) {
        CHECK(slot == t->capacity);
      } else {
        CHECK(slot < t->capacity && t->keys[slot] == key);
        if constexpr (T::kHasValues) CHECK(t->values[slot] == it->second);
      }
    } else if (op == 13) {
      hashClear(t);
      ref.clear();
      checkAll(t, ref);
    } else if (op == 14) {
      // The next `skip` allocations succeed, the `fail` after them fail
      // (-1: all of them, until the next injection).
      const int64_t skip = in.ConsumeIntegralInRange<int64_t>(0, 3);
      const int64_t fail = in.ConsumeIntegralInRange<int64_t>(-1, 3);
      memInjectFailures(skip, fail);
    } else {
      memClearFailures();
      checkAll(t, ref);
    }
  }
  memClearFailures();
  checkAll(t, ref);
  hashDestroy(t);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  if (in.ConsumeBool()) {
    run<Map>(in);
  } else {
    run<Set>(in);
  }
  return 0;
}
