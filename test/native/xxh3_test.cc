// XXH3-64 against values of the reference xxHash library (0.8.1), taken once
// and kept here as data.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "util/xxh3.h"

namespace spanprof {
namespace {

// The same pseudo-random bytes the reference values were computed over.
std::vector<uint8_t> patternBytes(size_t n) {
  std::vector<uint8_t> out(n);
  // The seed is fixed, so every call walks the same sequence and a shorter result is a prefix of a
  // longer one. Changing the seed, the two constants below or the byte picked would invalidate
  // every hash in kLengthCases.
  uint32_t s = 0x9e3779b9U;
  for (size_t i = 0; i < n; ++i) {
    // Unsigned 32-bit arithmetic wraps modulo 2^32, so the sequence is the same on every platform.
    // The first step gives 1120982980, whose top byte is 0x42.
    s = s * 1664525U + 1013904223U;
    // The top byte is taken because the low bits of such a generator repeat after short periods.
    out[i] = static_cast<uint8_t>(s >> 24);
  }
  return out;
}

// Lengths across every branch: 0, 1-3, 4-8, 9-16, 17-128 (each 16-byte lane
// pair), 129-240, and the long form around stripe (64), block (1024) and
// multi-block boundaries.
struct LengthCase {
  size_t length;
  uint64_t hash;
};
// Kept in ascending order of length: the test below sizes its buffer from the last entry, so a
// longer case placed earlier would be copied from beyond the end of that buffer.
const LengthCase kLengthCases[] = {
    {0, 0x2d06800538d394c2ULL},       {1, 0x74d3766ca02423f3ULL},     {2, 0x021284dda6c05896ULL},
    {3, 0xcdd64871d7007427ULL},       {4, 0xcdee39e3f3574bf6ULL},     {5, 0x0496c813be19e719ULL},
    {6, 0x8d6a5d28ae1bd021ULL},       {7, 0x21060d9bbf346aafULL},     {8, 0xc9172afade19ff0aULL},
    {9, 0xd32c6e3c8b32e0d6ULL},       {10, 0xc2ba2564925af0d2ULL},    {12, 0xc79ef700613465fcULL},
    {15, 0x00b2d65acd39e15cULL},      {16, 0x1313c1e1b1a7c5aaULL},    {17, 0xb41956839cc34d51ULL},
    {18, 0xc68e9c9ea7a40dadULL},      {24, 0x16a52b65a45e2683ULL},    {31, 0x3c6c2e6dc325418eULL},
    {32, 0x355eb783a6a5b810ULL},      {33, 0x6e4b37cf96ed3f22ULL},    {47, 0x9c483d80aa9183d0ULL},
    {48, 0xf2e5b6cf9ab7578eULL},      {49, 0xca3b182b68a02e76ULL},    {63, 0x7bbc2045c2951c59ULL},
    {64, 0x110bff0219f35be3ULL},      {65, 0x8b717b673f7d1effULL},    {80, 0x08dfc03e82d7d56eULL},
    {95, 0xe8683cba50b03e85ULL},      {96, 0x19beb160d226c259ULL},    {97, 0xdf36352a6be847dbULL},
    {100, 0xe8551797067596d0ULL},     {112, 0x122cab5549c37a26ULL},   {127, 0xcad6b6b374d1f46bULL},
    {128, 0xeb4d122e4e2efbc4ULL},     {129, 0x3bb9ff01a761867fULL},   {130, 0x8e9a7c1c40c52631ULL},
    {136, 0xe8181b13888b590eULL},     {143, 0xe79e2b7fb75e3408ULL},   {144, 0x8097980ff5d75293ULL},
    {145, 0x9453dbd37a9084a2ULL},     {160, 0x754b3faf5797b737ULL},   {176, 0x8d536c1e1b54bd84ULL},
    {192, 0xf68dd8fe27f5e535ULL},     {208, 0x1a899e385ba47df2ULL},   {224, 0x37f11f252ac3e992ULL},
    {225, 0xb1a3a192ff43c998ULL},     {239, 0x984f6a71666d1947ULL},   {240, 0x8dfc0e1a1bf2152dULL},
    {241, 0x4668cc70274b7ac6ULL},     {242, 0xa58abee28b9cf2c8ULL},   {255, 0xb407e19067d23e3aULL},
    {256, 0x5e60eefc8a8a3814ULL},     {257, 0xceafc833d80bf204ULL},   {300, 0x9b26f04aa89e0f5fULL},
    {320, 0xdf1e3da5a4318ac5ULL},     {383, 0x7a5158caea365c11ULL},   {384, 0x882d990d2a30e5c2ULL},
    {448, 0xdfc07f87353060e9ULL},     {511, 0x8a055c5a25b7f50dULL},   {512, 0xe50ec74fa87f4effULL},
    {513, 0x938a5e73a0578687ULL},     {767, 0x95446193cd5d7f06ULL},   {768, 0x10b2bbaaca5a6ac7ULL},
    {1000, 0x6c16edc20c8bc137ULL},    {1023, 0xc120ea84450e225dULL},  {1024, 0xea1d021c33e185f9ULL},
    {1025, 0x91757f50f3a54669ULL},    {1087, 0xe384939c9d846699ULL},  {1088, 0xa6257c11d9442e65ULL},
    {1089, 0x98a9c4c8f7263ea7ULL},    {2047, 0x6abc55a39f3d6f6eULL},  {2048, 0xf10b416c75209498ULL},
    {2049, 0x62b3081b6a5c7ec3ULL},    {3072, 0xa137a107aa622b81ULL},  {3073, 0xfd1f05ee70919e36ULL},
    {4096, 0xadd349ac3419a0a9ULL},    {10000, 0x0504cfe3a9b6ddc2ULL}, {65543, 0xfdc86e402e3463a9ULL},
    {1000003, 0x02c2bb12690091a3ULL},
};

TEST(Xxh3, MatchesReferenceForEveryLengthClass) {
  // One buffer of the greatest length serves all cases, since the first n bytes equal what
  // patternBytes(n) would return.
  const std::vector<uint8_t> bytes = patternBytes(
      kLengthCases[sizeof kLengthCases / sizeof kLengthCases[0] - 1].length);
  for (const LengthCase& c : kLengthCases) {
    // An exactly sized copy, so that a read past the end shows under ASan.
    std::vector<uint8_t> exact(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(c.length));
    // For length 0 the vector is empty and data() may be null, so the hash has to accept that
    // pointer without reading from it.
    EXPECT_EQ(xxh3Hash64(exact.data(), exact.size()), c.hash) << "length " << c.length;
  }
}

TEST(Xxh3, SameValueAtAnyAlignment) {
  // One length for each non-empty class listed above kLengthCases; 1500 also crosses a 1024-byte
  // block boundary.
  const size_t lengths[] = {3, 8, 16, 32, 200, 1500};
  for (size_t n : lengths) {
    std::vector<uint8_t> bytes = patternBytes(n);
    // Seven spare bytes are just enough: at offset 7 the copy ends exactly at the end of the
    // buffer.
    std::vector<uint8_t> shifted(n + 7);
    // Offsets 1 to 7 cover every misalignment relative to an 8-byte word; offset 0 is left out
    // because the unshifted vector stands for it.
    for (size_t offset = 1; offset < 8; ++offset) {
      std::memcpy(shifted.data() + offset, bytes.data(), n);
      // The expected value is computed by the same function, so this shows only that the address
      // has no influence. Agreement with the reference is left to the tests that use stored
      // values.
      EXPECT_EQ(xxh3Hash64(shifted.data() + offset, n), xxh3Hash64(bytes.data(), n))
          << "length " << n << " offset " << offset;
    }
  }
}

// The input is hashed as raw bytes with no normalisation, which is why the same hex id in lower
// and in upper case has two different values in the table.
TEST(Xxh3, MatchesReferenceForText) {
  struct Case {
    const char* text;
    uint64_t hash;
  } cases[] = {
      {"", 0x2d06800538d394c2ULL},
      {"a", 0xe6c632b61e964e1fULL},
      {"ab", 0xa873719c24d5735cULL},
      {"abc", 0x78af5f94892f3950ULL},
      {"123", 0x404a763b3f4c8c9aULL},
      {"abcd", 0x6497a96f53a89890ULL},
      {"0123456789abcdef", 0x64439946d8fa212dULL},
      {"0123456789abcdef0123456789abcdef", 0x01121d5b6c0ac055ULL},
      {"4bf92f3577b34da6a3ce929d0e0e4736", 0x6bdff82fd221c352ULL},
      {"00000000000000000000000000000000", 0xa923e6c553d76fe3ULL},
      {"4BF92F3577B34DA6A3CE929D0E0E4736", 0x291870cfd6ed4a57ULL},
      {"\xc3\xa9t\xc3\xa9", 0x4527085b35eb8255ULL},
  };
  // strlen leaves the terminating NUL out of the hash and counts bytes, not characters: the last
  // text has three characters but is hashed as five bytes.
  for (const Case& c : cases) EXPECT_EQ(xxh3Hash64(c.text, std::strlen(c.text)), c.hash) << c.text;
  // A null pointer is valid input as long as the length is 0.
  EXPECT_EQ(xxh3Hash64(nullptr, 0), xxh3Hash64("", 0));
}

#if defined(__SIZEOF_INT128__)
// The fallback for compilers without a 128-bit type gives the same fold.
TEST(Xxh3, PortableMultiplyFoldMatchesWideProduct) {
  // Mostly edges of the 32-bit halves, where a product put together from partial products can lose
  // a carry. The loops try all 100 ordered pairs, so swapped operands are covered too.
  const uint64_t values[] = {0,
                             1,
                             0xffffffffULL,
                             0x100000000ULL,
                             0xffffffffffffffffULL,
                             0x8000000000000000ULL,
                             0x9E3779B185EBCA87ULL,
                             0xC2B2AE3D27D4EB4FULL,
                             0x00000001ffffffffULL,
                             0xfffffffe00000001ULL};
  for (uint64_t a : values) {
    for (uint64_t b : values) {
      // The cast has to come before the multiplication; without it the product would be cut to 64
      // bits and the upper half would be lost.
      unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
      // The fold is the low half XOR the high half. For 0x100000000 squared the product is 2^64,
      // so low is 0, high is 1 and the fold is 1.
      uint64_t want = static_cast<uint64_t>(p) ^ static_cast<uint64_t>(p >> 64);
      EXPECT_EQ(xxh3MulFold64Portable(a, b), want) << std::hex << a << " * " << b;
    }
  }
}
#endif

}  // namespace
}  // namespace spanprof
