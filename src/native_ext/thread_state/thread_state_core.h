// The add-on's state of one JavaScript thread: the main thread's, and one
// for each Worker that loads the add-on.  Everything a caller can reach
// lives here, so that a thread sees only its own metrics, profilers, trace
// context and heap samples.
//
// The handlers and host callbacks reach their thread's record through their
// own data (the function template's data, the loop handle's data, the GC
// callback's data), never through a lookup per call.  The records are found
// by isolate only when a thread loads the add-on, in a process-wide list
// under a lock; the main thread's record is a static one, made ready at
// library load.  A Worker's record lives from its first load to the end of
// its environment.
//
// Host-free; the host side (binding, teardown) is in environment.cc.
#ifndef SPANPROF_THREAD_STATE_THREAD_STATE_CORE_H
#define SPANPROF_THREAD_STATE_THREAD_STATE_CORE_H

#include <cstdint>

#include "context/context_core.h"
#include "cpu/registry_core.h"
#include "heap/heap_state_core.h"
#include "metrics/stat_core.h"

namespace spanprof {

// Event-loop lag and GC statistics of one thread (the loop handle itself
// is made by metrics/metrics.cc at the first metrics.start).
struct MetricsRecord {
  bool started;
  int64_t lastPrepareTime;
  int64_t lastIdleTime;
  StatAccumulator eventLoopLag;
  GcStatRecord gcStats[kGcKinds];
  int64_t gcStartTime;
  int64_t gcStartUsedHeap;
  void* loop;   // the thread's uv loop, from the start on
  void* hooks;  // metrics/metrics.cc's loop handle, from the start on
  // Set once the loop blocks the CPU profilers' signal while it waits (at
  // the start where there is no such signal); until then the prepare hook
  // looks for a profiler from nextProfilerCheckTime on.
  bool blocksProfilerSignal;
  int64_t nextProfilerCheckTime;
};

struct ThreadState {
  ProfilerRegistry registry;
  HeapProfilingState heap;
  MetricsRecord metrics;
  // The hot-path clock of clock/thread_clock.h as a function, for the
  // host-free context calls (which take the clock as an argument).
  MonotonicClock clock;
  const void* isolate;
  bool mainThread;
  // Set by the environment's teardown: every host resource of the thread
  // has been given back.
  bool tornDown;
  // The teardown hook registered with the host (environment.cc), and the
  // loop handles still closing (plus one while the teardown runs).
  void* teardownHook;
  int closing;
  void (*finish)(void*);
  void* finishArg;
  ThreadState* next;  // the process-wide list of Workers' records
};

// The main thread's record: static, made ready by threadStateMainInit at
// library load and released at process exit.
ThreadState* threadStateMain();
void threadStateMainInit();
void threadStateMainRelease();

// A new record for the thread of `isolate`, in the process-wide list; null
// when memory runs out.  Its heap-profiling state is not ready when that
// part could not be had (the heap functions then act as without a heap
// profiler).
ThreadState* threadStateCreate(const void* isolate);
// The listed record of `isolate`, or null.
ThreadState* threadStateFind(const void* isolate);
// Takes the record off the list and releases it with everything it holds
// (profilers, heap bookkeeping).  Its host resources must be gone.
void threadStateDestroy(ThreadState* s);
// Records in the list.
uint32_t threadStateCount();

}  // namespace spanprof

#endif
