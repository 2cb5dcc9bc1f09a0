// Trace and span identifiers as the caller passes them (hexadecimal text),
// their byte form in profiles, and decimal rendering of 64-bit instants.
#ifndef SPANPROF_CONTEXT_IDENTIFIERS_CORE_H
#define SPANPROF_CONTEXT_IDENTIFIERS_CORE_H

#include <cstddef>
#include <cstdint>

namespace spanprof {

// Room for any int64 in decimal: sign, 19 digits.
constexpr size_t kDecimalMax = 20;

// Writes `value` in decimal ("-" and the magnitude's digits, no leading
// zeros) into `out` (at least kDecimalMax bytes, no terminator); returns the
// length.
size_t formatDecimal(int64_t value, char* out);

// Decodes `byteCount` bytes from 2 * byteCount characters.  "0"-"9",
// "a"-"f" and "A"-"F" have their hex value, every other character 255; each
// byte is (first << 4 | second) kept to 8 bits.
void identifierDecodeHex(const char* text, size_t byteCount, uint8_t* out);

// True when `text` is exactly `want` bytes and not all '0' characters.
bool identifierIsUsable(const char* text, size_t length, size_t want);

// XXH3-64 (seed 0) of the identifier bytes; the key of the trace filters.
uint64_t traceIdHash(const char* text, size_t length);

}  // namespace spanprof

#endif
