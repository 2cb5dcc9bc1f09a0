// addTraceIdFilter and removeTraceIdFilter: the trace identifiers whose
// activations a profiler with onlyFilteredStacktraces keeps, stored as
// XXH3-64 hashes of their UTF-8 text.
#include "args.h"
#include "context/identifiers_core.h"
#include "cpu/registry_core.h"
#include "handlers.h"
#include "thread_state/environment.h"

namespace spanprof {

// Only a primitive string is taken; the id is not read otherwise.
NAN_METHOD(AddTraceIdFilter) {
  info.GetReturnValue().SetUndefined();
  if (info.Length() < 2 || !info[1]->IsString()) return;
  RethrowAtExit guard;
  Profiler* p = registryFindById(&threadStateOf(info)->registry, argInt32(info, 0));
  if (p == nullptr) return;
  // A text too long for the C heap is not added.
  Utf8Text text(info.GetIsolate(), info[1].As<v8::String>());
  if (text.data == nullptr) return;
  int status;
  hashInsert(p->traceIdFilters, traceIdHash(text.data, text.length), &status);
}

// Any value is taken in its string form, but only once a profiler with the
// id exists; a conversion that throws reaches the caller.
NAN_METHOD(RemoveTraceIdFilter) {
  info.GetReturnValue().SetUndefined();
  RethrowAtExit guard;
  const int32_t id = argInt32(info, 0);
  const ProfilerRegistry* registry = &threadStateOf(info)->registry;
  if (registry->profilers.count == 0) return;
  Profiler* p = registryFindById(registry, id);
  if (p == nullptr) return;
  v8::Local<v8::String> s;
  if (!Nan::To<v8::String>(info[1]).ToLocal(&s)) return;
  Utf8Text text(info.GetIsolate(), s);
  if (text.data == nullptr) return;
  TraceIdFilterSet* filters = p->traceIdFilters;
  hashDelete(filters, hashLookup(filters, traceIdHash(text.data, text.length)));
}

}  // namespace spanprof
