// The add-on's one growable array: items on the C heap through the allocation
// seam (util/mem.h), grown to floor((count + 1) * 3 / 2) items when full and
// never shrunk.  An all-zero array is a valid empty one.  Items are moved as
// bytes, so T must be trivially copyable.
#ifndef SPANPROF_UTIL_GROWABLE_ARRAY_H
#define SPANPROF_UTIL_GROWABLE_ARRAY_H

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "util/mem.h"

namespace spanprof {

template <typename T>
struct GrowableArray {
  static_assert(std::is_trivially_copyable<T>::value, "items are moved as bytes");
  T* items;
  uint32_t count;
  uint32_t capacity;
};

// Room for at least `n` items.  False, with the array unchanged, when `n`
// does not fit a count or memory runs out.
template <typename T>
bool arrayReserve(GrowableArray<T>* a, uint64_t n) {
  if (n <= a->capacity) return true;
  if (n > UINT32_MAX || n > SIZE_MAX / sizeof(T)) return false;
  auto* items = static_cast<T*>(memRealloc(a->items, sizeof(T) * static_cast<size_t>(n)));
  if (items == nullptr) return false;
  a->items = items;
  a->capacity = static_cast<uint32_t>(n);
  return true;
}

// Appends `item`, growing a full array first.  False, with the array
// unchanged, when it cannot grow.
template <typename T>
bool arrayPush(GrowableArray<T>* a, const T& item) {
  if (a->count == a->capacity && !arrayReserve(a, (static_cast<uint64_t>(a->count) + 1) * 3 / 2)) return false;
  a->items[a->count++] = item;
  return true;
}

// Gives the items back; the array is empty and all zero again.
template <typename T>
void arrayFree(GrowableArray<T>* a) {
  memFree(a->items);
  a->items = nullptr;
  a->count = 0;
  a->capacity = 0;
}

}  // namespace spanprof

#endif
