// collect and stop: turning a finished host CPU profile into the profile
// object, and restarting the next host profile before the current one is
// stopped so that the recording has no gap.
#include <cstring>
#include <vector>

#include <node_buffer.h>

#include "args.h"
#include "clock/clock_pair_core.h"
#include "clock/thread_clock.h"
#include "clock/wall_clock_core.h"
#include "context/activation_match_core.h"
#include "context/context_core.h"
#include "context/identifiers_core.h"
#include "cpu/attribution_core.h"
#include "cpu/cpu_profiler.h"
#include "cpu/registry_core.h"
#include "cpu/sample_select_core.h"
#include "handlers.h"
#include "thread_state/environment.h"
#include "util/mem.h"
#include "util/wrap.h"

namespace spanprof {

namespace {

// Per-collection scratch of each thread, reused between its collections
// (and released when the thread ends): frames by host node
// id (a node's frame array is built once and shared by every sample whose
// stack contains it) and the elements of the stack being built.
thread_local std::vector<v8::Local<v8::Value>> gFrameByNode;
thread_local std::vector<v8::Local<v8::Value>> gStackScratch;

v8::Local<v8::String> utf8OrDefault(v8::Isolate* isolate, const char* text, const char* fallback) {
  const char* s = (text == nullptr || text[0] == '\0') ? fallback : text;
  return v8::String::NewFromUtf8(isolate, s).ToLocalChecked();
}

v8::Local<v8::Value> buildFrame(v8::Isolate* isolate, const v8::CpuProfileNode* node) {
  v8::Local<v8::Value> elements[4] = {
      utf8OrDefault(isolate, node->GetScriptResourceNameStr(), "unknown"),
      utf8OrDefault(isolate, node->GetFunctionNameStr(), "anonymous"),
      v8::Number::New(isolate, node->GetLineNumber()),
      v8::Number::New(isolate, node->GetColumnNumber()),
  };
  return v8::Array::New(isolate, elements, 4);
}

v8::Local<v8::Value> frameFor(v8::Isolate* isolate, const v8::CpuProfileNode* node) {
  size_t id = node->GetNodeId();
  if (id >= gFrameByNode.size()) gFrameByNode.resize(id + 64);
  v8::Local<v8::Value>& slot = gFrameByNode[id];
  if (slot.IsEmpty()) slot = buildFrame(isolate, node);
  return slot;
}

v8::Local<v8::Array> buildStack(v8::Isolate* isolate, const v8::CpuProfileNode* node) {
  gStackScratch.clear();
  gStackScratch.push_back(frameFor(isolate, node));
  for (const v8::CpuProfileNode* n = node->GetParent(); n != nullptr && n->GetParent() != nullptr; n = n->GetParent()) {
    gStackScratch.push_back(frameFor(isolate, n));
  }
  return v8::Array::New(isolate, gStackScratch.data(), gStackScratch.size());
}

v8::Local<v8::String> decimalString(v8::Isolate* isolate, int64_t value) {
  char text[kDecimalMax];
  size_t n = formatDecimal(value, text);
  return v8::String::NewFromOneByte(isolate, reinterpret_cast<const uint8_t*>(text), v8::NewStringType::kNormal,
                                    static_cast<int>(n))
      .ToLocalChecked();
}

// Identifier bytes of one collection: every id pair's 8 + 16 bytes lie in
// one block, and its two Buffers are views into it (as Node pools small
// Buffers), which spares a backing store per Buffer.
constexpr size_t kIdBytesPerPair = 8 + 16;

void freeIdBlock(char* data, void*) { memFree(data); }

// One ArrayBuffer over `bytes` zero-filled bytes from the C heap; empty when
// the memory cannot be had (the samples then go without identifiers).  Made
// by the host's Buffer::New, which frees the block itself when it fails: a
// backing store of our own would be handed over as a std::shared_ptr, whose
// reference counting needs glibc 2.32 (__libc_single_threaded).
v8::Local<v8::ArrayBuffer> newIdBlock(v8::Isolate* isolate, size_t bytes) {
  if (bytes == 0) return v8::Local<v8::ArrayBuffer>();
  void* data = memZeroAlloc(bytes);
  if (data == nullptr) return v8::Local<v8::ArrayBuffer>();
  v8::Local<v8::Object> whole;
  if (!node::Buffer::New(isolate, static_cast<char*>(data), bytes, freeIdBlock, nullptr).ToLocal(&whole)) {
    return v8::Local<v8::ArrayBuffer>();
  }
  return whole.As<v8::Uint8Array>()->Buffer();
}

v8::Local<v8::Value> idView(v8::Isolate* isolate, v8::Local<v8::ArrayBuffer> block, size_t offset, size_t length) {
  v8::Local<v8::Uint8Array> view;
  if (!node::Buffer::New(isolate, block, offset, length).ToLocal(&view)) return v8::Undefined(isolate);
  return view;
}

v8::Local<v8::String> internalized(v8::Isolate* isolate, const char* text) {
  return v8::String::NewFromUtf8(isolate, text, v8::NewStringType::kInternalized).ToLocalChecked();
}

// A kept sample, between selection and output.
struct KeptSample {
  int64_t t;
  const v8::CpuProfileNode* node;
  uint32_t pair;  // of the covering activation, or kNoPair
};
thread_local std::vector<KeptSample> gKept;
// Every sample's time and covering pair, in the host's order.
thread_local std::vector<int64_t> gSampleTimes;
thread_local std::vector<uint32_t> gSamplePairs;
thread_local std::vector<uint8_t> gSampleKinds;
// Kind of each host node by its id, kUnknownKind until first seen.
constexpr uint8_t kUnknownKind = 0xFF;
thread_local std::vector<uint8_t> gKindByNode;

uint8_t kindOf(const v8::CpuProfileNode* node) {
  if (node == nullptr) return kSampleHost;
  const size_t id = node->GetNodeId();
  if (id >= gKindByNode.size()) gKindByNode.resize(id + 64, kUnknownKind);
  uint8_t& kind = gKindByNode[id];
  if (kind == kUnknownKind) {
    const v8::CpuProfileNode* parent = node->GetParent();
    const bool childOfRoot = parent != nullptr && parent->GetParent() == nullptr;
    kind = childOfRoot ? sampleKindOf(node->GetFunctionNameStr(), node->GetScriptResourceNameStr(), true)
                       : kSampleJavaScript;
  }
  return kind;
}
thread_local std::vector<v8::Local<v8::Value>> gSampleObjects;
// The two Buffers of each id pair, by pair number, and the stack array of
// each sampled node, by node id: built once per collection and shared by
// the samples of that pair or node.
thread_local std::vector<v8::Local<v8::Value>> gSpanByPair;
thread_local std::vector<v8::Local<v8::Value>> gTraceByPair;
thread_local std::vector<v8::Local<v8::Value>> gStackByNode;

v8::Local<v8::Value> stackFor(v8::Isolate* isolate, const v8::CpuProfileNode* node) {
  size_t id = node->GetNodeId();
  if (id >= gStackByNode.size()) gStackByNode.resize(id + 64);
  v8::Local<v8::Value>& slot = gStackByNode[id];
  if (slot.IsEmpty()) slot = buildStack(isolate, node);
  return slot;
}

// `cutNs`: the clock just after the host profile stopped; the activations
// still open then cover the samples up to it.
void buildProfileOutput(v8::Isolate* isolate, Profiler* p, const v8::CpuProfile* profile, int64_t cutNs,
                        v8::Local<v8::Object> target) {
  v8::Local<v8::Context> context = isolate->GetCurrentContext();

  // Select first, so that the identifiers of all covered samples can go
  // into one block.
  SampleSelector selector = sampleSelectorInit(p->monotonicStartNs, p->cutoffDelayNs, p->readyAtNs,
                                               p->samplingIntervalNs, p->onlyFilteredStacktraces,
                                               hostMicrosToNs(profile->GetStartTime()));
  gKept.clear();
  size_t covered = 0;
  const int count = profile->GetSamplesCount();
  gSampleTimes.resize(count > 0 ? static_cast<size_t>(count) : 0);
  gSamplePairs.resize(gSampleTimes.size());
  gSampleKinds.resize(gSampleTimes.size());
  gKindByNode.clear();
  for (int m = 0; m < count; ++m) {
    gSampleTimes[m] = hostMicrosToNs(profile->GetSampleTimestamp(m));
    gSampleKinds[m] = kindOf(profile->GetSample(m));
  }
  profilerFileOpenActivations(p, cutNs);
  activationStoreMatchSamples(&p->store, gSampleTimes.data(), gSampleTimes.size(), gSamplePairs.data());
  attributionApply(&p->store, gSampleKinds.data(), gSampleTimes.data(), gSamplePairs.data(), gSampleKinds.size(),
                   attributionGapNs(p->samplingIntervalNs), &p->carry);
  for (int m = 0; m < count; ++m) {
    const int64_t t = gSampleTimes[m];
    const uint32_t pair = gSamplePairs[m];
    if (!sampleSelectorAccept(&selector, t, pair != kNoPair)) continue;
    const v8::CpuProfileNode* node = profile->GetSample(m);
    if (node == nullptr) continue;
    gKept.push_back({t, node, pair});
    if (pair != kNoPair) ++covered;
  }

  // One Buffer pair per id pair, made when a sample first needs it: the
  // samples of a pair share it.  The bytes of every pair lie in one block.
  const uint32_t pairCount = p->store.pairCount;
  v8::Local<v8::ArrayBuffer> idBlock = newIdBlock(isolate, covered == 0 ? 0 : pairCount * kIdBytesPerPair);
  uint8_t* idBytes = idBlock.IsEmpty() ? nullptr : static_cast<uint8_t*>(idBlock->Data());
  gSpanByPair.assign(idBytes == nullptr ? 0 : pairCount, v8::Local<v8::Value>());
  gTraceByPair.assign(gSpanByPair.size(), v8::Local<v8::Value>());

  v8::Local<v8::Name> names[4] = {internalized(isolate, "timestamp"), internalized(isolate, "stacktrace"),
                                  internalized(isolate, "spanId"), internalized(isolate, "traceId")};
  gFrameByNode.clear();
  gStackByNode.clear();
  gSampleObjects.clear();
  gSampleObjects.reserve(gKept.size());
  // The first sample of each shape is built property by property; the
  // others start as shallow copies of it, so that their properties are
  // overwritten in place instead of growing each object map by map.
  v8::Local<v8::Object> plainShape, coveredShape;
  for (const KeptSample& kept : gKept) {
    const bool withIds = kept.pair != kNoPair && idBytes != nullptr;
    v8::Local<v8::Value> values[4];
    values[0] = decimalString(isolate, sampleWallNs(kept.t, p->wallStartNs, p->monotonicStartNs));
    values[1] = stackFor(isolate, kept.node);
    if (withIds) {
      v8::Local<v8::Value>& span = gSpanByPair[kept.pair];
      if (span.IsEmpty()) {
        const size_t at = static_cast<size_t>(kept.pair) * kIdBytesPerPair;
        const IdPair* ids = activationStorePairAt(&p->store, kept.pair);
        identifierDecodeHex(ids->spanId, 8, idBytes + at);
        identifierDecodeHex(ids->traceId, 16, idBytes + at + 8);
        span = idView(isolate, idBlock, at, 8);
        gTraceByPair[kept.pair] = idView(isolate, idBlock, at + 8, 16);
      }
      values[2] = span;
      values[3] = gTraceByPair[kept.pair];
    }
    v8::Local<v8::Object>& shape = withIds ? coveredShape : plainShape;
    v8::Local<v8::Object> sample = shape.IsEmpty() ? v8::Object::New(isolate) : shape->Clone();
    const int n = withIds ? 4 : 2;
    for (int k = 0; k < n; ++k) sample->CreateDataProperty(context, names[k], values[k]).FromMaybe(false);
    if (shape.IsEmpty()) shape = sample;
    gSampleObjects.push_back(sample);
  }

  // Built last but set first: no JavaScript runs in between, so the result
  // is the same as appending to an array set at the start.
  v8::Local<v8::Array> stacktraces = v8::Array::New(isolate, gSampleObjects.data(), gSampleObjects.size());
  target->CreateDataProperty(context, internalized(isolate, "stacktraces"), stacktraces).FromMaybe(false);
  target->CreateDataProperty(context, internalized(isolate, "startTimeNanos"), decimalString(isolate, p->wallStartNs))
      .FromMaybe(false);
  gFrameByNode.clear();
  gStackByNode.clear();
  gSpanByPair.clear();
  gTraceByPair.clear();
  gStackScratch.clear();
  gSampleObjects.clear();
  gKept.clear();
  gSampleTimes.clear();
  gSamplePairs.clear();
  gSampleKinds.clear();
  gKindByNode.clear();
}

// Own data properties throughout: a setter that a caller put on
// Object.prototype never runs in the middle of a collection.
void setDuration(v8::Isolate* isolate, v8::Local<v8::Object> target, const char* key, int64_t ns) {
  target
      ->CreateDataProperty(isolate->GetCurrentContext(), internalized(isolate, key),
                           v8::Number::New(isolate, static_cast<double>(ns)))
      .FromMaybe(false);
}

}  // namespace

NAN_METHOD(Collect) {
  info.GetReturnValue().SetNull();
  RethrowAtExit guard;
  int32_t id = argInt32(info, 0);
  ThreadState* s = threadStateOf(info);
  Profiler* p = registryFindById(&s->registry, id);
  if (p == nullptr || !p->running) return;
  registryNoteEpoch(&s->registry);
  v8::Isolate* isolate = info.GetIsolate();
  v8::Local<v8::String> currentTitle = profilerTitleString(isolate, p, p->titleCounter);
  p->titleCounter = (p->titleCounter + 1) % 2;
  v8::Local<v8::String> nextTitle = profilerTitleString(isolate, p, p->titleCounter);

  const ClockPair start = clockPairRead([s] { return threadClockReadExact(s); }, wallClockNowNs);
  int64_t t0 = start.monotonicNs;
  int64_t wall = start.wallNs;
  profilerStartHost(p, nextTitle);
  int64_t t1 = threadClockReadExact(s);
  v8::CpuProfile* profile = p->cpuProfiler->StopProfiling(currentTitle);
  int64_t t2 = threadClockReadExact(s);
  if (profile == nullptr) {
    profilerReset(p);
    p->wallStartNs = wall;
    p->monotonicStartNs = t0;
    return;
  }
  v8::Local<v8::Object> result = Nan::New<v8::Object>();
  info.GetReturnValue().Set(result);
  buildProfileOutput(isolate, p, profile, t2, result);
  int64_t t3 = threadClockReadExact(s);
  setDuration(isolate, result, "profilerStartDuration", wrapSub(t1, t0));
  setDuration(isolate, result, "profilerStopDuration", wrapSub(t2, t1));
  setDuration(isolate, result, "profilerProcessingStepDuration", wrapSub(t3, t2));
  profilerReset(p);
  profile->Delete();
  p->wallStartNs = wall;
  p->monotonicStartNs = t0;
  p->readyAtNs = threadClockReadExact(s);
}

NAN_METHOD(Stop) {
  info.GetReturnValue().SetNull();
  RethrowAtExit guard;
  int32_t id = argInt32(info, 0);
  ThreadState* s = threadStateOf(info);
  ProfilerRegistry* registry = &s->registry;
  Profiler* p = registryFindById(registry, id);
  if (p == nullptr || !p->running) return;
  registrySetRunning(registry, p, false);
  v8::Isolate* isolate = info.GetIsolate();
  v8::CpuProfile* profile = p->cpuProfiler->StopProfiling(profilerTitleString(isolate, p, p->titleCounter));
  if (profile == nullptr) {
    profilerReset(p);
    return;
  }
  const int64_t cut = threadClockReadExact(s);
  v8::Local<v8::Object> result = Nan::New<v8::Object>();
  info.GetReturnValue().Set(result);
  buildProfileOutput(isolate, p, profile, cut, result);
  profilerReset(p);
  profile->Delete();
}

}  // namespace spanprof
