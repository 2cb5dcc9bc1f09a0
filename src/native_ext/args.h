// Argument helpers shared by the handlers.
#ifndef SPANPROF_ARGS_H
#define SPANPROF_ARGS_H

#include <nan.h>

#include <cstddef>

namespace spanprof {

// Holds any exception a handler's conversions raise, so that the handler
// can go on with its fallback value and the caller still receives the
// exception when the handler returns.
struct RethrowAtExit {
  Nan::TryCatch tryCatch;
  RethrowAtExit() = default;
  RethrowAtExit(const RethrowAtExit&) = delete;
  RethrowAtExit& operator=(const RethrowAtExit&) = delete;
  ~RethrowAtExit() {
    if (tryCatch.HasCaught()) tryCatch.ReThrow();
  }
  bool threw() const { return tryCatch.HasCaught(); }
};

// ToInt32 of the argument; a missing argument is undefined (0), a throwing
// conversion reads as 0.
inline int32_t argInt32(Nan::NAN_METHOD_ARGS_TYPE info, int index) {
  return Nan::To<int32_t>(info[index]).FromMaybe(0);
}

// Reads `value` as UTF-8 text the way the host's Utf8Value does (a
// non-string is converted with ToString first; invalid UTF-16 becomes the
// replacement character) into `out`, when its UTF-8 form is exactly `want`
// bytes.  Returns the byte length when it is `want`, some other value when
// it is not, and -1 when the conversion threw.  `out` needs room for
// 3 * want bytes.
long readUtf8Exact(v8::Isolate* isolate, v8::Local<v8::Value> value, char* out, size_t want);

}  // namespace spanprof

#endif
