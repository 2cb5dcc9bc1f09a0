/*
 * Turns 64-bit integers into decimal text and identifier text into bytes or a hash, writing only
 * to buffers the caller sizes. The usability check looks at length and zeros, not at hex digits,
 * so decoding has to give a definite byte for any character.
 */
#include "context/identifiers_core.h"

#include "util/xxh3.h"

namespace spanprof {

size_t formatDecimal(int64_t value, char* out) {
  // Work on the unsigned magnitude so that INT64_MIN is written in full.
  uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  char digits[kDecimalMax];
  size_t n = 0;
  // Digits come out lowest first and are reversed below; the body runs once even for 0, which
  // gives "0".
  do {
    digits[n++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  size_t len = 0;
  if (value < 0) out[len++] = '-';
  while (n > 0) out[len++] = digits[--n];
  return len;
}

namespace {
// Value of each byte as a hexadecimal digit; 255 for every other byte.
struct HexTable {
  uint8_t value[256];
  constexpr HexTable() : value() {
    for (int c = 0; c < 256; ++c) value[c] = 255;
    for (int c = '0'; c <= '9'; ++c) value[c] = static_cast<uint8_t>(c - '0');
    for (int c = 'a'; c <= 'f'; ++c) value[c] = static_cast<uint8_t>(c - 'a' + 10);
    for (int c = 'A'; c <= 'F'; ++c) value[c] = static_cast<uint8_t>(c - 'A' + 10);
  }
};
constexpr HexTable kHex;

// Plain char may be signed, so without the cast bytes from 0x80 up could index before the table.
inline uint8_t hexValue(char c) { return kHex.value[static_cast<uint8_t>(c)]; }
}  // namespace

void identifierDecodeHex(const char* text, size_t byteCount, uint8_t* out) {
  for (size_t i = 0; i < byteCount; ++i) {
    // "g1" gives 0xFF0 | 1 = 0xFF1, kept as 0xF1; "1g" gives 0xFF.
    out[i] = static_cast<uint8_t>((hexValue(text[2 * i]) << 4) | hexValue(text[2 * i + 1]));
  }
}

bool identifierIsUsable(const char* text, size_t length, size_t want) {
  if (length != want) return false;
  for (size_t i = 0; i < length; ++i) {
    if (text[i] != '0') return true;
  }
  // Also reached when both lengths are 0, so empty text is never usable.
  return false;
}

uint64_t traceIdHash(const char* text, size_t length) { return xxh3Hash64(text, length); }

}  // namespace spanprof
