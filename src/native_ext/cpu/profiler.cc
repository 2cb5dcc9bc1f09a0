// getOrCreateCpuProfiler, start and startCpuProfiler: option parsing,
// creation of named profilers with their host CPU profiler, and the start of
// a host profile.

#include <cstring>

#if defined(__linux__)
#include <signal.h>

// Abseil's cycle-clock frequency, measured once per process at its first
// call; exported by the Node.js binaries that bundle Abseil.  A weak
// reference: null in a host without it.
namespace absl {
namespace base_internal {
__attribute__((weak, visibility("default"))) double NominalCPUFrequency();
}  // namespace base_internal
}  // namespace absl
#endif

#include "args.h"
#include "clock/clock_pair_core.h"
#include "clock/monotonic.h"
#include "clock/thread_clock.h"
#include "clock/wall_clock_core.h"
#include "cpu/cpu_profiler.h"
#include "cpu/registry_core.h"
#include "handlers.h"
#include "thread_state/environment.h"
#include "thread_state/teardown.h"
#include "util/wrap.h"

namespace spanprof {

namespace {

struct ProfilerOptions {
  int32_t samplingIntervalMicroseconds;
  bool onlyFilteredStacktraces;
  int64_t cutoffDelayNs;
  size_t nameLength;
  char name[kMaxNameBytes];
};

// A property read that throws counts as absent; the exception is swallowed
// so that the parse can go on to its own error.
bool readProperty(v8::Local<v8::Object> obj, const char* key, v8::Local<v8::Value>* out) {
  Nan::TryCatch tryCatch;
  Nan::MaybeLocal<v8::Value> value = Nan::Get(obj, Nan::New(key).ToLocalChecked());
  if (value.IsEmpty()) return false;
  *out = value.ToLocalChecked();
  return true;
}

bool readFlag(v8::Local<v8::Object> obj, const char* key) {
  v8::Local<v8::Value> value;
  if (!readProperty(obj, key, &value) || !value->IsBoolean()) return false;
  return value->IsTrue();
}

// Parses the options in the documented order; on failure throws and returns
// false.
bool parseProfilerOptions(Nan::NAN_METHOD_ARGS_TYPE info, ProfilerOptions* out) {
  if (info.Length() < 1 || !info[0]->IsObject()) {
    Nan::ThrowError("CpuProfiler: invalid argument.");
    return false;
  }
  v8::Local<v8::Object> options = Nan::To<v8::Object>(info[0]).ToLocalChecked();
  v8::Local<v8::Value> name;
  if (!readProperty(options, "name", &name) || !name->IsString()) {
    Nan::ThrowError("CpuProfiler: name required.");
    return false;
  }
  v8::Local<v8::String> nameString = name.As<v8::String>();
  if (nameString->Length() == 0) {
    Nan::ThrowError("CpuProfiler: name can't be empty.");
    return false;
  }
  // Every UTF-16 unit takes at least one UTF-8 byte: a longer name can't fit,
  // and is refused before it is converted.
  char utf8[3 * kMaxNameBytes];
  const size_t bytes = nameString->Length() > static_cast<int>(kMaxNameBytes)
                           ? kMaxNameBytes + 1
                           : writeUtf8(info.GetIsolate(), nameString, utf8, sizeof utf8);
  if (bytes > kMaxNameBytes) {
    Nan::ThrowError("StartProfiling: name does not fit 64 bytes.");
    return false;
  }
  out->nameLength = bytes;
  std::memcpy(out->name, utf8, bytes);
  v8::Local<v8::Value> interval;
  if (!readProperty(options, "samplingIntervalMicroseconds", &interval) || !interval->IsNumber()) {
    Nan::ThrowError("CpuProfiler: samplingIntervalMicroseconds is not a number.");
    return false;
  }
  // A number converts without side effects: ToInt32 (fraction dropped,
  // modulo 2^32, NaN and infinities 0).
  out->samplingIntervalMicroseconds = Nan::To<int32_t>(interval).FromMaybe(0);
  (void)readFlag(options, "recordDebugInfo");
  out->onlyFilteredStacktraces = readFlag(options, "onlyFilteredStacktraces");
  v8::Local<v8::Value> cutoff;
  if (readProperty(options, "maxSampleCutoffDelayMicroseconds", &cutoff) && cutoff->IsNumber()) {
    out->cutoffDelayNs = saturatingMul(Nan::To<int64_t>(cutoff).FromMaybe(0), 1000);
  } else {
    out->cutoffDelayNs = kDefaultCutoffDelayNs;
  }
  return true;
}

// The interval handed to the host's sampler.  V8 takes an interval of 0 as
// "sample as fast as possible" and never records a sample at a negative one,
// yet in both cases its sampler thread signals the JavaScript thread without
// pause: JavaScript runs about 25 times slower at 0 and about 150 times
// slower below 0.  1 us is the shortest interval the host keeps up with;
// every positive value goes through as it is.  The rate bound of the output
// still uses the caller's value (samplingIntervalNs).
int hostSamplingIntervalMicros(int32_t us) { return us < 1 ? 1 : us; }

void applyOptions(Profiler* p, const ProfilerOptions& o) {
  p->onlyFilteredStacktraces = o.onlyFilteredStacktraces;
  p->cutoffDelayNs = o.cutoffDelayNs;
  p->samplingIntervalNs = static_cast<int64_t>(o.samplingIntervalMicroseconds) * 1000;
  p->cpuProfiler->SetSamplingInterval(hostSamplingIntervalMicros(o.samplingIntervalMicroseconds));
}

// A host whose V8 locks with Abseil (Node.js 24 and later) measures the
// cycle-clock frequency the first time a thread of the process blocks on a
// lock, in a loop of nanosleep(&left, &left) that goes on after each signal.
// An interrupted nanosleep reports the time left plus the thread's timer
// slack (50 us by default), so on a thread that a sampler signals more often
// than that the time left grows and the loop never ends.  The JavaScript
// thread blocks on the sampler's own lock when it starts or stops a host
// profiler while another one samples it, and the process hung there (in a
// start, in the stop at exit).  Measured before the first host profiler of
// ours exists, with SIGPROF held off in case another sampler signals this
// thread, the loop never runs while our samplers signal.
void hostCycleFrequencyMeasure() {
#if defined(__linux__)
  if (&absl::base_internal::NominalCPUFrequency == nullptr) return;
  sigset_t prof;
  sigset_t previous;
  sigemptyset(&prof);
  sigaddset(&prof, SIGPROF);
  // The calling thread's mask on Linux; pthread_sigmask would need GLIBC_2.32.
  sigprocmask(SIG_BLOCK, &prof, &previous);
  absl::base_internal::NominalCPUFrequency();
  sigprocmask(SIG_SETMASK, &previous, nullptr);
#endif
}

Profiler* createProfiler(ProfilerRegistry* r, v8::Isolate* isolate, const ProfilerOptions& o) {
  // Once per process, whichever thread gets here first.
  static const bool frequencyMeasured = (hostCycleFrequencyMeasure(), true);
  (void)frequencyMeasured;
  Profiler* p = registryCreateProfiler(r, o.name, o.nameLength);
  if (p == nullptr) return nullptr;
  // Made last: everything that can fail is done, so no host profiler is
  // left behind by a failed creation.
  p->cpuProfiler = v8::CpuProfiler::New(isolate, v8::kDebugNaming, v8::kLazyLogging);
  applyOptions(p, o);
  return p;
}

}  // namespace

v8::Local<v8::String> profilerTitleString(v8::Isolate* isolate, const Profiler* p, int32_t counter) {
  char title[kMaxTitleBytes];
  size_t n = profilerFormatTitle(p, counter, title);
  return v8::String::NewFromUtf8(isolate, title, v8::NewStringType::kNormal, static_cast<int>(n)).ToLocalChecked();
}

void profilerStartHost(Profiler* p, v8::Local<v8::String> title) {
  p->cpuProfiler->StartProfiling(title, v8::kLeafNodeLineNumbers, true, 0xFFFFFFFFu);
}

namespace {
void startProfile(ThreadState* s, v8::Isolate* isolate, Profiler* p) {
  v8::Local<v8::String> title = profilerTitleString(isolate, p, p->titleCounter);
  const ClockPair start = clockPairRead([s] { return threadClockReadExact(s); }, wallClockNowNs);
  p->monotonicStartNs = start.monotonicNs;
  p->wallStartNs = start.wallNs;
  profilerStartHost(p, title);
  p->readyAtNs = threadClockReadExact(s);
  registrySetRunning(&s->registry, p, true);
  // The metrics' loop looks for the profiler's signal before its next wait
  // (metrics/metrics.cc), not at its next check.
  s->metrics.nextProfilerCheckTime = p->monotonicStartNs;
}
}  // namespace

NAN_METHOD(GetOrCreateCpuProfiler) {
  ProfilerOptions options;
  if (!parseProfilerOptions(info, &options)) return;
  ProfilerRegistry* registry = &threadStateOf(info)->registry;
  Profiler* p = registryFindByName(registry, options.name, options.nameLength);
  if (p != nullptr) {
    applyOptions(p, options);
    if (!p->running) profilerReset(p);
  } else {
    p = createProfiler(registry, info.GetIsolate(), options);
    if (p == nullptr) {
      Nan::ThrowError("GetOrCreateCpuProfiler: unable to allocate profiler.");
      return;
    }
  }
  info.GetReturnValue().Set(p->id);
}

NAN_METHOD(Start) {
  ProfilerOptions options;
  if (!parseProfilerOptions(info, &options)) return;
  ThreadState* s = threadStateOf(info);
  Profiler* p = registryFindByName(&s->registry, options.name, options.nameLength);
  if (p != nullptr) {
    if (p->running) {
      Nan::ThrowError("CpuProfiler: profiler already running.");
      return;
    }
    applyOptions(p, options);
    profilerReset(p);
  } else {
    p = createProfiler(&s->registry, info.GetIsolate(), options);
    if (p == nullptr) {
      Nan::ThrowError("StartProfiling: unable to allocate profiler.");
      return;
    }
  }
  startProfile(s, info.GetIsolate(), p);
  info.GetReturnValue().Set(p->id);
}

NAN_METHOD(StartCpuProfiler) {
  RethrowAtExit guard;
  int32_t id = argInt32(info, 0);
  ThreadState* s = threadStateOf(info);
  Profiler* p = registryFindById(&s->registry, id);
  if (p == nullptr || p->running) {
    info.GetReturnValue().Set(false);
    return;
  }
  startProfile(s, info.GetIsolate(), p);
  info.GetReturnValue().Set(true);
}

// The records stay (a Worker's are released with its state).
void cpuTeardown(ThreadState* s, v8::Isolate* isolate) {
  v8::HandleScope scope(isolate);
  ProfilerRegistry* registry = &s->registry;
  for (uint32_t i = 0; i < registry->profilers.count; ++i) {
    Profiler* p = registry->profilers.items[i];
    if (p->cpuProfiler == nullptr) continue;
    if (p->running) {
      registrySetRunning(registry, p, false);
      v8::CpuProfile* profile = p->cpuProfiler->StopProfiling(profilerTitleString(isolate, p, p->titleCounter));
      if (profile != nullptr) profile->Delete();
      profilerReset(p);
    }
    // Disposing joins the host's sampler thread: no sampling signal comes
    // after this.
    p->cpuProfiler->Dispose();
    p->cpuProfiler = nullptr;
  }
}

}  // namespace spanprof
