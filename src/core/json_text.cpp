/*
 * Writes JSON text in two ways: dumpJSON serialises a whole nlohmann value, and appendJSONString
 * writes a single string straight into a byte buffer. appendJSONString copies runs that need no
 * change in one piece and stops at a byte that needs escaping or at invalid UTF-8. utf8Step
 * decides how far each non-ASCII sequence reaches, and on failure how many bytes one U+FFFD stands
 * for.
 */
#include "core/json_text.h"

namespace zivra {

std::string dumpJSON(const nlohmann::json& value) {
  // An indent of -1 gives compact output. ensure_ascii false keeps non-ASCII text as raw UTF-8.
  // The replace handler writes U+FFFD for invalid UTF-8 instead of throwing.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string dumpJSON(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

int utf8Step(const unsigned char* p, std::size_t avail) {
  const unsigned char c = p[0];
  int need = 0;
  // lo and hi bound only the second byte. E0 and F0 raise lo so overlong forms are refused, ED
  // caps hi to refuse surrogates, and F4 caps hi to stay within U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c == 0xE0) {
    need = 2, lo = 0xA0;
  } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
    need = 2;
  } else if (c == 0xED) {
    need = 2, hi = 0x9F;
  } else if (c == 0xF0) {
    need = 3, lo = 0x90;
  } else if (c >= 0xF1 && c <= 0xF3) {
    need = 3;
  } else if (c == 0xF4) {
    need = 3, hi = 0x8F;
  } else {
    return -1;
  }
  for (int k = 1; k <= need; ++k) {
    // For E2 82 41 this returns -2, so one U+FFFD covers E2 82 and 41 is read next. A lead byte
    // outside every range, such as C0 or F5, returns -1 from the branch above.
    if (static_cast<std::size_t>(k) >= avail || p[k] < lo || p[k] > hi) return -k;
    lo = 0x80, hi = 0xBF;
  }
  return need + 1;
}

namespace {

void put(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

void appendEscapedASCII(Bytes& out, unsigned char c) {
  switch (c) {
    case '"': put(out, "\\\""); return;
    case '\\': put(out, "\\\\"); return;
    case '\b': put(out, "\\b"); return;
    case '\f': put(out, "\\f"); return;
    case '\n': put(out, "\\n"); return;
    case '\r': put(out, "\\r"); return;
    case '\t': put(out, "\\t"); return;
    default: {
      static constexpr char kHex[] = "0123456789abcdef";
      put(out, "\\u00");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
}

}  // namespace

void appendJSONString(Bytes& out, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  out.push_back('"');
  std::size_t i = 0;
  while (i < n) {
    // Copy the longest run that needs no change in one go.
    std::size_t start = i;
    int step = 0;
    while (i < n) {
      if (p[i] >= 0x80) {
        step = utf8Step(p + i, n - i);
        if (step < 0) break;
        i += step;
      } else if (p[i] >= 0x20 && p[i] != '"' && p[i] != '\\') {
        ++i;
      } else {
        break;
      }
    }
    put(out, s.substr(start, i - start));
    if (i == n) break;
    if (p[i] < 0x80) {
      appendEscapedASCII(out, p[i]);
      ++i;
    } else {
      put(out, "\xEF\xBF\xBD");
      // Here step is negative, so i advances by the length of the rejected prefix.
      i += -step;
    }
  }
  out.push_back('"');
}

}  // namespace zivra
