// The shared text helpers: numbers from outside text, trimming, lower case, hex.
#include "core/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace zivra {
namespace {

// Each case checks that numberArg gives 0 for text that is not a whole plain decimal: empty,
// spaces around it, a lone sign, an exponent or a hex prefix. Values past the int64 range clamp to
// its bounds.
TEST(TextNumbers, Base10Signed64BitWithSaturation) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  const struct {
    const char* text;
    std::int64_t want;
  } cases[] = {
      {"", 0},
      {"abc", 0},
      {"12", 12},
      {"-12", -12},
      {"+7", 7},
      {"007", 7},
      {" 5", 0},
      {"5 ", 0},
      {"-", 0},
      {"1e3", 0},
      {"0x10", 0},
      {"9223372036854775807", kMax},
      {"9223372036854775808", kMax},
      {"99999999999999999999999", kMax},
      {"-9223372036854775808", kMin},
      {"-9223372036854775809", kMin},
  };
  // The text after << names the failing input.
  for (const auto& c : cases) EXPECT_EQ(numberArg(c.text), c.want) << '"' << c.text << '"';
}

TEST(TextCase, TrimAndLowerHandleUnicode) {
  EXPECT_EQ(trimSpace(" \t a b \n"), "a b");
  // No-break, ideographic and em spaces are trimmed like ASCII space.
  EXPECT_EQ(trimSpace("\u00a0\u3000x\u2003"), "x");
  EXPECT_EQ(trimSpace("   "), "");
  EXPECT_EQ(lowerText("Bob_ПРИВЕТ Ёж"), "bob_привет ёж");
}

TEST(TextCase, AsciiLowerLeavesOtherLettersAndHexIsLowerCase) {
  // Only A–Z are folded here, so "Ёж" stays unchanged, unlike with lowerText.
  EXPECT_EQ(asciiLower("Host: LOCALHOST Ёж"), "host: localhost Ёж");
  // Each byte gives two digits, zero-padded.
  EXPECT_EQ(hexOf(Bytes{0x00, 0x0f, 0xa0, 0xff}), "000fa0ff");
}

}  // namespace
}  // namespace zivra
