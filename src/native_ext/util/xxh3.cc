/*
 * Turns a byte range into a 64-bit hash, choosing one of six routines by length alone. The short
 * routines read fixed-size words from both ends of the input, letting them overlap, so no byte is
 * missed and no tail loop is needed. Inputs over 240 bytes instead run through eight 64-bit
 * accumulators that are merged at the end. Each routine XORs input with its own part of the secret
 * and finishes with a mixing step. Nothing is allocated or kept between calls. Constants, secret
 * offsets, shifts and length limits all shape the result, so altering one changes the hashes.
 */
#include "util/xxh3.h"

namespace spanprof {

namespace {

constexpr uint32_t kPrime32_1 = 0x9E3779B1U;
constexpr uint32_t kPrime32_2 = 0x85EBCA77U;
constexpr uint32_t kPrime32_3 = 0xC2B2AE3DU;
constexpr uint64_t kPrime64_1 = 0x9E3779B185EBCA87ULL;
constexpr uint64_t kPrime64_2 = 0xC2B2AE3D27D4EB4FULL;
constexpr uint64_t kPrime64_3 = 0x165667B19E3779F9ULL;
constexpr uint64_t kPrime64_4 = 0x85EBCA77C2B2AE63ULL;
constexpr uint64_t kPrime64_5 = 0x27D4EB2F165667C5ULL;
constexpr uint64_t kPrimeMx1 = 0x165667919E3779F9ULL;
constexpr uint64_t kPrimeMx2 = 0x9FB21C651E98DF25ULL;

// The default secret: 192 bytes.
constexpr size_t kSecretSize = 192;
// clang-format off
constexpr uint8_t kSecret[kSecretSize] = {
    0xb8, 0xfe, 0x6c, 0x39, 0x23, 0xa4, 0x4b, 0xbe, 0x7c, 0x01, 0x81, 0x2c, 0xf7, 0x21, 0xad, 0x1c,
    0xde, 0xd4, 0x6d, 0xe9, 0x83, 0x90, 0x97, 0xdb, 0x72, 0x40, 0xa4, 0xa4, 0xb7, 0xb3, 0x67, 0x1f,
    0xcb, 0x79, 0xe6, 0x4e, 0xcc, 0xc0, 0xe5, 0x78, 0x82, 0x5a, 0xd0, 0x7d, 0xcc, 0xff, 0x72, 0x21,
    0xb8, 0x08, 0x46, 0x74, 0xf7, 0x43, 0x24, 0x8e, 0xe0, 0x35, 0x90, 0xe6, 0x81, 0x3a, 0x26, 0x4c,
    0x3c, 0x28, 0x52, 0xbb, 0x91, 0xc3, 0x00, 0xcb, 0x88, 0xd0, 0x65, 0x8b, 0x1b, 0x53, 0x2e, 0xa3,
    0x71, 0x64, 0x48, 0x97, 0xa2, 0x0d, 0xf9, 0x4e, 0x38, 0x19, 0xef, 0x46, 0xa9, 0xde, 0xac, 0xd8,
    0xa8, 0xfa, 0x76, 0x3f, 0xe3, 0x9c, 0x34, 0x3f, 0xf9, 0xdc, 0xbb, 0xc7, 0xc7, 0x0b, 0x4f, 0x1d,
    0x8a, 0x51, 0xe0, 0x4b, 0xcd, 0xb4, 0x59, 0x31, 0xc8, 0x9f, 0x7e, 0xc9, 0xd9, 0x78, 0x73, 0x64,
    0xea, 0xc5, 0xac, 0x83, 0x34, 0xd3, 0xeb, 0xc3, 0xc5, 0x81, 0xa0, 0xff, 0xfa, 0x13, 0x63, 0xeb,
    0x17, 0x0d, 0xdd, 0x51, 0xb7, 0xf0, 0xda, 0x49, 0xd3, 0x16, 0x55, 0x26, 0x29, 0xd4, 0x68, 0x9e,
    0x2b, 0x16, 0xbe, 0x58, 0x7d, 0x47, 0xa1, 0xfc, 0x8f, 0xf8, 0xb8, 0xd1, 0x7a, 0xd0, 0x31, 0xce,
    0x45, 0xcb, 0x3a, 0x8f, 0x95, 0x16, 0x04, 0x28, 0xaf, 0xd7, 0xfb, 0xca, 0xbb, 0x4b, 0x40, 0x7e,
};
// clang-format on

// Long inputs: 64-byte stripes, each against the secret advanced by 8 bytes
// more than the one before; a block is as many stripes as the secret allows.
constexpr size_t kStripeLen = 64;
constexpr size_t kSecretConsumeRate = 8;
constexpr size_t kAccCount = 8;
// (192 - 64) / 8 = 16 stripes, hence blocks of 1024 bytes. The last stripe of a block starts at
// secret byte 120 and ends before byte 184, inside the table.
constexpr size_t kStripesPerBlock = (kSecretSize - kStripeLen) / kSecretConsumeRate;
constexpr size_t kBlockLen = kStripeLen * kStripesPerBlock;
constexpr size_t kSecretLastAccStart = 7;
constexpr size_t kSecretMergeAccsStart = 11;

// 129 to 240 bytes.
constexpr size_t kMidSizeStartOffset = 3;
constexpr size_t kMidSizeLastOffset = 17;
// The final lane of a mid-size input takes its key at 136 - 17 = 119, not at an offset derived
// from the full 192 bytes.
constexpr size_t kSecretSizeMin = 136;

// Byte-wise little-endian reads: no alignment or host byte order assumed
// (compilers turn them into single loads where they can).
inline uint32_t read32(const uint8_t* p) {
  // Each byte is widened before it is shifted, since a promoted int could overflow at << 24. Bytes
  // 01 02 03 04 give 0x04030201.
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

inline uint64_t read64(const uint8_t* p) {
  return static_cast<uint64_t>(read32(p)) | static_cast<uint64_t>(read32(p + 4)) << 32;
}

// r must be from 1 to 63: with 0 the right shift would be by 64, which is undefined.
inline uint64_t rotl64(uint64_t x, unsigned r) { return (x << r) | (x >> (64 - r)); }

inline uint32_t swap32(uint32_t x) {
  return (x << 24) | ((x << 8) & 0x00ff0000U) | ((x >> 8) & 0x0000ff00U) | (x >> 24);
}

inline uint64_t swap64(uint64_t x) {
  return static_cast<uint64_t>(swap32(static_cast<uint32_t>(x))) << 32 | swap32(static_cast<uint32_t>(x >> 32));
}

inline uint64_t mulFold64(uint64_t a, uint64_t b) {
#if defined(__SIZEOF_INT128__)
  // The cast has to come before the multiplication, or the product would be cut to 64 bits and its
  // upper half lost.
  unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(product) ^ static_cast<uint64_t>(product >> 64);
#else
  return xxh3MulFold64Portable(a, b);
#endif
}

// Final mix of the XXH64 hash, used by the shortest inputs.
inline uint64_t xxh64Avalanche(uint64_t h) {
  h ^= h >> 33;
  h *= kPrime64_2;
  h ^= h >> 29;
  h *= kPrime64_3;
  h ^= h >> 32;
  return h;
}

inline uint64_t avalanche(uint64_t h) {
  h ^= h >> 37;
  h *= kPrimeMx1;
  h ^= h >> 32;
  return h;
}

// Stronger final mix for 4 to 8 bytes.
inline uint64_t rrmxmx(uint64_t h, uint64_t length) {
  // The length is mixed in between the multiplications because the input word doesn't carry it:
  // four zero bytes and eight zero bytes arrive here with the same h.
  h ^= rotl64(h, 49) ^ rotl64(h, 24);
  h *= kPrimeMx2;
  h ^= (h >> 35) + length;
  h *= kPrimeMx2;
  h ^= h >> 28;
  return h;
}

// With seed 0 the seed terms of the reference algorithm drop out.
inline uint64_t mix16(const uint8_t* in, const uint8_t* secret) {
  return mulFold64(read64(in) ^ read64(secret), read64(in + 8) ^ read64(secret + 8));
}

// Reads the secret only, so a null data pointer is never touched for length 0.
uint64_t hashEmpty() { return xxh64Avalanche(read64(kSecret + 56) ^ read64(kSecret + 64)); }

uint64_t hash1to3(const uint8_t* in, size_t length) {
  uint32_t c1 = in[0];
  // The three picks cover every length: for 1 they are all byte 0, for 2 they are bytes 0, 1, 1,
  // and for 3 bytes 0, 1, 2. Packing the length as well keeps such repeats distinct. "abc" gives
  // 0x62610363.
  uint32_t c2 = in[length >> 1];
  uint32_t c3 = in[length - 1];
  uint32_t combined = (c1 << 16) | (c2 << 24) | c3 | (static_cast<uint32_t>(length) << 8);
  uint64_t bitflip = read32(kSecret) ^ read32(kSecret + 4);
  return xxh64Avalanche(combined ^ bitflip);
}

uint64_t hash4to8(const uint8_t* in, size_t length) {
  uint64_t first = read32(in);
  // Overlaps the first word below 8 bytes: with length 5 the words cover bytes 0-3 and 1-4.
  // Lengths under 4 would read before the buffer.
  uint64_t last = read32(in + length - 4);
  uint64_t bitflip = read64(kSecret + 8) ^ read64(kSecret + 16);
  return rrmxmx((last + (first << 32)) ^ bitflip, length);
}

uint64_t hash9to16(const uint8_t* in, size_t length) {
  uint64_t lo = read64(in) ^ (read64(kSecret + 24) ^ read64(kSecret + 32));
  uint64_t hi = read64(in + length - 8) ^ (read64(kSecret + 40) ^ read64(kSecret + 48));
  // One half is byte-swapped before the sum, so that lo and hi don't enter it symmetrically; the
  // folded product alone would be the same with them exchanged.
  return avalanche(length + swap64(lo) + hi + mulFold64(lo, hi));
}

// 17 to 128 bytes: pairs of 16-byte lanes from both ends, inwards.
uint64_t hash17to128(const uint8_t* in, size_t length) {
  uint64_t acc = length * kPrime64_1;
  // Each nested test adds one lane from either end, and its limit guarantees that both lie within
  // the input. For length 100 the lanes start at 48, 36, 32, 52, 16, 68, 0 and 84, together
  // covering bytes 0 to 99.
  if (length > 32) {
    if (length > 64) {
      if (length > 96) {
        acc += mix16(in + 48, kSecret + 96);
        acc += mix16(in + length - 64, kSecret + 112);
      }
      acc += mix16(in + 32, kSecret + 64);
      acc += mix16(in + length - 48, kSecret + 80);
    }
    acc += mix16(in + 16, kSecret + 32);
    acc += mix16(in + length - 32, kSecret + 48);
  }
  acc += mix16(in, kSecret);
  acc += mix16(in + length - 16, kSecret + 16);
  return avalanche(acc);
}

uint64_t hash129to240(const uint8_t* in, size_t length) {
  uint64_t acc = length * kPrime64_1;
  for (size_t i = 0; i < 8; ++i) acc += mix16(in + 16 * i, kSecret + 16 * i);
  acc = avalanche(acc);
  // Counts whole 16-byte lanes, eight of which are already done. Length 200 gives 12, so the loop
  // takes lanes 128 to 176 and the closing lane starts at 184. Length 129 gives 8 and skips the
  // loop. The secret starts over here, shifted by 3 bytes so that the keys differ from the first
  // pass.
  size_t rounds = length / 16;
  for (size_t i = 8; i < rounds; ++i) acc += mix16(in + 16 * i, kSecret + 16 * (i - 8) + kMidSizeStartOffset);
  acc += mix16(in + length - 16, kSecret + kSecretSizeMin - kMidSizeLastOffset);
  return avalanche(acc);
}

void accumulateStripe(uint64_t* acc, const uint8_t* in, const uint8_t* secret) {
  for (size_t i = 0; i < kAccCount; ++i) {
    uint64_t value = read64(in + 8 * i);
    uint64_t keyed = value ^ read64(secret + 8 * i);
    // The raw value goes to the neighbouring accumulator (0 with 1, 2 with 3), so the input still
    // counts when half of keyed is zero and the product vanishes. The product of two 32-bit halves
    // always fits 64 bits; the sums wrap.
    acc[i ^ 1] += value;
    acc[i] += (keyed & 0xffffffffULL) * (keyed >> 32);
  }
}

void accumulateStripes(uint64_t* acc, const uint8_t* in, size_t stripes) {
  for (size_t n = 0; n < stripes; ++n) {
    accumulateStripe(acc, in + n * kStripeLen, kSecret + n * kSecretConsumeRate);
  }
}

void scramble(uint64_t* acc, const uint8_t* secret) {
  for (size_t i = 0; i < kAccCount; ++i) {
    uint64_t a = acc[i];
    // Folds the high bits down before multiplying, as a product modulo 2^64 carries differences
    // only upwards.
    a ^= a >> 47;
    a ^= read64(secret + 8 * i);
    a *= kPrime32_1;
    acc[i] = a;
  }
}

// Needs at least 64 bytes for the final stripe read; the dispatcher sends 241 or more.
uint64_t hashLong(const uint8_t* in, size_t length) {
  uint64_t acc[kAccCount] = {kPrime32_3, kPrime64_1, kPrime64_2, kPrime64_3,
                             kPrime64_4, kPrime32_2, kPrime64_5, kPrime32_1};
  // Whole blocks, each followed by a scramble; the block holding the last
  // byte is never scrambled.
  size_t blocks = (length - 1) / kBlockLen;
  for (size_t n = 0; n < blocks; ++n) {
    accumulateStripes(acc, in + n * kBlockLen, kStripesPerBlock);
    scramble(acc, kSecret + kSecretSize - kStripeLen);
  }
  // With length - 1, a stripe ending exactly at the last byte is left to the final step instead of
  // being counted twice. Length 1024 gives 0 blocks and 15 stripes, then the final one at 960;
  // length 1025 gives 1 block, 0 stripes and a final one at 961.
  size_t stripes = ((length - 1) - kBlockLen * blocks) / kStripeLen;
  accumulateStripes(acc, in + blocks * kBlockLen, stripes);
  // The last 64 bytes, overlapping the stripes before where the length is
  // not a multiple of 64.
  accumulateStripe(acc, in + length - kStripeLen, kSecret + kSecretSize - kStripeLen - kSecretLastAccStart);

  uint64_t result = length * kPrime64_1;
  const uint8_t* secret = kSecret + kSecretMergeAccsStart;
  for (size_t i = 0; i < 4; ++i) {
    // Folds the accumulators two by two, keyed by secret bytes 11 to 74, into a sum that starts
    // from the length.
    result += mulFold64(acc[2 * i] ^ read64(secret + 16 * i), acc[2 * i + 1] ^ read64(secret + 16 * i + 8));
  }
  return avalanche(result);
}

}  // namespace

// Schoolbook multiplication on 32-bit halves; it must agree with the 128-bit branch of mulFold64,
// or hashes would differ between builds. For a = b = 2^32 only hiHi is non-zero, so upper is 1,
// lower is 0 and the result is 1.
uint64_t xxh3MulFold64Portable(uint64_t a, uint64_t b) {
  uint64_t aLo = a & 0xffffffffULL, aHi = a >> 32;
  uint64_t bLo = b & 0xffffffffULL, bHi = b >> 32;
  uint64_t loLo = aLo * bLo;
  uint64_t hiLo = aHi * bLo;
  uint64_t loHi = aLo * bHi;
  uint64_t hiHi = aHi * bHi;
  // Cross terms plus the carry out of the low word; cannot overflow.
  uint64_t cross = (loLo >> 32) + (hiLo & 0xffffffffULL) + loHi;
  uint64_t upper = (hiLo >> 32) + (cross >> 32) + hiHi;
  uint64_t lower = (cross << 32) | (loLo & 0xffffffffULL);
  return lower ^ upper;
}

uint64_t xxh3Hash64(const void* data, size_t length) {
  const uint8_t* in = static_cast<const uint8_t*>(data);
  // The tests run so that each routine gets only lengths its fixed reads can handle; moving a
  // limit could send one an input too short for them.
  if (length <= 16) {
    if (length > 8) return hash9to16(in, length);
    if (length >= 4) return hash4to8(in, length);
    if (length > 0) return hash1to3(in, length);
    return hashEmpty();
  }
  if (length <= 128) return hash17to128(in, length);
  if (length <= 240) return hash129to240(in, length);
  return hashLong(in, length);
}

}  // namespace spanprof
