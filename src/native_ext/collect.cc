// collect and stop: turning a finished host CPU profile into the profile
// object, and restarting the next host profile before the current one is
// stopped so that the recording has no gap.
#include <cstring>
#include <vector>

#include <node_buffer.h>

#include "args.h"
#include "host_profiler.h"
#include "identifiers.h"
#include "profiling.h"
#include "registry.h"
#include "sample_select.h"
#include "util/wrap.h"

namespace spanprof {

namespace {

// Per-collection scratch, reused between collections: frames by host node
// id (a node's frame array is built once and shared by every sample whose
// stack contains it) and the elements of the stack being built.
std::vector<v8::Local<v8::Value>> gFrameByNode;
std::vector<v8::Local<v8::Value>> gStackScratch;

// Null and empty text are treated alike, so a frame always carries a non-empty name.
v8::Local<v8::String> utf8OrDefault(v8::Isolate* isolate, const char* text, const char* fallback) {
  const char* s = (text == nullptr || text[0] == '\0') ? fallback : text;
  return v8::String::NewFromUtf8(isolate, s).ToLocalChecked();
}

// A frame is the array [script, function, line, column]. Its order is part of the output, since
// readers get no field names.
v8::Local<v8::Value> buildFrame(v8::Isolate* isolate, const v8::CpuProfileNode* node) {
  v8::Local<v8::Value> elements[4] = {
      utf8OrDefault(isolate, node->GetScriptResourceNameStr(), "unknown"),
      utf8OrDefault(isolate, node->GetFunctionNameStr(), "anonymous"),
      v8::Number::New(isolate, node->GetLineNumber()),
      v8::Number::New(isolate, node->GetColumnNumber()),
  };
  return v8::Array::New(isolate, elements, 4);
}

// Returns the one frame array of a node, building it at its first use. The table is indexed by
// node id and grows with slack: id 100 in a table of 50 resizes it to 164. The slot reference is
// taken after the resize, which may move the elements.
v8::Local<v8::Value> frameFor(v8::Isolate* isolate, const v8::CpuProfileNode* node) {
  size_t id = node->GetNodeId();
  if (id >= gFrameByNode.size()) gFrameByNode.resize(id + 64);
  v8::Local<v8::Value>& slot = gFrameByNode[id];
  if (slot.IsEmpty()) slot = buildFrame(isolate, node);
  return slot;
}

// Lists the stack leaf first. The sampled node goes in unconditionally, while the walk up stops
// before the node without a parent, so root > a > b sampled at b gives [b, a]. A sample on the
// root itself still yields one frame.
v8::Local<v8::Array> buildStack(v8::Isolate* isolate, const v8::CpuProfileNode* node) {
  gStackScratch.clear();
  gStackScratch.push_back(frameFor(isolate, node));
  for (const v8::CpuProfileNode* n = node->GetParent(); n != nullptr && n->GetParent() != nullptr;
       n = n->GetParent()) {
    gStackScratch.push_back(frameFor(isolate, n));
  }
  return v8::Array::New(isolate, gStackScratch.data(), gStackScratch.size());
}

// Nanoseconds since 1970 are around 1.7e18, past the 2^53 up to which a JavaScript number holds
// every integer, so times leave as decimal text.
v8::Local<v8::String> decimalString(v8::Isolate* isolate, int64_t value) {
  char text[kDecimalMax];
  size_t n = formatDecimal(value, text);
  return v8::String::NewFromOneByte(isolate, reinterpret_cast<const uint8_t*>(text),
                                    v8::NewStringType::kNormal, static_cast<int>(n))
      .ToLocalChecked();
}

// `bytes` counts decoded bytes, so `text` must hold twice as many hex characters: 8 for a
// 16-character span id, 16 for a 32-character trace id. It may not exceed 16, the size of
// `decoded`. A buffer that can't be made becomes undefined.
v8::Local<v8::Value> idBuffer(v8::Isolate* isolate, const char* text, size_t bytes) {
  uint8_t decoded[16];
  decodeHexPairs(text, bytes, decoded);
  v8::Local<v8::Object> buffer;
  if (!node::Buffer::Copy(isolate, reinterpret_cast<const char*>(decoded), bytes).ToLocal(&buffer)) {
    return v8::Undefined(isolate);
  }
  return buffer;
}

// Property names, created once per collection instead of once per sample.
struct Keys {
  v8::Local<v8::String> timestamp, stacktrace, spanId, traceId;
};

// Fills `target` from the profile. It reads the start times and activation data still held by `p`,
// so callers run it before resetProfiler and before the profile is deleted.
void buildProfileOutput(v8::Isolate* isolate, Profiler* p, const v8::CpuProfile* profile,
                        v8::Local<v8::Object> target) {
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  v8::Local<v8::Array> stacktraces = v8::Array::New(isolate);
  target->Set(context, Nan::New("stacktraces").ToLocalChecked(), stacktraces).FromMaybe(false);
  target->Set(context, Nan::New("startTimeNanos").ToLocalChecked(), decimalString(isolate, p->wallStartNs))
      .FromMaybe(false);

  Keys keys = {Nan::New("timestamp").ToLocalChecked(), Nan::New("stacktrace").ToLocalChecked(),
               Nan::New("spanId").ToLocalChecked(), Nan::New("traceId").ToLocalChecked()};
  // The selector carries state from one sample to the next, so samples are passed to it in profile
  // order. Host times are in microseconds and are converted to the nanoseconds used by the
  // profiler's fields.
  SampleSelector selector = sampleSelectorInit(
      p->monotonicStartNs, p->cutoffDelayNs, p->readyAtNs, p->samplingIntervalNs,
      p->onlyFilteredStacktraces, hostMicrosToNs(profile->GetStartTime()), p->firstBucketPage);
  gFrameByNode.clear();
  uint32_t k = 0;
  const int count = profile->GetSamplesCount();
  for (int m = 0; m < count; ++m) {
    int64_t t = hostMicrosToNs(profile->GetSampleTimestamp(m));
    const Activation* covering = nullptr;
    if (!sampleSelect(&selector, t, &covering)) continue;
    const v8::CpuProfileNode* node = profile->GetSample(m);
    // Checked after sampleSelect, so the selector has seen this sample's time even when no stack
    // can be built.
    if (node == nullptr) continue;
    v8::Local<v8::Object> sample = v8::Object::New(isolate);
    sample
        ->Set(context, keys.timestamp,
              decimalString(isolate, sampleWallNs(t, p->wallStartNs, p->monotonicStartNs)))
        .FromMaybe(false);
    sample->Set(context, keys.stacktrace, buildStack(isolate, node)).FromMaybe(false);
    // Without a covering activation both properties are absent, not undefined.
    if (covering != nullptr) {
      sample->Set(context, keys.spanId, idBuffer(isolate, covering->spanId, 8)).FromMaybe(false);
      sample->Set(context, keys.traceId, idBuffer(isolate, covering->traceId, 16)).FromMaybe(false);
    }
    // `k` advances just for samples that are kept, so the array has no holes.
    stacktraces->Set(context, k++, sample).FromMaybe(false);
  }
  // The cached values are local handles, which die with the handle scope of this call; none may be
  // left for the next collection to reuse.
  gFrameByNode.clear();
  gStackScratch.clear();
}

// The double is exact up to 2^53 ns, about 104 days.
void setDuration(v8::Local<v8::Object> target, const char* key, int64_t ns) {
  Nan::Set(target, Nan::New(key).ToLocalChecked(), Nan::New<v8::Number>(static_cast<double>(ns)));
}

}  // namespace

NAN_METHOD(Collect) {
  // Set before the checks, so each early return gives null.
  info.GetReturnValue().SetNull();
  RethrowAtExit guard;
  int32_t id = argInt32(info, 0);
  Profiler* p = findProfilerById(id);
  if (p == nullptr || !p->running) return;
  v8::Isolate* isolate = info.GetIsolate();
  v8::Local<v8::String> currentTitle = titleString(isolate, p, p->titleCounter);
  // The counter alternates between 0 and 1. The two profiles overlap for a moment, and the host
  // tells them apart by title, so the next one needs a title other than the running one.
  p->titleCounter = (p->titleCounter + 1) % 2;
  v8::Local<v8::String> nextTitle = titleString(isolate, p, p->titleCounter);

  // Both clocks are read together just before the next profile starts; they become its start times
  // once this one has been turned into output.
  int64_t t0 = monotonicNowNs();
  int64_t wall = wallNowNs();
  // `true` asks for individual samples, which the output is built from; the last argument is the
  // largest unsigned value, so there is no practical sample limit.
  p->cpuProfiler->StartProfiling(nextTitle, v8::kLeafNodeLineNumbers, true, 0xFFFFFFFFu);
  int64_t t1 = monotonicNowNs();
  v8::CpuProfile* profile = p->cpuProfiler->StopProfiling(currentTitle);
  int64_t t2 = monotonicNowNs();
  // The next profile is already running here, so its start times are still recorded although there
  // is nothing to return.
  if (profile == nullptr) {
    resetProfiler(p);
    p->wallStartNs = wall;
    p->monotonicStartNs = t0;
    return;
  }
  v8::Local<v8::Object> result = Nan::New<v8::Object>();
  info.GetReturnValue().Set(result);
  buildProfileOutput(isolate, p, profile, result);
  int64_t t3 = monotonicNowNs();
  setDuration(result, "profilerStartDuration", wrapSub(t1, t0));
  setDuration(result, "profilerStopDuration", wrapSub(t2, t1));
  setDuration(result, "profilerProcessingStepDuration", wrapSub(t3, t2));
  resetProfiler(p);
  profile->Delete();
  p->wallStartNs = wall;
  p->monotonicStartNs = t0;
  // Read last, so the time spent building the output and deleting the profile lies before it.
  p->readyAtNs = monotonicNowNs();
}

// Ends the running profile without starting another, so the title counter stays put and no
// durations are reported. `running` is cleared first: a later Collect or Stop returns null even if
// the host had no profile to give.
NAN_METHOD(Stop) {
  info.GetReturnValue().SetNull();
  RethrowAtExit guard;
  int32_t id = argInt32(info, 0);
  Profiler* p = findProfilerById(id);
  if (p == nullptr || !p->running) return;
  p->running = false;
  v8::Isolate* isolate = info.GetIsolate();
  v8::CpuProfile* profile = p->cpuProfiler->StopProfiling(titleString(isolate, p, p->titleCounter));
  if (profile == nullptr) {
    resetProfiler(p);
    return;
  }
  v8::Local<v8::Object> result = Nan::New<v8::Object>();
  info.GetReturnValue().Set(result);
  buildProfileOutput(isolate, p, profile, result);
  resetProfiler(p);
  profile->Delete();
}

}  // namespace spanprof
