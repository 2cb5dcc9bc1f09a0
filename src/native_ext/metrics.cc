// Event-loop lag from a prepare hook on the default loop, and
// per-kind garbage-collection statistics from the engine's GC callbacks.
// Everything here runs on the JavaScript thread; the loop hook and the GC
// callbacks read one clock each and allocate nothing.
#include "metrics.h"

#include <uv.h>

#include "monotonic.h"
#include "stat.h"
#include "util/wrap.h"

namespace spanprof {

namespace {

bool metricsStarted = false;
uv_prepare_t prepareHandle;
// Set by the start to its own time and idle count, so that the first sample
// counts from the start whichever loop phase it was called in (from the poll
// phase, the first hook to run is not a prepare hook).
int64_t lastPrepareTime = 0;
int64_t lastIdleTime = 0;
StatAccumulator eventLoopLag;

GcStatRecord gcStats[kGcKinds] = {{0, {}, {}}, {1, {}, {}}, {2, {}, {}}, {3, {}, {}}, {4, {}, {}}};
int64_t gcStartTime = 0;
int64_t gcStartUsedHeap = 0;

uv_loop_t* hookedLoop = nullptr;  // the default loop, from the start on
int64_t loopIdleTime() { return static_cast<int64_t>(uv_metrics_idle_time(hookedLoop)); }

// One sample per iteration: the time since the previous prepare hook (or
// the start) less the idle time the loop reported since then.  The loop
// accrues idle time only while it waits in the poll phase, between a prepare
// and the check that follows, so this equals the busy part of the poll phase
// plus the time from its end to this prepare, with one clock and one
// idle-time read per iteration and no hook after the poll.
void OnLoopPrepare(uv_prepare_t*) {
  const int64_t t = monotonicNs();
  const int64_t idle = loopIdleTime();
  addSample(&eventLoopLag, wrapSub(wrapSub(t, lastPrepareTime), wrapSub(idle, lastIdleTime)));
  lastPrepareTime = t;
  lastIdleTime = idle;
}

int64_t usedHeapSize() {
  v8::HeapStatistics stats;
  v8::Isolate::GetCurrent()->GetHeapStatistics(&stats);
  return static_cast<int64_t>(stats.used_heap_size());
}

void OnGcPrologue(v8::Isolate*, v8::GCType, v8::GCCallbackFlags) {
  gcStartTime = monotonicNs();
  gcStartUsedHeap = usedHeapSize();
}

void OnGcEpilogue(v8::Isolate*, v8::GCType type, v8::GCCallbackFlags) {
  int64_t duration = wrapSub(monotonicNs(), gcStartTime);
  int64_t collected = wrapSub(gcStartUsedHeap, usedHeapSize());
  gcStartUsedHeap = 0;
  int kind = gcKindForType(static_cast<int>(type));
  if (kind > 0) {
    addSample(&gcStats[kind].collected, collected);
    addSample(&gcStats[kind].duration, duration);
  }
  addSample(&gcStats[0].collected, collected);
  addSample(&gcStats[0].duration, duration);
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

}  // namespace

NAN_METHOD(MetricsStart) {
  if (metricsStarted) return;
  uv_loop_t* loop = uv_default_loop();
  hookedLoop = loop;
  lastPrepareTime = monotonicNs();
  lastIdleTime = loopIdleTime();
  uv_prepare_init(loop, &prepareHandle);
  uv_unref(reinterpret_cast<uv_handle_t*>(&prepareHandle));
  uv_prepare_start(&prepareHandle, OnLoopPrepare);
  v8::Isolate* isolate = info.GetIsolate();
  // 31 admits every collection type.
  isolate->AddGCPrologueCallback(OnGcPrologue, static_cast<v8::GCType>(31));
  isolate->AddGCEpilogueCallback(OnGcEpilogue, static_cast<v8::GCType>(31));
  metricsStarted = true;
}

NAN_METHOD(MetricsCollect) {
  // Copied before the first allocation: building the objects can set off a
  // collection, whose callbacks would otherwise change the records half-way
  // through the read-out (a kind counting more collections than "all", an
  // average of other samples than its sum and count).
  const StatAccumulator loop = eventLoopLag;
  GcStatRecord records[kGcKinds];
  for (int k = 0; k < kGcKinds; ++k) records[k] = gcStats[k];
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
  statZero(&eventLoopLag);
  for (GcStatRecord& record : gcStats) {
    statZero(&record.duration);
    statZero(&record.collected);
  }
}

}  // namespace spanprof
