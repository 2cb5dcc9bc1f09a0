// The open-addressing hash table against std::unordered_map on the same key
// sequences: 32-bit and 64-bit keys with 64-bit values, insert into an empty
// table (growth included), lookup of present keys, lookup of absent keys and
// delete by key.  Lookups are timed twice: independent ones, which the CPU
// can overlap (throughput), and chained ones, where each key depends on the
// result of the lookup before it (latency, as when one lookup serves one
// call).  Each figure is the best of several repetitions, in ns per
// operation.  Prints figures; never fails on them.
//
//   cmake -S bench -B build-bench && cmake --build build-bench && build-bench/hash_table_bench
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "util/hash_table.h"

namespace {

using spanprof::HashU32;
using spanprof::HashU64;
using spanprof::OpenHashTable;

volatile uint64_t gSink;

double nowNs() {
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

template <typename K>
struct KeySets {
  std::vector<K> keys;    // inserted, in insertion order
  std::vector<K> hits;    // the same keys, shuffled
  std::vector<K> misses;  // keys that are never inserted
};

template <typename K>
KeySets<K> makeKeys(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::unordered_set<K> seen;
  KeySets<K> s;
  while (s.keys.size() < n) {
    K k = static_cast<K>(rng());
    if (seen.insert(k).second) s.keys.push_back(k);
  }
  while (s.misses.size() < n) {
    K k = static_cast<K>(rng());
    if (seen.insert(k).second) s.misses.push_back(k);
  }
  s.hits = s.keys;
  std::shuffle(s.hits.begin(), s.hits.end(), rng);
  return s;
}

struct Figures {
  double insert = 1e300, hit = 1e300, miss = 1e300, hitChained = 1e300, missChained = 1e300, erase = 1e300;
  void keepBest(const Figures& o) {
    insert = std::min(insert, o.insert);
    hit = std::min(hit, o.hit);
    miss = std::min(miss, o.miss);
    hitChained = std::min(hitChained, o.hitChained);
    missChained = std::min(missChained, o.missChained);
    erase = std::min(erase, o.erase);
  }
};

// Value stored for keys[i]: the position in `hits` of the key that follows
// it there, so that a chained walk visits every key once in shuffled order.
template <typename K>
std::vector<uint64_t> chainValues(const KeySets<K>& s) {
  std::unordered_map<K, size_t> posInHits;
  for (size_t i = 0; i < s.hits.size(); ++i) posInHits[s.hits[i]] = i;
  std::vector<uint64_t> v(s.keys.size());
  for (size_t i = 0; i < s.keys.size(); ++i) v[i] = (posInHits[s.keys[i]] + 1) % s.hits.size();
  return v;
}

template <typename K, typename H>
Figures timeOpenTable(const KeySets<K>& s, const std::vector<uint64_t>& values, int reps) {
  using Table = OpenHashTable<K, uint64_t, H>;
  Figures f;
  const size_t count = s.keys.size();
  const double n = static_cast<double>(count);
  for (int r = 0; r < reps; ++r) {
    Table* t = spanprof::hashCreate<Table>();
    double t0 = nowNs();
    for (size_t i = 0; i < count; ++i) {
      int status;
      uint32_t slot = spanprof::hashInsert(t, s.keys[i], &status);
      if (status < 0) std::abort();
      t->values[slot] = values[i];
    }
    double t1 = nowNs();
    uint64_t sum = 0;
    for (K k : s.hits) sum += t->values[spanprof::hashLookup(t, k)];
    double t2 = nowNs();
    for (K k : s.misses) sum += spanprof::hashLookup(t, k);
    double t3 = nowNs();
    uint64_t at = 0;
    for (size_t i = 0; i < count; ++i) at = t->values[spanprof::hashLookup(t, s.hits[at])];
    double t4 = nowNs();
    size_t m = 0;
    for (size_t i = 0; i < count; ++i) {
      m += spanprof::hashLookup(t, s.misses[m]) == t->capacity ? 1 : 0;
      if (m == count) m = 0;
    }
    double t5 = nowNs();
    for (K k : s.hits) spanprof::hashDelete(t, spanprof::hashLookup(t, k));
    double t6 = nowNs();
    if (t->size != 0) std::abort();
    gSink = sum + at + m;
    spanprof::hashDestroy(t);
    f.keepBest({(t1 - t0) / n, (t2 - t1) / n, (t3 - t2) / n, (t4 - t3) / n, (t5 - t4) / n, (t6 - t5) / n});
  }
  return f;
}

template <typename K>
Figures timeStdMap(const KeySets<K>& s, const std::vector<uint64_t>& values, int reps) {
  Figures f;
  const size_t count = s.keys.size();
  const double n = static_cast<double>(count);
  for (int r = 0; r < reps; ++r) {
    auto* map = new std::unordered_map<K, uint64_t>();
    double t0 = nowNs();
    for (size_t i = 0; i < count; ++i) (*map)[s.keys[i]] = values[i];
    double t1 = nowNs();
    uint64_t sum = 0;
    for (K k : s.hits) sum += map->find(k)->second;
    double t2 = nowNs();
    for (K k : s.misses) sum += map->find(k) == map->end() ? 1 : 0;
    double t3 = nowNs();
    uint64_t at = 0;
    for (size_t i = 0; i < count; ++i) at = map->find(s.hits[at])->second;
    double t4 = nowNs();
    size_t m = 0;
    for (size_t i = 0; i < count; ++i) {
      m += map->find(s.misses[m]) == map->end() ? 1 : 0;
      if (m == count) m = 0;
    }
    double t5 = nowNs();
    for (K k : s.hits) map->erase(k);
    double t6 = nowNs();
    if (!map->empty()) std::abort();
    gSink = sum + at + m;
    delete map;
    f.keepBest({(t1 - t0) / n, (t2 - t1) / n, (t3 - t2) / n, (t4 - t3) / n, (t5 - t4) / n, (t6 - t5) / n});
  }
  return f;
}

void printRow(const char* op, double ours, double theirs) {
  std::printf("  %-20s %9.2f %9.2f %8.2fx\n", op, ours, theirs, theirs / ours);
}

template <typename K, typename H>
void run(const char* name, size_t n, int reps) {
  KeySets<K> s = makeKeys<K>(n, 0x5eed + n + sizeof(K));
  std::vector<uint64_t> values = chainValues(s);
  // Interleave the two so that slow phases of the machine hit both.
  Figures ours, theirs;
  for (int round = 0; round < 3; ++round) {
    ours.keepBest(timeOpenTable<K, H>(s, values, reps));
    theirs.keepBest(timeStdMap<K>(s, values, reps));
  }
  std::printf("%s keys, %zu entries (ns/op, best of %d)\n", name, n, 3 * reps);
  std::printf("  %-20s %9s %9s %9s\n", "", "open", "std", "std/open");
  printRow("insert", ours.insert, theirs.insert);
  printRow("lookup hit", ours.hit, theirs.hit);
  printRow("lookup miss", ours.miss, theirs.miss);
  printRow("lookup hit, chained", ours.hitChained, theirs.hitChained);
  printRow("lookup miss, chained", ours.missChained, theirs.missChained);
  printRow("delete", ours.erase, theirs.erase);
}

}  // namespace

int main() {
  std::printf(
      "OpenHashTable vs std::unordered_map; ratio > 1: the open table is faster "
      "(target: lookups >= 2x)\n");
  for (size_t n : {size_t{1000}, size_t{100000}}) {
    const int reps = n <= 1000 ? 200 : 5;
    run<uint32_t, HashU32>("32-bit", n, reps);
    run<uint64_t, HashU64>("64-bit", n, reps);
  }
  return 0;
}
