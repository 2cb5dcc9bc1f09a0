// addTraceIdFilter and removeTraceIdFilter: the trace identifiers whose
// activations a profiler with onlyFilteredStacktraces keeps, stored as
// XXH3-64 hashes of their UTF-8 text.
#include "args.h"
#include "identifiers.h"
#include "profiling.h"
#include "registry.h"

namespace spanprof {

NAN_METHOD(AddTraceIdFilter) {
  info.GetReturnValue().SetUndefined();
  if (info.Length() < 2 || !info[1]->IsString()) return;
  RethrowAtExit guard;
  Profiler* p = findProfilerById(argInt32(info, 0));
  if (p == nullptr) return;
  Nan::Utf8String text(info[1]);
  int status;
  hashInsert(p->traceIdFilters, traceIdHash(*text, static_cast<size_t>(text.length())), &status);
}

NAN_METHOD(RemoveTraceIdFilter) {
  info.GetReturnValue().SetUndefined();
  RethrowAtExit guard;
  int32_t id = argInt32(info, 0);
  if (gRegistry.count == 0) return;
  Profiler* p = findProfilerById(id);
  if (p == nullptr) return;
  v8::Local<v8::String> s;
  if (!Nan::To<v8::String>(info[1]).ToLocal(&s)) return;
  Nan::Utf8String text(s);
  TraceIdFilterSet* filters = p->traceIdFilters;
  hashDelete(filters, hashLookup(filters, traceIdHash(*text, static_cast<size_t>(text.length()))));
}

}  // namespace spanprof
