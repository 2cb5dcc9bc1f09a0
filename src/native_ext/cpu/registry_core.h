// Named CPU profilers and the registry of one JavaScript thread that owns
// them.  This unit holds the plain-data side (records, ids, creation with rollback,
// reset, titles); the host profiler is made and driven by cpu/profiler.cc.
#ifndef SPANPROF_CPU_REGISTRY_CORE_H
#define SPANPROF_CPU_REGISTRY_CORE_H

#include <cstddef>
#include <cstdint>

#include "context/activation_core.h"
#include "cpu/attribution_core.h"
#include "util/arena.h"
#include "util/growable_array.h"
#include "util/hash_table.h"

namespace v8 {
class CpuProfiler;
}

namespace spanprof {

// XXH3-64 hashes of the admitted trace identifiers.
using TraceIdFilterSet = OpenHashTable<uint64_t, NoValue, HashU64>;

constexpr size_t kMaxNameBytes = 64;
// name, "-", one digit
constexpr size_t kMaxTitleBytes = kMaxNameBytes + 2;
constexpr int64_t kDefaultCutoffDelayNs = 500000000;

struct Profiler {
  Arena arena;
  v8::CpuProfiler* cpuProfiler;
  int64_t wallStartNs;       // ns since 1970, microsecond precision
  int64_t monotonicStartNs;  // monotonic clock just before the host profile started
  int64_t cutoffDelayNs;
  int64_t readyAtNs;
  bool running;
  bool onlyFilteredStacktraces;
  int64_t samplingIntervalNs;
  int32_t titleCounter;  // 0 or 1: suffix of the current host profile's title
  int32_t id;
  ContextStackMap* contextStacks;
  TraceIdFilterSet* traceIdFilters;
  uint32_t nameLength;
  char name[kMaxNameBytes];  // UTF-8, held whole (NUL bytes included)

  // The context calls' state, apart from the fields above.
  // Next running profiler in creation order (the registry's running list); null at the
  // end and while not running.
  Profiler* nextRunning;
  // The open activations of one context held outside contextStacks, so that
  // entering and leaving a context while no other one is open needs no
  // table insert, lookup or delete.  While soloOpen, contextStacks has no
  // entry for soloKey.
  bool soloOpen;
  uint32_t soloKey;
  ActivationStack solo;
  // The current profile's ended activations and id pairs.
  ActivationStore store;
  // What the recording ran last before the current profile
  // (cpu/attribution_core.h): handed on by a collection, cleared by a start.
  AttributionCarry carry;
};

// The profilers of one JavaScript thread.  All zero is an empty registry
// whose next id is 0.
struct ProfilerRegistry {
  GrowableArray<Profiler*> profilers;  // creation order
  int32_t idCounter;                   // the next profiler's id
  // The running profilers in creation order, linked through nextRunning:
  // the context calls walk only these.
  Profiler* running;
  // Moves on whenever a profiler starts, is collected or stops: the moments
  // at which a context entered before may no longer be open in every
  // running profiler (a collection and a stop drop what is open; a start
  // recorded none of it).  A caller that keeps a context entered across
  // calls compares it to know when to enter it again.  Wraps.
  uint32_t epoch;
};

// The open activations of some running profiler were dropped, or a profiler
// began recording: see ProfilerRegistry::epoch.
inline void registryNoteEpoch(ProfilerRegistry* r) { ++r->epoch; }

// Sets `running` and keeps the registry's running list in step; moves the
// epoch on.
void registrySetRunning(ProfilerRegistry* r, Profiler* p, bool running);

Profiler* registryFindById(const ProfilerRegistry* r, int32_t id);
Profiler* registryFindByName(const ProfilerRegistry* r, const char* name, size_t length);

// Creates a profiler (record, id, registry entry, tables, name; its arena
// reserves nothing yet) without its host profiler.  On any allocation
// failure the registry is as before and null is returned; the id stays used.
Profiler* registryCreateProfiler(ProfilerRegistry* r, const char* name, size_t length);

// Drops every activation of the profiler's current profile and keeps the
// memory.
void profilerReset(Profiler* p);

// "<name>-<counter>" into `out` (kMaxTitleBytes); returns the length.
size_t profilerFormatTitle(const Profiler* p, int32_t counter, char* out);

// Releases the registry's list storage (the profilers stay).
void registryReleaseStorage(ProfilerRegistry* r);

// Forgets every profiler (their memory is released; their host profilers
// must have been disposed) and sets the id counter back to 0: the end of a
// thread's registry, and a fresh one for tests.
void registryRelease(ProfilerRegistry* r);

}  // namespace spanprof

#endif
