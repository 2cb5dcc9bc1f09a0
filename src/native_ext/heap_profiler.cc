// startMemoryProfiling, collectHeapProfile and stopMemoryProfiling: the
// host's sampling heap profiler, read out so that every sample is handed out
// once while the allocation tree is sent whole each time.
#include <uv.h>
#include <v8-profiler.h>

#include <vector>

#include "args.h"
#include "heap_state.h"
#include "profiling.h"
#include "util/wall_clock.h"
#include "util/wrap.h"

namespace spanprof {

namespace {

// Both defaults apply when there is no options object or its value for the key is not a number.
constexpr int64_t kDefaultSampleIntervalBytes = 131072;
constexpr int32_t kDefaultMaxStackDepth = 256;

// Nanoseconds from an arbitrary origin: only differences between two readings mean anything, so
// the result's timestamp comes from the wall clock instead.
int64_t monotonicNs() { return static_cast<int64_t>(uv_hrtime()); }

// Null when the state is not ready or there is no isolate. Starting turns that into an exception,
// while collecting and stopping just return.
v8::HeapProfiler* heapProfiler(v8::Isolate* isolate) {
  if (!gHeapState.ready || isolate == nullptr) return nullptr;
  return isolate->GetHeapProfiler();
}

// A read that throws counts as absent; the exception is held by the
// handler's RethrowAtExit and reaches the caller when the handler returns.
bool readNumber(v8::Local<v8::Object> options, const char* key, v8::Local<v8::Value>* out) {
  Nan::MaybeLocal<v8::Value> value = Nan::Get(options, Nan::New(key).ToLocalChecked());
  // The empty check has to come first, since ToLocalChecked aborts the process on an empty handle.
  // When false is returned, `out` is untouched and the caller keeps its default.
  if (value.IsEmpty() || !value.ToLocalChecked()->IsNumber()) return false;
  *out = value.ToLocalChecked();
  return true;
}

// Sample objects of the collection in progress, turned into the samples
// array in one step; emptied after every collection.
std::vector<v8::Local<v8::Value>> gNewSamples;

// Adapter between the generic treeWalk, which knows nodes only as untyped pointers, and V8's
// allocation nodes. The walk asks for ids and children and calls visit, which writes the node into
// treeMap. The handles are locals, so a builder must not outlive the handler call that made it.
struct TreeMapBuilder {
  v8::Isolate* isolate;
  v8::Local<v8::Context> context;
  v8::Local<v8::Object> treeMap;
  // Same order as the values in visit, which pairs the two arrays by index.
  v8::Local<v8::Name> keys[4];

  static const v8::AllocationProfile::Node* node(const void* n) {
    return static_cast<const v8::AllocationProfile::Node*>(n);
  }
  v8::Local<v8::Value> orEmpty(v8::Local<v8::String> s) const {
    // An empty handle must not reach CreateDataProperty, so a missing name becomes the empty
    // string.
    return s.IsEmpty() ? v8::String::Empty(isolate) : s;
  }
  uint32_t id(const void* n) const { return node(n)->node_id; }
  size_t childCount(const void* n) const { return node(n)->children.size(); }
  const void* child(const void* n, size_t i) const { return node(n)->children[i]; }
  void visit(const void* n, uint32_t parentId) {
    const v8::AllocationProfile::Node* h = node(n);
    v8::Local<v8::Value> values[4] = {
        orEmpty(h->name),
        orEmpty(h->script_name),
        v8::Integer::New(isolate, h->line_number),
        v8::Integer::NewFromUnsigned(isolate, parentId),
    };
    v8::Local<v8::Object> obj = v8::Object::New(isolate);
    for (int k = 0; k < 4; ++k) obj->CreateDataProperty(context, keys[k], values[k]).FromMaybe(false);
    // The tree is flattened: nodes are keyed by their own id and point upwards through parentId. A
    // node 5 below node 2 becomes treeMap[5] with parentId 2.
    treeMap->CreateDataProperty(context, h->node_id, obj).FromMaybe(false);
  }
};

}  // namespace

// Starts sampling with the given or default settings. A call during a running session returns
// before it looks at its options, so that session keeps its settings.
NAN_METHOD(StartMemoryProfiling) {
  if (gHeapState.started) return;
  RethrowAtExit guard;
  v8::Isolate* isolate = info.GetIsolate();
  v8::HeapProfiler* profiler = heapProfiler(isolate);
  if (profiler == nullptr) {
    Nan::ThrowError("unable to get heap profiler - isolate not initialized");
    return;
  }
  int64_t interval = kDefaultSampleIntervalBytes;
  int32_t depth = kDefaultMaxStackDepth;
  // Anything but an object as first argument is ignored, not refused.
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
    if (readNumber(options, "maxStackDepth", &value)) {
      // Truncates to 32 bits, so 12.7 gives a depth of 12.
      depth = Nan::To<int32_t>(value).FromMaybe(0);
    }
  }
  // The host's answer is stored as it comes: after a refusal `started` stays false, and collecting
  // and stopping remain without effect.
  gHeapState.started = profiler->StartSamplingHeapProfiler(static_cast<uint64_t>(interval), depth,
                                                           v8::HeapProfiler::kSamplingNoFlags);
}

// Returns the new samples together with the allocation tree, or null. Null is set up front, so the
// early returns need not set it, and the finished object replaces it at the end.
NAN_METHOD(CollectHeapProfile) {
  info.GetReturnValue().SetNull();
  if (!gHeapState.started) return;
  v8::Isolate* isolate = info.GetIsolate();
  v8::HeapProfiler* profiler = heapProfiler(isolate);
  if (profiler == nullptr) return;
  const int64_t t0 = monotonicNs();
  // The caller owns the returned profile. The samples and nodes read below live inside it, so it
  // is deleted only after the last of them has been used.
  v8::AllocationProfile* profile = profiler->GetAllocationProfile();
  if (profile == nullptr) return;
  const int64_t t1 = monotonicNs();
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  v8::Local<v8::Object> result = v8::Object::New(isolate);

  // Must come before the loop, and heapSweep after it: the sweep tells ids met in this collection
  // from stale ones by the generation begun here.
  heapBeginCollection(&gHeapState);
  v8::Local<v8::String> nodeIdKey = Nan::New("nodeId").ToLocalChecked();
  v8::Local<v8::String> sizeKey = Nan::New("size").ToLocalChecked();
  const std::vector<v8::AllocationProfile::Sample>& samples = profile->GetSamples();
  for (const v8::AllocationProfile::Sample& sample : samples) {
    // Samples that an earlier collection returned are skipped here, but the call still marks them
    // as present, which keeps them through the sweep.
    if (!heapNoteSample(&gHeapState, sample.sample_id)) continue;
    v8::Local<v8::Object> obj = v8::Object::New(isolate);
    obj->CreateDataProperty(context, nodeIdKey, v8::Integer::NewFromUnsigned(isolate, sample.node_id))
        .FromMaybe(false);
    // Total bytes of the sample, not the size of one allocation: 3 allocations of 24 bytes give
    // 72.
    obj->CreateDataProperty(context, sizeKey,
                            v8::Number::New(isolate, heapSampleBytes(sample.size, sample.count)))
        .FromMaybe(false);
    gNewSamples.push_back(obj);
  }
  heapSweep(&gHeapState);
  v8::Local<v8::Array> samplesArray = v8::Array::New(isolate, gNewSamples.data(), gNewSamples.size());
  // The array has its own copy of the elements by now. The vector outlives this call but its local
  // handles do not, so none may stay behind in it.
  gNewSamples.clear();

  TreeMapBuilder tree{isolate,
                      context,
                      v8::Object::New(isolate),
                      {Nan::New("name").ToLocalChecked(), Nan::New("scriptName").ToLocalChecked(),
                       Nan::New("lineNumber").ToLocalChecked(), Nan::New("parentId").ToLocalChecked()}};
  treeWalk(&gHeapState.walk, profile->GetRootNode(), tree);
  // Read after both the samples and the tree are built, so the processing duration covers the two,
  // but not the assembly of the result object below.
  const int64_t t2 = monotonicNs();

  result->CreateDataProperty(context, Nan::New("treeMap").ToLocalChecked(), tree.treeMap).FromMaybe(false);
  result->CreateDataProperty(context, Nan::New("samples").ToLocalChecked(), samplesArray).FromMaybe(false);
  result
      ->CreateDataProperty(context, Nan::New("timestamp").ToLocalChecked(),
                           v8::Number::New(isolate, static_cast<double>(fileTimeToUnixMs(wallClockFileTime()))))
      .FromMaybe(false);
  // Durations are in nanoseconds, unlike the timestamp, which is in Unix milliseconds. As doubles
  // they are exact up to 2^53.
  result
      ->CreateDataProperty(context, Nan::New("profilerCollectDuration").ToLocalChecked(),
                           v8::Number::New(isolate, static_cast<double>(wrapSub(t1, t0))))
      .FromMaybe(false);
  result
      ->CreateDataProperty(context, Nan::New("profilerProcessingStepDuration").ToLocalChecked(),
                           v8::Number::New(isolate, static_cast<double>(wrapSub(t2, t1))))
      .FromMaybe(false);
  info.GetReturnValue().Set(result);
  delete profile;
}

// Does nothing without a running session. Samples not collected before the stop are lost to the
// caller, as collecting returns null from then on.
NAN_METHOD(StopMemoryProfiling) {
  if (!gHeapState.started) return;
  v8::HeapProfiler* profiler = heapProfiler(info.GetIsolate());
  if (profiler == nullptr) return;
  profiler->StopSamplingHeapProfiler();
  gHeapState.started = false;
  // V8 numbers the samples of a new session from the start again. If id 1 were still remembered,
  // the next session's sample 1 would be skipped as already returned.
  heapForgetSamples(&gHeapState);
}

}  // namespace spanprof
