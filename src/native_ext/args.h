// Argument helpers shared by the handlers.
#ifndef SPANPROF_ARGS_H
#define SPANPROF_ARGS_H

#include <nan.h>

#include <climits>
#include <cstddef>

#include "util/mem.h"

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

// Writes the UTF-8 form of `s` (invalid UTF-16 becomes the replacement
// character, no terminator) into `out` and returns the byte count.  `capacity`
// must be at least 3 * s->Length(), enough for any string.  The string-writing
// call changed in V8 13.3; the old one is gone from later hosts.
inline size_t writeUtf8(v8::Isolate* isolate, v8::Local<v8::String> s, char* out, size_t capacity) {
#if V8_MAJOR_VERSION > 13 || (V8_MAJOR_VERSION == 13 && V8_MINOR_VERSION >= 3)
  return s->WriteUtf8V2(isolate, out, capacity, v8::String::WriteFlags::kReplaceInvalidUtf8);
#else
  const int n = s->WriteUtf8(isolate, out, capacity > INT_MAX ? INT_MAX : static_cast<int>(capacity), nullptr,
                             v8::String::NO_NULL_TERMINATION | v8::String::REPLACE_INVALID_UTF8);
  return n < 0 ? 0 : static_cast<size_t>(n);
#endif
}

// The whole UTF-8 form of a host string (as Utf8Value gives it): in the
// inline buffer when it is short, else in a block from the C heap.  `data` is
// null when the C heap can't supply the block.
struct Utf8Text {
  static constexpr size_t kInlineUnits = 128;
  char inlineBuffer[3 * kInlineUnits];
  char* data;
  size_t length;

  Utf8Text(v8::Isolate* isolate, v8::Local<v8::String> s) : data(nullptr), length(0) {
    const size_t units = static_cast<size_t>(s->Length());
    if (units <= kInlineUnits) {
      data = inlineBuffer;
    } else {
      data = static_cast<char*>(memRealloc(nullptr, 3 * units));
      if (data == nullptr) return;
    }
    length = writeUtf8(isolate, s, data, units <= kInlineUnits ? sizeof inlineBuffer : 3 * units);
  }
  ~Utf8Text() {
    if (data != inlineBuffer) memFree(data);
  }
  Utf8Text(const Utf8Text&) = delete;
  Utf8Text& operator=(const Utf8Text&) = delete;
};

}  // namespace spanprof

#endif
