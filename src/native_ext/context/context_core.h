// The per-profiler side of enterContext and exitContext: a walk over the
// running profilers in creation order that pushes or pops the context's
// activation stack in each and files ended activations into the profile's
// store.  Stopped profilers are never touched.  Host-free; the handlers take
// the identity hash and check the identifiers.  The monotonic clock is read
// at most once per call, and only when some profiler records.
#ifndef SPANPROF_CONTEXT_CONTEXT_CORE_H
#define SPANPROF_CONTEXT_CONTEXT_CORE_H

#include <cstdint>

#include "cpu/registry_core.h"

namespace spanprof {

// Monotonic nanoseconds (the add-on's clock, clock/thread_clock.h).
using MonotonicClock = int64_t (*)();

// True when some profiler of the registry is running.
inline bool registryAnyRunning(const ProfilerRegistry* r) { return r->running != nullptr; }

// The open activations of the context `key` in the profiler, or null when
// it has none (the context's stack lives in the profiler's solo stack or in
// its contextStacks table).
const ActivationStack* profilerOpenActivations(const Profiler* p, uint32_t key);
// Number of contexts with open activations in the profiler.
uint32_t profilerOpenContextCount(const Profiler* p);

// Files every activation still open in the profiler as ended at `endNs`
// (the cut of a collection or stop, after every open start), so that the
// profile being output counts them as covering the samples up to the cut.
// The stacks are left as they are: the reset that follows the output drops
// them.  Each stack is filed from its top down, the order its exits would
// have filed it.
void profilerFileOpenActivations(Profiler* p, int64_t endNs);

// Opens an activation of the context `key` with the 32 trace bytes and the
// 16 span bytes (already checked) starting now, in every running
// profiler of `r` whose filters admit the trace.  A profiler whose table can't grow
// records nothing for this call.  Where the context's stack is at the cap,
// or the ids or the stack can't have memory, the enter is dropped and
// counted, so that the exit that matches it is dropped too.
void registryRecordEnter(ProfilerRegistry* r, uint32_t key, const char* traceId, const char* spanId,
                         MonotonicClock clock);

// Ends the latest enter of `key` now in every running profiler of `r` that
// has one: a dropped enter's exit is dropped; otherwise the top activation is
// popped and filed.  The context's entry goes once nothing is left on it.
void registryRecordExit(ProfilerRegistry* r, uint32_t key, MonotonicClock clock);

}  // namespace spanprof

#endif
