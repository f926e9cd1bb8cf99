#include "vault/message_pack.h"

#include <array>

namespace zivra {
namespace {

struct Run {
  unsigned char code;
  std::string_view text;
};

// As the vault's writer spells a message's members, in its order. Within one
// opening the longer runs come first, so the longest one that fits is taken.
// Tab, line feed and carriage return are JSON's whitespace and stay out.
constexpr std::array kRuns = {
    Run{0x01, R"({"seq":)"},
    Run{0x02, R"(,"mine":false,"kind":"text","body":")"},
    Run{0x03, R"(,"mine":true,"kind":"text","body":")"},
    Run{0x04, R"(,"mine":false,"kind":"file","body":")"},
    Run{0x05, R"(,"mine":true,"kind":"file","body":")"},
    Run{0x06, R"(,"mine":false,"kind":")"},
    Run{0x07, R"(,"mine":true,"kind":")"},
    Run{0x08, R"(,"created_at":)"},
    Run{0x0B, R"(,"expires_at":)"},
    Run{0x0C, R"(,"sender":")"},
    Run{0x0E, R"(,"cid":")"},
    Run{0x0F, R"(,"attach_id":")"},
    Run{0x10, R"(,"deleted":true)"},
    Run{0x11, R"(,"unconfirmed":true)"},
    Run{0x12, R"(,"edited":true)"},
    Run{0x13, R"(,"reply_to":)"},
    Run{0x14, R"(","created_at":)"},
    Run{0x15, R"(","sender":")"},
    Run{0x16, R"(","cid":")"},
    Run{0x17, R"(","attach_key":")"},
    Run{0x18, R"(","attach_iv":")"},
    Run{0x19, R"(","name":")"},
    Run{0x1A, R"(","mime":")"},
    Run{0x1B, R"(","size":)"},
    Run{0x1C, R"(","body":")"},
};

constexpr std::array<std::string_view, 32> runsByCode() {
  std::array<std::string_view, 32> out{};
  for (const Run& r : kRuns) out[r.code] = r.text;
  return out;
}
constexpr auto kByCode = runsByCode();

bool isWhitespace(unsigned char c) { return c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

namespace pack_detail {
std::string_view runOf(unsigned char code) { return code < kByCode.size() ? kByCode[code] : std::string_view(); }
}  // namespace pack_detail

std::optional<std::string> packMessageText(std::string_view raw, std::vector<std::uint32_t>& startsInOut) {
  std::vector<std::uint32_t> starts = startsInOut;  // changed only when the text packs
  std::string out;
  out.reserve(raw.size() / 2);
  std::size_t next = 0;  // the first entry of starts not yet moved
  std::size_t i = 0, from = 0;  // from: the first byte not yet copied
  const auto copyUpTo = [&](std::size_t end) {
    out.append(raw, from, end - from);
    from = end;
  };
  while (i < raw.size()) {
    const auto c = static_cast<unsigned char>(raw[i]);
    if (c >= 0x20 && c != '{' && c != ',' && c != '"') {
      ++i;
      continue;
    }
    if (c < 0x20) {
      if (!isWhitespace(c)) return std::nullopt;
      ++i;
      continue;
    }
    if (c == '{' && next < starts.size() && starts[next] == i) {
      copyUpTo(i);
      starts[next++] = static_cast<std::uint32_t>(out.size());
    }
    // Every run opens with {" or ," or ",.
    if (i + 1 < raw.size() && raw[i + 1] == (c == '"' ? ',' : '"')) {
      const Run* taken = nullptr;
      for (const Run& r : kRuns) {
        if (r.text[0] == raw[i] && raw.compare(i, r.text.size(), r.text) == 0) {
          taken = &r;
          break;
        }
      }
      if (taken) {
        copyUpTo(i);
        out += static_cast<char>(taken->code);
        i += taken->text.size();
        from = i;
        continue;
      }
    }
    ++i;
  }
  copyUpTo(raw.size());
  // Every start lies inside the text, at an opening brace.
  if (next != starts.size()) return std::nullopt;
  out.shrink_to_fit();
  startsInOut = std::move(starts);
  return out;
}

std::string unpackedMessageText(std::string_view packed) {
  std::string out;
  out.reserve(packed.size() * 2);
  unpackMessageText(packed, [&](std::string_view piece) { out += piece; });
  return out;
}

}  // namespace zivra
