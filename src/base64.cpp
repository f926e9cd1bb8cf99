#include "base64.h"

#include <array>
#include <cstdint>
#include <optional>

namespace zivra {
namespace {

constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::uint8_t kInvalid = 0xFF;

struct Alphabet {
  const char* chars;
  bool padded;
  std::array<std::uint8_t, 256> values;
};

Alphabet makeAlphabet(const char* chars, bool padded) {
  Alphabet a{chars, padded, {}};
  a.values.fill(kInvalid);
  for (std::uint8_t i = 0; i < 64; ++i) a.values[static_cast<unsigned char>(chars[i])] = i;
  return a;
}

const Alphabet& stdAlphabet() {
  static const Alphabet a = makeAlphabet(kStdAlphabet, true);
  return a;
}

const Alphabet& urlAlphabet() {
  static const Alphabet a = makeAlphabet(kUrlAlphabet, false);
  return a;
}

std::size_t encodedSize(const Alphabet& a, std::size_t n) {
  return a.padded ? (n + 2) / 3 * 4 : n / 3 * 4 + (n % 3 == 0 ? 0 : n % 3 + 1);
}

// Writes exactly encodedSize(a, in.size()) characters at out.
void encodeInto(const Alphabet& a, const Bytes& in, std::uint8_t* out) {
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    std::uint32_t v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    *out++ = a.chars[(v >> 18) & 63];
    *out++ = a.chars[(v >> 12) & 63];
    *out++ = a.chars[(v >> 6) & 63];
    *out++ = a.chars[v & 63];
  }
  std::size_t rest = in.size() - i;
  if (rest == 0) return;
  std::uint32_t v = in[i] << 16;
  if (rest == 2) v |= in[i + 1] << 8;
  *out++ = a.chars[(v >> 18) & 63];
  *out++ = a.chars[(v >> 12) & 63];
  if (rest == 2) *out++ = a.chars[(v >> 6) & 63];
  if (a.padded) *out++ = '=';
  if (a.padded && rest == 1) *out++ = '=';
}

// The outcome of a decoder: every byte of each group it finished, and the
// reason it stopped early, if it did.
struct Decoded {
  Bytes bytes;
  std::optional<std::string> error;
};

std::string badByte(std::size_t at) { return "base64: invalid data at input byte " + std::to_string(at); }

// Line breaks are skipped: base64 wrapped by a mail-style encoder still reads.
bool isLineBreak(char c) { return c == '\n' || c == '\r'; }

// Decodes group by group (four characters, three bytes). A group that is cut
// short or holds a bad character contributes nothing, while the groups before
// it are kept: lenient readers rely on that prefix. Unpadded alphabets accept
// a final group of two or three characters; padded ones require "=" to
// complete it. A final short group keeps its bytes even when stray text
// follows it, though the text is still refused.
Decoded decode(const Alphabet& a, std::string_view text) {
  Decoded d;
  d.bytes.reserve(text.size() / 4 * 3 + 2);
  std::size_t pos = 0;
  auto nextChar = [&]() -> std::optional<std::size_t> {
    while (pos < text.size() && isLineBreak(text[pos])) ++pos;
    if (pos == text.size()) return std::nullopt;
    return pos++;
  };
  while (true) {
    std::array<std::uint8_t, 4> group{};
    std::size_t have = 0;
    bool padding = false;
    std::size_t groupStart = pos;
    while (have < 4) {
      std::optional<std::size_t> at = nextChar();
      if (!at) break;
      char c = text[*at];
      if (c == '=' && a.padded) {
        // "=" may only complete a group of two or three characters.
        if (have < 2) {
          d.error = badByte(*at);
          return d;
        }
        if (have == 2) {
          std::optional<std::size_t> second = nextChar();
          if (!second || text[*second] != '=') {
            d.error = badByte(second ? *second : text.size());
            return d;
          }
        }
        padding = true;
        break;
      }
      std::uint8_t v = a.values[static_cast<unsigned char>(c)];
      if (v == kInvalid) {
        d.error = badByte(*at);
        return d;
      }
      group[have++] = v;
    }
    if (have == 0) return d;  // clean end of input
    if (have < 4 && !padding && (a.padded || have == 1)) {
      d.error = badByte(groupStart + have);
      return d;
    }
    std::uint32_t v = (group[0] << 18) | (group[1] << 12) | (group[2] << 6) | group[3];
    d.bytes.push_back(static_cast<std::uint8_t>(v >> 16));
    if (have >= 3) d.bytes.push_back(static_cast<std::uint8_t>(v >> 8));
    if (have == 4) d.bytes.push_back(static_cast<std::uint8_t>(v));
    if (have < 4) {
      // A short group ends the text; anything but line breaks after it is wrong.
      if (std::optional<std::size_t> extra = nextChar()) d.error = badByte(*extra);
      return d;
    }
  }
}

// Both decoders as the protocol reads its own JSON: URL-safe unpadded first,
// then the standard form; the standard decoder's outcome when both fail.
Decoded decodeEither(std::string_view text) {
  Decoded url = decode(urlAlphabet(), text);
  if (!url.error) return url;
  return decode(stdAlphabet(), text);
}

}  // namespace

std::string toB64(const Bytes& bytes) {
  std::string out(encodedSize(urlAlphabet(), bytes.size()), '\0');
  encodeInto(urlAlphabet(), bytes, reinterpret_cast<std::uint8_t*>(out.data()));
  return out;
}

Result<Bytes> fromB64(std::string_view text) {
  Decoded d = decodeEither(text);
  if (d.error) return fail(ErrorKind::Damaged, *d.error);
  return std::move(d.bytes);
}

Bytes fromB64Lenient(std::string_view text) { return decodeEither(text).bytes; }

Bytes mustB64(std::string_view text) {
  Result<Bytes> r = fromB64(text);
  return r ? std::move(*r) : Bytes{};
}

void appendStdB64(Bytes& out, const Bytes& bytes) {
  const std::size_t at = out.size();
  out.resize(at + encodedSize(stdAlphabet(), bytes.size()));
  encodeInto(stdAlphabet(), bytes, out.data() + at);
}

Result<Bytes> fromStdB64(std::string_view text) {
  Decoded d = decode(stdAlphabet(), text);
  if (d.error) return fail(ErrorKind::Damaged, *d.error);
  return std::move(d.bytes);
}

}  // namespace zivra
