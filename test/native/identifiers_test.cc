// Identifier bytes in profiles and decimal strings of 64-bit instants.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "context/identifiers_core.h"

using namespace spanprof;

namespace {

// The byte count comes from halving the length, so an odd last character is never read. Taking a
// std::string keeps embedded NULs, which a C string would cut off.
std::vector<uint8_t> decode(const std::string& text) {
  std::vector<uint8_t> out(text.size() / 2);
  identifierDecodeHex(text.data(), out.size(), out.data());
  return out;
}

// A character that is not hex counts as 255 and the pair combines as first * 16 | second, cut to 8
// bits: "-0" gives 0xff0 | 0, so 0xf0. Bad input thus yields bytes, not an error.
TEST(DecodeHexPairs, PairsOfCharactersGiveBytes) {
  struct Case {
    std::string text;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"0123456789abcdef", {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}},
      {"0123456789ABCDEF", {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}},
      {"aBcD", {0xab, 0xcd}},
      {"1g", {0xff}},  // second not hex: 255 ORed in
      {"g1", {0xf1}},  // first not hex: its 255 shifted and kept to 8 bits
      {"gg", {0xff}},
      {"0z", {0xff}},
      {"-0", {0xf0}},
      {std::string("\0\x80", 2), {0xff}},
      {"00000000000000000000000000000001", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
  };
  for (const Case& c : cases) EXPECT_EQ(decode(c.text), c.bytes) << c.text;
}

TEST(DecodeHexPairs, ReadsExactlyTwoCharactersPerByte) {
  // The third byte is a guard: a count of 2 covers "abcd" only, and decoding one pair more would
  // turn 0x11 into 0xff.
  uint8_t out[3] = {0x11, 0x11, 0x11};
  identifierDecodeHex("abcdZZZZ", 2, out);
  EXPECT_EQ(out[0], 0xab);
  EXPECT_EQ(out[1], 0xcd);
  EXPECT_EQ(out[2], 0x11);
}

TEST(FormatDecimal, SignedSixtyFourBitValuesInFull) {
  struct Case {
    int64_t value;
    const char* text;
  } cases[] = {
      {0, "0"},
      {7, "7"},
      {10, "10"},
      {-1, "-1"},
      {-10, "-10"},
      {-1234567890, "-1234567890"},
      {1797808259561337000, "1797808259561337000"},
      {INT64_MAX, "9223372036854775807"},
      {INT64_MIN, "-9223372036854775808"},
      {INT64_MIN + 1, "-9223372036854775807"},
  };
  for (const Case& c : cases) {
    // The extra byte keeps buf[n] in range even when n equals kDecimalMax. INT64_MIN needs 20
    // characters, sign included.
    char buf[kDecimalMax + 1];
    std::memset(buf, 'x', sizeof buf);
    size_t n = formatDecimal(c.value, buf);
    // Stops the test before an overlong n makes the next two checks read outside buf.
    ASSERT_LE(n, kDecimalMax);
    EXPECT_EQ(std::string(buf, n), c.text);
    EXPECT_EQ(buf[n], 'x');  // nothing written past the digits
  }
}

TEST(UsableIdentifier, ExactLengthAndNotAllZero) {
  struct Case {
    std::string text;
    bool usable;
  } cases[] = {
      {"0123456789abcdef", true},  {"00000000000000001", false},  // 17
      {"000000000000001", false},                                 // 15
      {"0000000000000000", false}, {"0000000012345678", true},
      {"zzzzzzzzzzzzzzzz", true},  {std::string(16, '\0'), true},
  };
  // What is refused is the character '0' throughout, not the value zero or text that isn't hex:
  // sixteen NUL bytes and sixteen 'z' both pass.
  for (const Case& c : cases) EXPECT_EQ(identifierIsUsable(c.text.data(), c.text.size(), 16), c.usable) << c.text;
}

TEST(TraceIdHash, Xxh3SixtyFourWithDefaultSeed) {
  // Reference value of XXH3_64bits with seed 0 and the default secret.
  EXPECT_EQ(traceIdHash("", 0), 0x2D06800538D394C2ull);
}

}  // namespace
