#include "crypto/base64.h"

#include <array>
#include <cstdint>
#include <cstring>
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
  // The two characters of every 12-bit value: the encoder's inner loop then
  // looks up twice per three bytes instead of four times.
  std::array<std::array<char, 2>, 4096> pairs;
};

Alphabet makeAlphabet(const char* chars, bool padded) {
  Alphabet a{chars, padded, {}, {}};
  a.values.fill(kInvalid);
  for (std::uint8_t i = 0; i < 64; ++i) a.values[static_cast<unsigned char>(chars[i])] = i;
  for (std::size_t v = 0; v < a.pairs.size(); ++v) a.pairs[v] = {chars[v >> 6], chars[v & 63]};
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
  for (; i + 3 <= in.size(); i += 3, out += 4) {
    const std::uint32_t v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    std::memcpy(out, a.pairs[v >> 12].data(), 2);
    std::memcpy(out + 2, a.pairs[v & 0xFFF].data(), 2);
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

// The outcome of a decoder: how many bytes it wrote, every byte of each group
// it finished, and the reason it stopped early, if it did.
struct Decoded {
  std::size_t size = 0;
  std::optional<std::string> error;
};

std::string badByte(std::size_t at) { return "base64: invalid data at input byte " + std::to_string(at); }

// Line breaks are skipped: base64 wrapped by a mail-style encoder still reads.
bool isLineBreak(char c) { return c == '\n' || c == '\r'; }

// Room a decoder may write for a text of n characters.
std::size_t decodedRoom(std::size_t n) { return n / 4 * 3 + 2; }

// Decodes the leading run of whole groups of four alphabet characters to out
// and returns where that run ends: the common case (no line breaks, no
// padding, no errors) done without the per-character bookkeeping of the
// general loop, which takes over from the first group that needs it.
std::size_t decodeWholeGroups(const Alphabet& a, std::string_view text, std::uint8_t* out, Decoded& d) {
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t pos = 0;
  for (; pos + 4 <= text.size(); pos += 4) {
    const std::uint32_t c0 = a.values[in[pos]], c1 = a.values[in[pos + 1]], c2 = a.values[in[pos + 2]],
                        c3 = a.values[in[pos + 3]];
    if ((c0 | c1 | c2 | c3) > 63) break;  // a character outside the alphabet, "=" or a line break
    const std::uint32_t v = (c0 << 18) | (c1 << 12) | (c2 << 6) | c3;
    out[d.size] = static_cast<std::uint8_t>(v >> 16);
    out[d.size + 1] = static_cast<std::uint8_t>(v >> 8);
    out[d.size + 2] = static_cast<std::uint8_t>(v);
    d.size += 3;
  }
  return pos;
}

// Decodes group by group (four characters, three bytes) to out, which has
// decodedRoom(text.size()) bytes of room. Out may be the text's own storage,
// at or before its start: a group is written only once it has been read, and
// never reaches past it. A group that is cut short or holds a bad character
// contributes nothing, while the groups before it are kept: lenient readers
// rely on that prefix. Unpadded alphabets accept a final group of two or
// three characters; padded ones require "=" to complete it. A final short
// group keeps its bytes even when stray text follows it, though the text is
// still refused.
Decoded decodeInto(const Alphabet& a, std::string_view text, std::uint8_t* out) {
  Decoded d;
  std::size_t pos = decodeWholeGroups(a, text, out, d);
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
    out[d.size++] = static_cast<std::uint8_t>(v >> 16);
    if (have >= 3) out[d.size++] = static_cast<std::uint8_t>(v >> 8);
    if (have == 4) out[d.size++] = static_cast<std::uint8_t>(v);
    if (have < 4) {
      // A short group ends the text; anything but line breaks after it is wrong.
      if (std::optional<std::size_t> extra = nextChar()) d.error = badByte(*extra);
      return d;
    }
  }
}

struct DecodedBytes {
  Bytes bytes;
  std::optional<std::string> error;
};

DecodedBytes decode(const Alphabet& a, std::string_view text) {
  DecodedBytes d{Bytes(decodedRoom(text.size())), std::nullopt};
  Decoded r = decodeInto(a, text, d.bytes.data());
  d.bytes.resize(r.size);
  d.error = std::move(r.error);
  return d;
}

// Both decoders as the protocol reads its own JSON: URL-safe unpadded first,
// then the standard form; the standard decoder's outcome when both fail.
DecodedBytes decodeEither(std::string_view text) {
  DecodedBytes url = decode(urlAlphabet(), text);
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
  DecodedBytes d = decodeEither(text);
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

std::size_t stdB64Size(std::size_t byteCount) { return encodedSize(stdAlphabet(), byteCount); }

void encodeStdB64(const Bytes& bytes, std::uint8_t* out) { encodeInto(stdAlphabet(), bytes, out); }

Result<Bytes> fromStdB64(std::string_view text) {
  DecodedBytes d = decode(stdAlphabet(), text);
  if (d.error) return fail(ErrorKind::Damaged, *d.error);
  return std::move(d.bytes);
}

Status decodeStdB64InPlace(Bytes& buffer, std::size_t offset, std::size_t length) {
  if (offset > buffer.size() || length > buffer.size() - offset) {
    return fail(ErrorKind::Internal, "base64: text outside its buffer");
  }
  // The decoder may write two bytes past three quarters of the text, which
  // for a text of up to 2 characters starting at 0 is past its end.
  if (buffer.size() < decodedRoom(length)) buffer.resize(decodedRoom(length));
  const std::string_view text(reinterpret_cast<const char*>(buffer.data()) + offset, length);
  Decoded d = decodeInto(stdAlphabet(), text, buffer.data());
  if (d.error) return fail(ErrorKind::Damaged, *d.error);
  buffer.resize(d.size);
  return {};
}

}  // namespace zivra
