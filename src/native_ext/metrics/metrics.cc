// Event-loop lag from a prepare hook on the thread's own event loop, and
// per-kind garbage-collection statistics from its isolate's GC
// callbacks.  Everything here runs on that thread; the loop hook and the GC
// callbacks find the thread's record through their own data, read one
// clock each and allocate nothing.
#include "handlers.h"

#include <node.h>
#include <uv.h>
#include <csignal>

#include "clock/thread_clock.h"
#include "metrics/stat_core.h"
#include "thread_state/environment.h"
#include "thread_state/teardown.h"
#include "util/mem.h"
#include "util/wrap.h"

namespace spanprof {

namespace {

// The loop handle of one thread; its data is the thread's record.  The
// main thread's is static, a Worker's comes from the C heap at its first
// start and goes back once closed at its teardown.
struct LoopHooks {
  uv_prepare_t prepare;
};
LoopHooks gMainLoopHooks;

inline ThreadState* ownerOf(const void* handle) {
  return static_cast<ThreadState*>(static_cast<const uv_handle_t*>(handle)->data);
}

int64_t loopIdleTime(const MetricsRecord* m) {
  return static_cast<int64_t>(uv_metrics_idle_time(static_cast<uv_loop_t*>(m->loop)));
}

// A sampling CPU profiler on this thread (V8's, under ours and the
// inspector's, or any other) sends it SIGPROF every interval.  Each signal
// that lands while the loop waits ends the wait early, and the loop waits
// again with its idle clock restarted: only the slice after the last signal
// counts as idle, so with a profiler at 1 ms a loop that waits 90 % of the
// time reads as 95 % busy.  Blocked while the loop waits, the signal is
// delivered when the wait ends, as one sample of the idle loop: the wait is
// whole, and it shows in a profile as the gap before that sample.
//
// The loop is asked to block it once a handler for SIGPROF is installed in
// the process (V8 installs its own when a profiler starts and puts the old
// one back when the last one stops): looked for at the start, then before
// the first wait after one of our profilers starts (cpu/profiler.cc), and
// otherwise at most every 10 ms, before a wait, for the host's other
// profilers.  Blocking costs a signal-mask swap in the kernel around every
// wait (0.2 us per iteration of a setImmediate chain), so threads that
// never profile don't pay it; once set, the option stays for the loop's
// life, as libuv has no call that clears it.  The wait's mask is SIGPROF
// alone, and Node.js's JavaScript threads block no signal, so nothing else
// changes.
#ifdef SIGPROF
constexpr int64_t kProfilerCheckIntervalNs = 10 * 1000 * 1000;

bool profilerSignalHandled() {
  struct sigaction action;
  if (sigaction(SIGPROF, nullptr, &action) != 0) return false;
  if ((action.sa_flags & SA_SIGINFO) != 0) return true;
  return action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN;
}
#endif

void loopCheckProfiler(MetricsRecord* m, int64_t t) {
#ifdef SIGPROF
  m->nextProfilerCheckTime = wrapAdd(t, kProfilerCheckIntervalNs);
  if (!profilerSignalHandled()) return;
  uv_loop_configure(static_cast<uv_loop_t*>(m->loop), UV_LOOP_BLOCK_SIGNAL, SIGPROF);
#endif
  m->blocksProfilerSignal = true;
}

// One sample per iteration: the time since the previous prepare hook (or
// the start) less the idle time the loop reported since then.  The loop
// accrues idle time only while it waits in the poll phase, between a prepare
// and the check that follows, so this equals the busy part of the poll phase
// plus the time from its end to this prepare, with one clock and one
// idle-time read per iteration and no hook after the poll.
void OnLoopPrepare(uv_prepare_t* handle) {
  ThreadState* s = ownerOf(handle);
  MetricsRecord* m = &s->metrics;
  const int64_t t = threadClockRead(s);
  const int64_t idle = loopIdleTime(m);
  statAdd(&m->eventLoopLag, wrapSub(wrapSub(t, m->lastPrepareTime), wrapSub(idle, m->lastIdleTime)));
  m->lastPrepareTime = t;
  m->lastIdleTime = idle;
  if (!m->blocksProfilerSignal && wrapSub(t, m->nextProfilerCheckTime) >= 0) loopCheckProfiler(m, t);
}

int64_t usedHeapSize(v8::Isolate* isolate) {
  v8::HeapStatistics stats;
  isolate->GetHeapStatistics(&stats);
  return static_cast<int64_t>(stats.used_heap_size());
}

void OnGcPrologue(v8::Isolate* isolate, v8::GCType, v8::GCCallbackFlags, void* data) {
  auto* s = static_cast<ThreadState*>(data);
  s->metrics.gcStartTime = threadClockRead(s);
  s->metrics.gcStartUsedHeap = usedHeapSize(isolate);
}

void OnGcEpilogue(v8::Isolate* isolate, v8::GCType type, v8::GCCallbackFlags, void* data) {
  auto* s = static_cast<ThreadState*>(data);
  MetricsRecord* m = &s->metrics;
  int64_t duration = wrapSub(threadClockRead(s), m->gcStartTime);
  int64_t collected = wrapSub(m->gcStartUsedHeap, usedHeapSize(isolate));
  m->gcStartUsedHeap = 0;
  int kind = gcKindForType(static_cast<int>(type));
  if (kind > 0) {
    statAdd(&m->gcStats[kind].collected, collected);
    statAdd(&m->gcStats[kind].duration, duration);
  }
  statAdd(&m->gcStats[0].collected, collected);
  statAdd(&m->gcStats[0].duration, duration);
}

// Own data properties: setters on Object.prototype never run and the
// read-out can't fail half-way or call back into caller code.
void setOwn(v8::Local<v8::Object> target, const char* key, v8::Local<v8::Value> value) {
  target->CreateDataProperty(Nan::GetCurrentContext(), Nan::New(key).ToLocalChecked(), value).FromMaybe(false);
}

void setStatProperty(v8::Local<v8::Object> target, const char* name, const StatAccumulator& acc) {
  v8::Local<v8::Object> obj = Nan::New<v8::Object>();
  setOwn(obj, "min", Nan::New<v8::Number>(static_cast<double>(acc.min)));
  setOwn(obj, "max", Nan::New<v8::Number>(static_cast<double>(acc.max)));
  setOwn(obj, "average", Nan::New<v8::Number>(static_cast<double>(statAverage(&acc))));
  setOwn(obj, "sum", Nan::New<v8::Number>(static_cast<double>(acc.sum)));
  setOwn(obj, "count", Nan::New<v8::Number>(static_cast<double>(acc.count)));
  setOwn(target, name, obj);
}

void freeHooksOnceClosed(uv_handle_t* handle) {
  ThreadState* s = ownerOf(handle);
  auto* hooks = static_cast<LoopHooks*>(s->metrics.hooks);
  s->metrics.hooks = nullptr;
  if (hooks != &gMainLoopHooks) memFree(hooks);
  threadStateHandleClosed(s);
}

}  // namespace

NAN_METHOD(MetricsStart) {
  ThreadState* s = threadStateOf(info);
  MetricsRecord* m = &s->metrics;
  if (m->started) return;
  v8::Isolate* isolate = info.GetIsolate();
  auto* hooks = s->mainThread ? &gMainLoopHooks : static_cast<LoopHooks*>(memZeroAlloc(sizeof(LoopHooks)));
  // Without room for the handles nothing starts; a later start tries again.
  if (hooks == nullptr) return;
  uv_loop_t* loop = node::GetCurrentEventLoop(isolate);
  m->hooks = hooks;
  m->loop = loop;
  // The start's own time and idle count, so that the first sample counts
  // from the start whichever loop phase it was called in (from the poll
  // phase, the first hook to run is not a prepare hook).
  m->lastPrepareTime = threadClockRead(s);
  m->lastIdleTime = loopIdleTime(m);
  loopCheckProfiler(m, m->lastPrepareTime);
  uv_prepare_init(loop, &hooks->prepare);
  hooks->prepare.data = s;
  uv_unref(reinterpret_cast<uv_handle_t*>(&hooks->prepare));
  uv_prepare_start(&hooks->prepare, OnLoopPrepare);
  isolate->AddGCPrologueCallback(OnGcPrologue, s, v8::kGCTypeAll);
  isolate->AddGCEpilogueCallback(OnGcEpilogue, s, v8::kGCTypeAll);
  m->started = true;
}

NAN_METHOD(MetricsCollect) {
  const MetricsRecord* m = &threadStateOf(info)->metrics;
  // Copied before the first allocation: building the objects can set off a
  // collection, whose callbacks would otherwise change the records half-way
  // through the read-out (a kind counting more collections than "all", an
  // average of other samples than its sum and count).
  const StatAccumulator loop = m->eventLoopLag;
  GcStatRecord records[kGcKinds];
  for (int k = 0; k < kGcKinds; ++k) records[k] = m->gcStats[k];
  v8::Local<v8::Object> result = Nan::New<v8::Object>();
  setStatProperty(result, "eventLoopLag", loop);
  v8::Local<v8::Object> gc = Nan::New<v8::Object>();
  for (const GcStatRecord& record : records) {
    v8::Local<v8::Object> entry = Nan::New<v8::Object>();
    setStatProperty(entry, "collected", record.collected);
    setStatProperty(entry, "duration", record.duration);
    setOwn(gc, gcKindKey(record.kind), entry);
  }
  setOwn(result, "gc", gc);
  info.GetReturnValue().Set(result);
}

NAN_METHOD(MetricsReset) {
  MetricsRecord* m = &threadStateOf(info)->metrics;
  statZero(&m->eventLoopLag);
  for (GcStatRecord& record : m->gcStats) {
    statZero(&record.duration);
    statZero(&record.collected);
  }
}

void metricsTeardown(ThreadState* s, v8::Isolate* isolate) {
  MetricsRecord* m = &s->metrics;
  if (!m->started) return;
  m->started = false;
  isolate->RemoveGCPrologueCallback(OnGcPrologue, s);
  isolate->RemoveGCEpilogueCallback(OnGcEpilogue, s);
  auto* hooks = static_cast<LoopHooks*>(m->hooks);
  s->closing += 1;
  uv_close(reinterpret_cast<uv_handle_t*>(&hooks->prepare), freeHooksOnceClosed);
}

}  // namespace spanprof
