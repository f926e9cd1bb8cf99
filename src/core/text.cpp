/*
 * Text helpers that work on UTF-8 bytes without decoding them. trimSpace peels off the white-space
 * characters that spaceAt recognises at either end. lowerText lowers ASCII capitals and two-byte
 * Cyrillic capitals in place. numberArg reads a strict signed decimal and saturates at the 64-bit
 * range. hexOf encodes bytes two digits each.
 */
#include "core/text.h"

#include <limits>

namespace zivra {

namespace {

// The length of the white-space character that starts at pos, or 0.
std::size_t spaceAt(std::string_view s, std::size_t pos) {
  // Offsets are relative to pos; callers pass pos < s.size(), so byte(0) is always readable.
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[pos + i]); };
  const std::size_t left = s.size() - pos;
  const unsigned char c = byte(0);
  // '\t'..'\r' covers tab, line feed, vertical tab, form feed and carriage return.
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  // C2 85 is U+0085 and C2 A0 is U+00A0, the no-break space.
  if (left >= 2 && c == 0xC2 && (byte(1) == 0x85 || byte(1) == 0xA0)) return 2;
  if (left < 3) return 0;
  const unsigned char c1 = byte(1), c2 = byte(2);
  if (c == 0xE1 && c1 == 0x9A && c2 == 0x80) return 3;  // U+1680
  if (c == 0xE2 && c1 == 0x80 &&
      ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF)) {
    return 3;  // U+2000..200A, U+2028, U+2029, U+202F
  }
  if (c == 0xE2 && c1 == 0x81 && c2 == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && c1 == 0x80 && c2 == 0x80) return 3;  // U+3000
  return 0;
}

}  // namespace

std::string trimSpace(std::string_view text) {
  while (!text.empty()) {
    const std::size_t n = spaceAt(text, 0);
    if (n == 0) break;
    text.remove_prefix(n);
  }
  while (!text.empty()) {
    std::size_t cut = 0;
    // A space character counts only if it starts k bytes before the end and ends exactly there.
    // k=1 can match only ASCII, since every multi-byte sequence ends in a byte of 0x80 or more.
    for (std::size_t k = 1; k <= 3 && k <= text.size(); ++k) {
      if (spaceAt(text, text.size() - k) == k) {
        cut = k;
        break;
      }
    }
    if (cut == 0) break;
    text.remove_suffix(cut);
  }
  return std::string(text);
}

std::string trimASCIISpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const auto first = text.find_first_not_of(kSpace);
  // Text made only of white space, or empty text, gives an empty string.
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kSpace);
  return std::string(text.substr(first, last - first + 1));
}

std::string lowerText(std::string_view text) {
  std::string out(text);
  for (std::size_t i = 0; i < out.size(); ++i) {
    auto c = static_cast<unsigned char>(out[i]);
    if (c >= 'A' && c <= 'Z') {
      out[i] = static_cast<char>(c + 32);
      continue;
    }
    // Only capitals led by D0 are handled; D1-led lower-case letters pass through unchanged.
    if (c != 0xD0 || i + 1 >= out.size()) continue;
    auto next = static_cast<unsigned char>(out[i + 1]);
    if (next >= 0x90 && next <= 0x9F) {  // А..П -> а..п
      out[i + 1] = static_cast<char>(next + 0x20);
    } else if (next >= 0xA0 && next <= 0xAF) {  // Р..Я -> р..я
      // Р (D0 A0) becomes р (D1 80), moving across the lead byte.
      out[i] = static_cast<char>(0xD1);
      out[i + 1] = static_cast<char>(next - 0x20);
    } else if (next >= 0x80 && next <= 0x8F) {  // Ѐ..Џ -> ѐ..џ
      out[i] = static_cast<char>(0xD1);
      // Ѐ (D0 80) becomes ѐ (D1 90).
      out[i + 1] = static_cast<char>(next + 0x10);
    }
    // Skips the second byte so it is never read as a lead byte.
    ++i;
  }
  return out;
}

std::string asciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::int64_t numberArg(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
  }
  // A negative number may reach magnitude 2^63; a positive one stops at 2^63-1.
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  std::uint64_t n = 0;
  for (char c : text) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // This checks n*10+digit ≤ limit before multiplying, so nothing overflows. For
    // "9223372036854775808", n=922337203685477580 and digit 8 give (limit-8)/10 =
    // 922337203685477579 < n, so the result saturates to the maximum.
    if (n > (limit - digit) / 10) {
      return negative ? std::numeric_limits<std::int64_t>::min()
                      : std::numeric_limits<std::int64_t>::max();
    }
    n = n * 10 + digit;
  }
  if (!negative) return static_cast<std::int64_t>(n);
  // 2^63 has no positive int64 form to negate, so it maps straight to the minimum.
  return n == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                       : -static_cast<std::int64_t>(n);
}

std::string hexOf(const Bytes& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // The high nibble comes first: 0xAB gives "ab".
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

}  // namespace zivra
