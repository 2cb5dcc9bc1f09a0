// startMemoryProfiling, collectHeapProfile and stopMemoryProfiling: the
// host's sampling heap profiler, read out so that every sample is handed out
// once while the allocation tree is sent whole each time.
#include <node.h>
#include <v8-profiler.h>

#include <vector>

#include "args.h"
#include "clock/monotonic.h"
#include "clock/thread_clock.h"
#include "clock/wall_clock_core.h"
#include "handlers.h"
#include "heap/heap_state_core.h"
#include "thread_state/environment.h"
#include "thread_state/teardown.h"
#include "util/wrap.h"

namespace spanprof {

namespace {

constexpr int64_t kDefaultSampleIntervalBytes = 131072;
constexpr int32_t kDefaultMaxStackDepth = 256;

// Without the state allocated with the thread's record the functions act as
// if the isolate had no heap profiler.
v8::HeapProfiler* heapProfiler(const HeapProfilingState* heap, v8::Isolate* isolate) {
  if (!heap->ready || isolate == nullptr) return nullptr;
  return isolate->GetHeapProfiler();
}

// A read that throws counts as absent; the exception is held by the
// handler's RethrowAtExit and reaches the caller when the handler returns.
bool readNumber(v8::Local<v8::Object> options, const char* key, v8::Local<v8::Value>* out) {
  Nan::MaybeLocal<v8::Value> value = Nan::Get(options, Nan::New(key).ToLocalChecked());
  if (value.IsEmpty() || !value.ToLocalChecked()->IsNumber()) return false;
  *out = value.ToLocalChecked();
  return true;
}

// Plain objects that all have the same N keys in the same order.  The first
// is built property by property; the others are shallow copies of it whose
// values are then replaced, which skips the map transitions of every
// property and costs about a third less per node.
template <int N>
struct SameShapeObjects {
  v8::Local<v8::Context> context;
  v8::Local<v8::Name> keys[N];
  v8::Local<v8::Object> first;

  v8::Local<v8::Object> make(v8::Isolate* isolate, const v8::Local<v8::Value> (&values)[N]) {
    v8::Local<v8::Object> obj;
    if (first.IsEmpty()) {
      obj = v8::Object::New(isolate);
      first = obj;
    } else {
      obj = first->Clone();
    }
    for (int k = 0; k < N; ++k) obj->CreateDataProperty(context, keys[k], values[k]).FromMaybe(false);
    return obj;
  }
};

// The samples of the profile that no earlier collection handed out and
// whose node is in `treeMap`, at indices 0, 1, 2, ... in the host's order.
// Their handles are gathered in the state's scratch and become the array in
// one step; without room for them each one is stored into the array as it
// comes.
v8::Local<v8::Array> newSamplesArray(HeapProfilingState* heap, v8::Isolate* isolate, v8::Local<v8::Context> context,
                                     v8::Local<v8::Object> treeMap,
                                     const std::vector<v8::AllocationProfile::Sample>& samples) {
  SameShapeObjects<2> shape{context, {Nan::New("nodeId").ToLocalChecked(), Nan::New("size").ToLocalChecked()}, {}};
  auto* gathered = static_cast<v8::Local<v8::Value>*>(
      heapStateReserveScratch(heap, sizeof(v8::Local<v8::Value>) * samples.size()));
  v8::Local<v8::Array> array;
  if (gathered == nullptr) array = v8::Array::New(isolate);
  uint32_t next = 0;
  for (const v8::AllocationProfile::Sample& sample : samples) {
    if (heapStateSampleSeen(heap, sample.sample_id)) continue;
    // A new sample whose node the host added while it built the profile
    // waits for the next collection (see heapStateSampleSeen).
    if (!treeMap->HasOwnProperty(context, sample.node_id).FromMaybe(false)) continue;
    heapStateNoteSample(heap, sample.sample_id);
    const v8::Local<v8::Value> values[2] = {
        v8::Integer::NewFromUnsigned(isolate, sample.node_id),
        v8::Number::New(isolate, heapSampleBytes(sample.size, sample.count)),
    };
    v8::Local<v8::Object> obj = shape.make(isolate, values);
    if (gathered != nullptr) {
      gathered[next++] = obj;
    } else {
      array->CreateDataProperty(context, next++, obj).FromMaybe(false);
    }
  }
  return gathered != nullptr ? v8::Array::New(isolate, gathered, next) : array;
}

// The tree-walk callbacks over the host's allocation nodes: each visited
// node becomes an entry of the tree map.
struct TreeMapBuilder {
  v8::Isolate* isolate;
  v8::Local<v8::Context> context;
  v8::Local<v8::Object> treeMap;
  SameShapeObjects<4> shape;

  static const v8::AllocationProfile::Node* node(const void* n) {
    return static_cast<const v8::AllocationProfile::Node*>(n);
  }
  v8::Local<v8::Value> orEmpty(v8::Local<v8::String> s) const { return s.IsEmpty() ? v8::String::Empty(isolate) : s; }
  uint32_t id(const void* n) const { return node(n)->node_id; }
  size_t childCount(const void* n) const { return node(n)->children.size(); }
  const void* child(const void* n, size_t i) const { return node(n)->children[i]; }
  void visit(const void* n, uint32_t parentId) {
    const v8::AllocationProfile::Node* h = node(n);
    const v8::Local<v8::Value> values[4] = {
        orEmpty(h->name),
        orEmpty(h->script_name),
        v8::Integer::New(isolate, h->line_number),
        v8::Integer::NewFromUnsigned(isolate, parentId),
    };
    treeMap->CreateDataProperty(context, h->node_id, shape.make(isolate, values)).FromMaybe(false);
  }
};

void setNumber(v8::Local<v8::Context> context, v8::Local<v8::Object> target, const char* key, double value) {
  target->CreateDataProperty(context, Nan::New(key).ToLocalChecked(), Nan::New<v8::Number>(value)).FromMaybe(false);
}

}  // namespace

// Ends a session still running when the thread's environment is torn down.
// Some hosts (Node.js 24) crash while disposing an isolate whose sampling
// heap profiler was left running.
void heapTeardown(ThreadState* s, v8::Isolate* isolate) {
  HeapProfilingState* heap = &s->heap;
  if (!heap->started) return;
  v8::HeapProfiler* profiler = heapProfiler(heap, isolate);
  if (profiler != nullptr) profiler->StopSamplingHeapProfiler();
  heap->started = false;
  heapStateForgetSamples(heap);
}

NAN_METHOD(StartMemoryProfiling) {
  HeapProfilingState* heap = &threadStateOf(info)->heap;
  if (heap->started) return;
  RethrowAtExit guard;
  v8::HeapProfiler* profiler = heapProfiler(heap, info.GetIsolate());
  if (profiler == nullptr) {
    Nan::ThrowError("unable to get heap profiler - isolate not initialized");
    return;
  }
  int64_t interval = kDefaultSampleIntervalBytes;
  int32_t depth = kDefaultMaxStackDepth;
  if (info.Length() >= 1 && info[0]->IsObject()) {
    v8::Local<v8::Object> options = Nan::To<v8::Object>(info[0]).ToLocalChecked();
    v8::Local<v8::Value> value;
    if (readNumber(options, "sampleIntervalBytes", &value)) {
      interval = Nan::To<int64_t>(value).FromMaybe(0);
      // The host's sampler aborts the process on a zero interval (0, NaN,
      // fractions between -1 and 1).  Every other value is taken: negative
      // ones become huge unsigned intervals and merely sample nothing.
      if (interval == 0) {
        Nan::ThrowError("startMemoryProfiling: sampleIntervalBytes must not truncate to 0.");
        return;
      }
    }
    // Any depth is safe: 0 and below record no frames.
    if (readNumber(options, "maxStackDepth", &value)) depth = Nan::To<int32_t>(value).FromMaybe(0);
    // A getter may have started sampling meanwhile; the host would refuse a
    // second start, and its "no" must not mark the running session stopped.
    if (heap->started) return;
  }
  heap->started = profiler->StartSamplingHeapProfiler(static_cast<uint64_t>(interval), depth,
                                                      v8::HeapProfiler::kSamplingNoFlags);
}

NAN_METHOD(CollectHeapProfile) {
  info.GetReturnValue().SetNull();
  ThreadState* s = threadStateOf(info);
  HeapProfilingState* heap = &s->heap;
  if (!heap->started) return;
  v8::Isolate* isolate = info.GetIsolate();
  v8::HeapProfiler* profiler = heapProfiler(heap, isolate);
  if (profiler == nullptr) return;
  const int64_t t0 = threadClockReadExact(s);
  v8::AllocationProfile* profile = profiler->GetAllocationProfile();
  if (profile == nullptr) return;
  const int64_t t1 = threadClockReadExact(s);
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  v8::Local<v8::Object> result = v8::Object::New(isolate);

  TreeMapBuilder tree{isolate,
                      context,
                      v8::Object::New(isolate),
                      {context,
                       {Nan::New("name").ToLocalChecked(), Nan::New("scriptName").ToLocalChecked(),
                        Nan::New("lineNumber").ToLocalChecked(), Nan::New("parentId").ToLocalChecked()},
                       {}}};
  treeWalk(&heap->walk, profile->GetRootNode(), tree);
  // The tree first: a sample goes out only with its node.
  heapStateBeginCollection(heap);
  v8::Local<v8::Array> samples = newSamplesArray(heap, isolate, context, tree.treeMap, profile->GetSamples());
  heapStateSweep(heap);
  const int64_t t2 = threadClockReadExact(s);

  result->CreateDataProperty(context, Nan::New("treeMap").ToLocalChecked(), tree.treeMap).FromMaybe(false);
  result->CreateDataProperty(context, Nan::New("samples").ToLocalChecked(), samples).FromMaybe(false);
  setNumber(context, result, "timestamp", static_cast<double>(fileTimeToUnixMs(wallClockFileTime())));
  setNumber(context, result, "profilerCollectDuration", static_cast<double>(wrapSub(t1, t0)));
  setNumber(context, result, "profilerProcessingStepDuration", static_cast<double>(wrapSub(t2, t1)));
  info.GetReturnValue().Set(result);
  delete profile;
}

// Ends our sampling session.  The host numbers the samples of a new session
// from 1 again, so the ids handed out in this one are forgotten: otherwise
// the next session's samples would be taken for ones returned before.
NAN_METHOD(StopMemoryProfiling) {
  HeapProfilingState* heap = &threadStateOf(info)->heap;
  if (!heap->started) return;
  v8::HeapProfiler* profiler = heapProfiler(heap, info.GetIsolate());
  if (profiler == nullptr) return;
  profiler->StopSamplingHeapProfiler();
  heap->started = false;
  heapStateForgetSamples(heap);
}

}  // namespace spanprof
