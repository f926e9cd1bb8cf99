#include "vault/vault_json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "crypto/base64.h"
#include "core/json_text.h"
#include "vault/message_pack.h"

namespace zivra {

namespace {

constexpr const char* kCorrupted = "файл состояния повреждён";

std::unexpected<Error> corrupted() { return fail(ErrorKind::Damaged, kCorrupted); }

// ---------------------------------------------------------------------------
// Writing. Every value is appended to the one buffer that gets sealed; the
// caller reserves it from the previous save's size, so a large vault is
// written without the buffer growing again and again.

// Appends to the caller's buffer through a raw cursor: the vault's text is
// written in a great many short pieces, and each going through the vector's
// own insert costs more than copying it. The buffer is grown in steps of a
// megabyte, within its capacity when it has kept one from an earlier save
// (the vector zero-fills what it grows by), and cut to what was written when
// the writer is done.
class Out {
 public:
  explicit Out(Bytes& bytes) : bytes_(bytes), at_(bytes.size()) {}
  ~Out() { bytes_.resize(at_); }
  Out(const Out&) = delete;
  Out& operator=(const Out&) = delete;

  // n bytes of room at the end, to be written by the caller.
  std::uint8_t* room(std::size_t n) {
    if (bytes_.size() - at_ < n) grow(n);
    std::uint8_t* p = bytes_.data() + at_;
    at_ += n;
    return p;
  }
  // Gives back what room() reserved but the caller did not write.
  void unused(std::size_t n) { at_ -= n; }

  Out& operator+=(std::string_view s) {
    std::memcpy(room(s.size()), s.data(), s.size());
    return *this;
  }
  Out& operator+=(char c) {
    *room(1) = static_cast<std::uint8_t>(c);
    return *this;
  }

 private:
  void grow(std::size_t n) {
    constexpr std::size_t kStep = 1 << 20;
    bytes_.resize(at_ + std::max(n, kStep));
  }

  Bytes& bytes_;
  std::size_t at_;
};

// Whether s is written as it is, between quotes: printable ASCII but the
// quote and the backslash, and well-formed UTF-8. The common two-byte forms
// (Cyrillic among them) are checked here rather than one call each.
bool standsForItself(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  for (std::size_t i = 0; i < n;) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      if (c < 0x20 || c == '"' || c == '\\') return false;
      ++i;
    } else if (c >= 0xC2 && c <= 0xDF && i + 1 < n && (p[i + 1] & 0xC0) == 0x80) {
      i += 2;
    } else {
      const int step = utf8Step(p + i, n - i);
      if (step < 0) return false;
      i += static_cast<std::size_t>(step);
    }
  }
  return true;
}

// A JSON string, written the one way the program writes JSON text by hand:
// anything that needs escaping or replacing goes through appendJSONString.
void appendQuoted(Out& out, std::string_view s) {
  if (standsForItself(s)) {
    std::uint8_t* p = out.room(s.size() + 2);
    p[0] = '"';
    std::memcpy(p + 1, s.data(), s.size());
    p[s.size() + 1] = '"';
    return;
  }
  Bytes escaped;
  appendJSONString(escaped, s);
  std::memcpy(out.room(escaped.size()), escaped.data(), escaped.size());
}

void appendInt(Out& out, std::int64_t n) {
  constexpr std::size_t kMax = 20;  // "-9223372036854775808"
  auto* p = reinterpret_cast<char*>(out.room(kMax));
  auto end = std::to_chars(p, p + kMax, n).ptr;
  out.unused(kMax - static_cast<std::size_t>(end - p));
}

void appendBool(Out& out, bool b) { out += b ? std::string_view("true") : std::string_view("false"); }

// Standard padded base64, encoded in place: the sealed vault is the largest
// value the program ever encodes.
void appendBytes(Out& out, const Bytes& b) {
  const std::size_t n = stdB64Size(b.size());
  std::uint8_t* p = out.room(n + 2);
  p[0] = '"';
  encodeStdB64(b, p + 1);
  p[n + 1] = '"';
}

void appendKeys(Out& out, const DeviceKeys& k) {
  out += "{\"IdentityPriv\":";
  appendBytes(out, k.IdentityPriv);
  out += ",\"IdentityPub\":";
  appendBytes(out, k.IdentityPub);
  out += ",\"SigningPriv\":";
  appendBytes(out, k.SigningPriv);
  out += ",\"SigningPub\":";
  appendBytes(out, k.SigningPub);
  out += ",\"RegistrationID\":";
  appendInt(out, k.RegistrationID);
  out += ",\"SignedPreKeyPriv\":";
  appendBytes(out, k.SignedPreKeyPriv);
  out += ",\"SignedPreKeyPub\":";
  appendBytes(out, k.SignedPreKeyPub);
  out += ",\"SignedPreKeyID\":";
  appendInt(out, k.SignedPreKeyID);
  out += ",\"SignedPreKeySig\":";
  appendBytes(out, k.SignedPreKeySig);
  out += '}';
}

// A session's key in the protocol's own text form, URL-safe base64 without
// padding, which never needs escaping.
void appendKey(Out& out, const Bytes& key) {
  const std::string text = toB64(key);
  std::uint8_t* p = out.room(text.size() + 2);
  p[0] = '"';
  std::memcpy(p + 1, text.data(), text.size());
  p[text.size() + 1] = '"';
}

void appendSkipped(Out& out, const std::vector<SkippedKey>& skipped) {
  out += '[';
  for (std::size_t i = 0; i < skipped.size(); ++i) {
    out += i ? ",{\"dh_pub\":" : "{\"dh_pub\":";
    appendKey(out, skipped[i].DhPub);
    out += ",\"n\":";
    appendInt(out, skipped[i].N);
    out += ",\"key\":";
    appendKey(out, skipped[i].Key);
    out += '}';
  }
  out += ']';
}

// A session's one stored form: the key members in the protocol's base64, the
// pending X3DH values only while they are set.
void appendSession(Out& out, const SessionState& s) {
  out += "{\"session_id\":";
  appendQuoted(out, s.SessionID);
  out += ",\"peer_uid\":";
  appendQuoted(out, s.PeerUID);
  out += ",\"peer_device\":";
  appendInt(out, s.PeerDevice);
  out += ",\"peer_identity_key\":";
  appendKey(out, s.PeerIdentityKey);
  out += ",\"local_identity_priv\":";
  appendKey(out, s.LocalIdentityPriv);
  out += ",\"dh_self_priv\":";
  appendKey(out, s.DhSelfPriv);
  out += ",\"dh_self_pub\":";
  appendKey(out, s.DhSelfPub);
  out += ",\"dh_peer_pub\":";
  appendKey(out, s.DhPeerPub);
  out += ",\"root_key\":";
  appendKey(out, s.RootKey);
  out += ",\"send_chain\":";
  appendKey(out, s.SendChain);
  out += ",\"recv_chain\":";
  appendKey(out, s.RecvChain);
  out += ",\"send_count\":";
  appendInt(out, s.SendCount);
  out += ",\"recv_count\":";
  appendInt(out, s.RecvCount);
  out += ",\"prev_send_count\":";
  appendInt(out, s.PrevSendCount);
  out += ",\"skipped\":";
  appendSkipped(out, s.Skipped);
  out += ",\"created_at\":";
  appendInt(out, s.CreatedAt);
  out += ",\"is_initiator\":";
  appendBool(out, s.IsInitiator);
  if (!s.PendingEphemeral.empty()) out += ",\"pending_ephemeral\":", appendKey(out, s.PendingEphemeral);
  if (s.PendingOTKID != 0) out += ",\"pending_otk_id\":", appendInt(out, s.PendingOTKID);
  out += '}';
}

void appendMessage(Out& out, const Message& m) {
  out += "{\"seq\":";
  appendInt(out, m.Seq);
  out += m.Mine ? ",\"mine\":true,\"kind\":" : ",\"mine\":false,\"kind\":";
  appendQuoted(out, m.Kind);
  out += ",\"body\":";
  appendQuoted(out, m.Body);
  if (!m.AttachID.empty()) out += ",\"attach_id\":", appendQuoted(out, m.AttachID);
  if (!m.AttachKey.empty()) out += ",\"attach_key\":", appendBytes(out, m.AttachKey);
  if (!m.AttachIV.empty()) out += ",\"attach_iv\":", appendBytes(out, m.AttachIV);
  if (!m.Name.empty()) out += ",\"name\":", appendQuoted(out, m.Name);
  if (!m.Mime.empty()) out += ",\"mime\":", appendQuoted(out, m.Mime);
  if (m.Size != 0) out += ",\"size\":", appendInt(out, m.Size);
  out += ",\"created_at\":";
  appendInt(out, m.CreatedAt);
  if (m.ExpiresAt != 0) out += ",\"expires_at\":", appendInt(out, m.ExpiresAt);
  if (m.Deleted) out += ",\"deleted\":true";
  if (!m.Sender.empty()) out += ",\"sender\":", appendQuoted(out, m.Sender);
  if (!m.ClientID.empty()) out += ",\"cid\":", appendQuoted(out, m.ClientID);
  if (m.Unconfirmed) out += ",\"unconfirmed\":true";
  if (m.Edited) out += ",\"edited\":true";
  if (m.ReplyTo != 0) out += ",\"reply_to\":", appendInt(out, m.ReplyTo);
  out += '}';
}

void appendChat(Out& out, const Chat& c) {
  out += "{\"conv\":";
  appendQuoted(out, c.Conv);
  out += ",\"peer_uid\":";
  appendQuoted(out, c.PeerUID);
  out += ",\"peer_login\":";
  appendQuoted(out, c.PeerLogin);
  out += ",\"messages\":";
  if (const auto& text = c.Messages.text()) {
    // Never read, so unchanged since the file held it.
    if (text->packed) {
      unpackMessageText(text->text, [&](std::string_view piece) { out += piece; });
    } else {
      out += text->text;
    }
  } else if (c.Messages.empty()) {
    out += "null";
  } else {
    out += '[';
    for (std::size_t i = 0; i < c.Messages.size(); ++i) {
      if (i) out += ',';
      appendMessage(out, c.Messages[i]);
    }
    out += ']';
  }
  out += ",\"unread\":";
  appendInt(out, c.Unread);
  out += ",\"ttl_sec\":";
  appendInt(out, c.TTLSec);
  out += ",\"updated_at\":";
  appendInt(out, c.UpdatedAt);
  if (c.KeyChangedAt != 0) out += ",\"key_changed_at\":", appendInt(out, c.KeyChangedAt);
  if (c.Verified) out += ",\"verified\":true";
  if (!c.PeerKeys.empty()) out += ",\"peer_keys\":", appendQuoted(out, c.PeerKeys);
  if (c.KeyChanged) out += ",\"key_changed\":true";
  if (c.SendPaused) out += ",\"send_paused\":true";
  out += '}';
}

void appendHeld(Out& out, const HeldEnvelope& h) {
  out += "{\"id\":";
  appendInt(out, h.ID);
  out += ",\"conv\":";
  appendQuoted(out, h.Conv);
  out += ",\"seq\":";
  appendInt(out, h.Seq);
  out += ",\"sender\":";
  appendQuoted(out, h.Sender);
  out += ",\"sender_device\":";
  appendInt(out, h.SenderDevice);
  out += ",\"kind\":";
  appendQuoted(out, h.Kind);
  out += ",\"content\":";
  appendQuoted(out, h.Content);
  out += ",\"created_at\":";
  appendInt(out, h.CreatedAt);
  out += ",\"expires_at\":";
  appendInt(out, h.ExpiresAt);
  out += ",\"held_at\":";
  appendInt(out, h.HeldAt);
  out += '}';
}

// Writes {"key":value,...} with fn appending each value.
template <class Map, class KeyText, class Fn>
void appendMap(Out& out, const Map& map, KeyText keyText, Fn fn) {
  out += '{';
  bool first = true;
  for (const auto& [key, value] : map) {
    if (!first) out += ',';
    first = false;
    appendQuoted(out, keyText(key));
    out += ':';
    fn(value);
  }
  out += '}';
}

// ---------------------------------------------------------------------------
// The fast reader. It takes the records as this program writes them: every
// step that meets anything else answers false, and the whole text then goes
// to the general reader below. Whatever it does take, the general reader
// would read to the same values; so it gives up on every value the general
// reader would refuse or read another way (null, an unknown or repeated
// member, a number with a fraction or beyond 64 bits, a duplicate map key).

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void appendUTF8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

class Scan {
 public:
  explicit Scan(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  // Where the scan stands in the text.
  const char* position() const { return p_; }
  // Where the next value starts, after any whitespace.
  const char* next() {
    skipSpace();
    return p_;
  }

  // Whether c comes next (after any whitespace); taken when it does.
  bool take(char c) {
    skipSpace();
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  bool takeWord(std::string_view word) {
    skipSpace();
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) {
      return false;
    }
    p_ += word.size();
    return true;
  }
  bool atEnd() {
    skipSpace();
    return p_ == end_;
  }

  // A member's name and its colon. Names of these records are plain ASCII,
  // so the raw text is the name; anything escaped is left to the general reader.
  bool name(std::string_view& out) {
    if (!take('"')) return false;
    const char* start = p_;
    while (p_ != end_ && *p_ != '"' && *p_ != '\\') ++p_;
    if (p_ == end_ || *p_ != '"') return false;
    out = std::string_view(start, static_cast<std::size_t>(p_ - start));
    ++p_;
    return take(':');
  }

  bool text(std::string& out) {
    if (!take('"')) return false;
    out.clear();
    while (true) {
      const char* start = p_;
      if (!skipPlain()) return false;
      out.append(start, p_);
      if (p_ == end_) return false;
      if (*p_ == '"') {
        ++p_;
        return true;
      }
      if (*p_ != '\\' || !escape(out)) return false;  // a raw control character or a bad escape
    }
  }

  bool integer(std::int64_t& out) {
    skipSpace();
    const bool negative = p_ != end_ && *p_ == '-';
    const char* digits = negative ? p_ + 1 : p_;
    const char* stop = digits;
    std::uint64_t n = 0;
    while (stop != end_ && isDigit(*stop)) n = n * 10 + static_cast<std::uint64_t>(*stop++ - '0');
    if (stop == digits || (*digits == '0' && stop - digits > 1)) return false;
    if (stop != end_ && (*stop == '.' || *stop == 'e' || *stop == 'E')) return false;
    // Up to 18 digits cannot overflow on the way; longer ones are rare
    // enough to go through the checked conversion.
    if (stop - digits > 18) {
      auto [at, ec] = std::from_chars(p_, stop, out);
      if (ec != std::errc() || at != stop) return false;
    } else {
      out = negative ? -static_cast<std::int64_t>(n) : static_cast<std::int64_t>(n);
    }
    p_ = stop;
    return true;
  }

  bool boolean(bool& out) {
    if (takeWord("true")) return out = true, true;
    if (takeWord("false")) return out = false, true;
    return false;
  }

  // Standard padded base64. Its characters never need escaping, so the
  // string is decoded where it lies; the decoder refuses everything outside
  // the alphabet but line breaks, which raw in a string are not JSON. An
  // escape ("\/" is one) is left to the general reader, which decodes the
  // text it stands for.
  bool bytes(Bytes& out) {
    std::string_view text;
    if (!base64Text(text)) return false;
    auto decoded = fromStdB64(text);
    if (!decoded) return false;
    out = std::move(*decoded);
    return true;
  }
  // The same string, left to be decoded by the caller.
  bool base64Text(std::string_view& out) {
    if (!take('"')) return false;
    const void* close = std::memchr(p_, '"', static_cast<std::size_t>(end_ - p_));
    if (!close) return false;
    const std::size_t n = static_cast<std::size_t>(static_cast<const char*>(close) - p_);
    if (std::memchr(p_, '\n', n) || std::memchr(p_, '\r', n) || std::memchr(p_, '\\', n)) return false;
    out = std::string_view(p_, n);
    p_ += n + 1;
    return true;
  }

 private:
  void skipSpace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  // Moves over text that stands for itself: printable ASCII but the quote
  // and the backslash, and well-formed UTF-8 sequences. False on malformed
  // UTF-8, which the general reader refuses.
  bool skipPlain() {
    while (p_ != end_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c >= 0x80) {
        const int step = utf8Step(reinterpret_cast<const unsigned char*>(p_), static_cast<std::size_t>(end_ - p_));
        if (step < 0) return false;
        p_ += step;
      } else if (c >= 0x20 && c != '"' && c != '\\') {
        ++p_;
      } else {
        return true;
      }
    }
    return true;
  }

  bool escape(std::string& out) {
    if (end_ - p_ < 2) return false;
    const char c = p_[1];
    p_ += 2;
    switch (c) {
      case '"': out += '"'; return true;
      case '\\': out += '\\'; return true;
      case '/': out += '/'; return true;
      case 'b': out += '\b'; return true;
      case 'f': out += '\f'; return true;
      case 'n': out += '\n'; return true;
      case 'r': out += '\r'; return true;
      case 't': out += '\t'; return true;
      case 'u': return unicode(out);
      default: return false;
    }
  }

  bool hex4(std::uint32_t& out) {
    if (end_ - p_ < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const int v = hexValue(p_[i]);
      if (v < 0) return false;
      out = out << 4 | static_cast<std::uint32_t>(v);
    }
    p_ += 4;
    return true;
  }

  // \uXXXX, a surrogate pair taken whole; a lone surrogate is not text.
  bool unicode(std::string& out) {
    std::uint32_t cp = 0;
    if (!hex4(cp) || (cp >= 0xDC00 && cp <= 0xDFFF)) return false;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      std::uint32_t low = 0;
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
      p_ += 2;
      if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    appendUTF8(out, cp);
    return true;
  }

  const char* p_;
  const char* end_;
};

// One member of a fixed record and how its value is read.
template <class T>
struct Field {
  std::string_view name;
  bool (*read)(Scan&, T&);
};

// Names are a few bytes long: comparing them in place beats a call to memcmp.
bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// Reads {"name":value,...} against the record's fields. Members come in the
// writer's order, so the search starts after the last one found.
template <class T, std::size_t N>
bool readRecord(Scan& s, T& out, const std::array<Field<T>, N>& fields) {
  static_assert(N <= 32);
  if (!s.take('{')) return false;
  if (s.take('}')) return true;
  std::uint32_t seen = 0;
  std::size_t next = 0;
  do {
    std::string_view name;
    if (!s.name(name)) return false;
    std::size_t i = 0;
    while (i < N && !sameName(fields[(next + i) % N].name, name)) ++i;
    if (i == N) return false;
    const std::size_t at = (next + i) % N;
    if (seen & (1u << at)) return false;
    seen |= 1u << at;
    if (!fields[at].read(s, out)) return false;
    next = at + 1;
  } while (s.take(','));
  return s.take('}');
}

// Reads {"key":value,...}; entry reads one value and files it under its key.
template <class Entry>
bool readMap(Scan& s, Entry entry) {
  if (!s.take('{')) return false;
  if (s.take('}')) return true;
  do {
    std::string key;
    if (!s.text(key) || !s.take(':') || !entry(std::move(key))) return false;
  } while (s.take(','));
  return s.take('}');
}

// Reads [value,...] or null (no values).
template <class Item>
bool readList(Scan& s, Item item) {
  if (s.takeWord("null")) return true;
  if (!s.take('[')) return false;
  if (s.take(']')) return true;
  do {
    if (!item()) return false;
  } while (s.take(','));
  return s.take(']');
}

bool value(Scan& s, std::string& out) { return s.text(out); }
bool value(Scan& s, std::int64_t& out) { return s.integer(out); }
bool value(Scan& s, bool& out) { return s.boolean(out); }
bool value(Scan& s, Bytes& out) { return s.bytes(out); }

// A plain member, read by its C++ type.
template <class T, auto M>
constexpr Field<T> plain(std::string_view name) {
  return Field<T>{name, [](Scan& s, T& o) { return value(s, o.*M); }};
}

// A session's key: the protocol's base64, in either alphabet. Text with an
// escape in it is left to the general reader.
bool key(Scan& s, Bytes& out) {
  std::string_view text;
  if (!s.base64Text(text)) return false;
  auto decoded = fromB64(text);
  if (!decoded) return false;
  out = std::move(*decoded);
  return true;
}

template <class T, auto M>
constexpr Field<T> sessionKey(std::string_view name) {
  return Field<T>{name, [](Scan& s, T& o) { return key(s, o.*M); }};
}

const std::array kSkippedFields = {
    sessionKey<SkippedKey, &SkippedKey::DhPub>("dh_pub"),
    plain<SkippedKey, &SkippedKey::N>("n"),
    sessionKey<SkippedKey, &SkippedKey::Key>("key"),
};

bool readSkipped(Scan& s, SessionState& o) {
  return readList(s, [&] { return readRecord(s, o.Skipped.emplace_back(), kSkippedFields); });
}

const std::array kSessionFields = {
    plain<SessionState, &SessionState::SessionID>("session_id"),
    plain<SessionState, &SessionState::PeerUID>("peer_uid"),
    plain<SessionState, &SessionState::PeerDevice>("peer_device"),
    sessionKey<SessionState, &SessionState::PeerIdentityKey>("peer_identity_key"),
    sessionKey<SessionState, &SessionState::LocalIdentityPriv>("local_identity_priv"),
    sessionKey<SessionState, &SessionState::DhSelfPriv>("dh_self_priv"),
    sessionKey<SessionState, &SessionState::DhSelfPub>("dh_self_pub"),
    sessionKey<SessionState, &SessionState::DhPeerPub>("dh_peer_pub"),
    sessionKey<SessionState, &SessionState::RootKey>("root_key"),
    sessionKey<SessionState, &SessionState::SendChain>("send_chain"),
    sessionKey<SessionState, &SessionState::RecvChain>("recv_chain"),
    plain<SessionState, &SessionState::SendCount>("send_count"),
    plain<SessionState, &SessionState::RecvCount>("recv_count"),
    plain<SessionState, &SessionState::PrevSendCount>("prev_send_count"),
    Field<SessionState>{"skipped", readSkipped},
    plain<SessionState, &SessionState::CreatedAt>("created_at"),
    plain<SessionState, &SessionState::IsInitiator>("is_initiator"),
    sessionKey<SessionState, &SessionState::PendingEphemeral>("pending_ephemeral"),
    plain<SessionState, &SessionState::PendingOTKID>("pending_otk_id"),
};

const std::array kKeyFields = {
    plain<DeviceKeys, &DeviceKeys::IdentityPriv>("IdentityPriv"),
    plain<DeviceKeys, &DeviceKeys::IdentityPub>("IdentityPub"),
    plain<DeviceKeys, &DeviceKeys::SigningPriv>("SigningPriv"),
    plain<DeviceKeys, &DeviceKeys::SigningPub>("SigningPub"),
    plain<DeviceKeys, &DeviceKeys::RegistrationID>("RegistrationID"),
    plain<DeviceKeys, &DeviceKeys::SignedPreKeyPriv>("SignedPreKeyPriv"),
    plain<DeviceKeys, &DeviceKeys::SignedPreKeyPub>("SignedPreKeyPub"),
    plain<DeviceKeys, &DeviceKeys::SignedPreKeyID>("SignedPreKeyID"),
    plain<DeviceKeys, &DeviceKeys::SignedPreKeySig>("SignedPreKeySig"),
};

const std::array kMessageFields = {
    plain<Message, &Message::Seq>("seq"),
    plain<Message, &Message::Mine>("mine"),
    plain<Message, &Message::Kind>("kind"),
    plain<Message, &Message::Body>("body"),
    plain<Message, &Message::AttachID>("attach_id"),
    plain<Message, &Message::AttachKey>("attach_key"),
    plain<Message, &Message::AttachIV>("attach_iv"),
    plain<Message, &Message::Name>("name"),
    plain<Message, &Message::Mime>("mime"),
    plain<Message, &Message::Size>("size"),
    plain<Message, &Message::CreatedAt>("created_at"),
    plain<Message, &Message::ExpiresAt>("expires_at"),
    plain<Message, &Message::Deleted>("deleted"),
    plain<Message, &Message::Sender>("sender"),
    plain<Message, &Message::ClientID>("cid"),
    plain<Message, &Message::Unconfirmed>("unconfirmed"),
    plain<Message, &Message::Edited>("edited"),
    plain<Message, &Message::ReplyTo>("reply_to"),
};

// A message read into a Message that held another one, its buffers kept:
// every member is emptied first, as a fresh one would be.
static_assert(sizeof(Message) == 336, "empty the new member of Message in readMessageInto, then update this size");

bool readMessageInto(Scan& s, Message& m) {
  m.Seq = 0, m.Mine = false, m.Size = 0, m.CreatedAt = 0, m.ExpiresAt = 0, m.Deleted = false, m.Unconfirmed = false;
  m.Edited = false, m.ReplyTo = 0;
  m.Kind.clear(), m.Body.clear(), m.AttachID.clear(), m.AttachKey.clear(), m.AttachIV.clear();
  m.Name.clear(), m.Mime.clear(), m.Sender.clear(), m.ClientID.clear();
  return readRecord(s, m, kMessageFields);
}

// A chat's messages are read once, through one scratch message, to check
// them and to note where each starts, and are kept as their text: they are
// read into memory for good only when the chat is first looked at.
bool readMessages(Scan& s, Chat& c) {
  const char* const begin = s.next();
  auto text = std::make_shared<MessageText>();
  Message m;
  const bool read = readList(s, [&] {
    text->starts.push_back(static_cast<std::uint32_t>(s.next() - begin));
    if (!readMessageInto(s, m)) return false;
    if (m.ExpiresAt != 0 && (text->earliestExpiry == 0 || m.ExpiresAt < text->earliestExpiry)) {
      text->earliestExpiry = m.ExpiresAt;
    }
    if (!isSecurityRow(m)) text->highestSeq = std::max(text->highestSeq, m.Seq);
    text->orders.push_back(historyOrder(m));
    return true;
  });
  const auto size = static_cast<std::size_t>(s.position() - begin);
  // Positions past four gigabytes are left to the general reader, which
  // reads such a chat whole.
  if (!read || size > std::numeric_limits<std::uint32_t>::max()) return false;
  if (text->starts.empty()) return true;
  const std::string_view raw(begin, size);
  if (auto packed = packMessageText(raw, text->starts)) {
    text->text = std::move(*packed);
    text->packed = true;
  } else {
    text->text.assign(raw);
  }
  c.Messages = ChatMessages(std::move(text));
  return true;
}

const std::array kChatFields = {
    plain<Chat, &Chat::Conv>("conv"),
    plain<Chat, &Chat::PeerUID>("peer_uid"),
    plain<Chat, &Chat::PeerLogin>("peer_login"),
    Field<Chat>{"messages", readMessages},
    plain<Chat, &Chat::Unread>("unread"),
    plain<Chat, &Chat::TTLSec>("ttl_sec"),
    plain<Chat, &Chat::UpdatedAt>("updated_at"),
    plain<Chat, &Chat::KeyChangedAt>("key_changed_at"),
    plain<Chat, &Chat::Verified>("verified"),
    plain<Chat, &Chat::PeerKeys>("peer_keys"),
    plain<Chat, &Chat::KeyChanged>("key_changed"),
    plain<Chat, &Chat::SendPaused>("send_paused"),
};

bool readVaultKeys(Scan& s, Vault& v) {
  if (s.takeWord("null")) return true;
  return readRecord(s, v.Keys.emplace(), kKeyFields);
}

// Ids as the writer spells them; "07" or "+7" would name the same key as
// "7" and are left to the general reader's rule.
bool readOTKs(Scan& s, Vault& v) {
  return readMap(s, [&](std::string key) {
    std::int64_t id = 0;
    auto [at, ec] = std::from_chars(key.data(), key.data() + key.size(), id);
    if (ec != std::errc() || at != key.data() + key.size() || itoa(id) != key) return false;
    auto [it, added] = v.OTKs.try_emplace(id);
    return added && s.bytes(it->second);
  });
}

bool readSessions(Scan& s, Vault& v) {
  return readMap(s, [&](std::string key) {
    auto [it, added] = v.Sessions.try_emplace(std::move(key));
    return added && readRecord(s, it->second, kSessionFields);
  });
}

bool readByPeer(Scan& s, Vault& v) {
  return readMap(s, [&](std::string key) {
    auto [it, added] = v.ByPeer.try_emplace(std::move(key));
    return added && s.text(it->second);
  });
}

bool readChats(Scan& s, Vault& v) {
  return readMap(s, [&](std::string key) {
    auto [it, added] = v.Chats.try_emplace(std::move(key));
    return added && readRecord(s, it->second, kChatFields);
  });
}

const std::array kHeldFields = {
    plain<HeldEnvelope, &HeldEnvelope::ID>("id"),
    plain<HeldEnvelope, &HeldEnvelope::Conv>("conv"),
    plain<HeldEnvelope, &HeldEnvelope::Seq>("seq"),
    plain<HeldEnvelope, &HeldEnvelope::Sender>("sender"),
    plain<HeldEnvelope, &HeldEnvelope::SenderDevice>("sender_device"),
    plain<HeldEnvelope, &HeldEnvelope::Kind>("kind"),
    plain<HeldEnvelope, &HeldEnvelope::Content>("content"),
    plain<HeldEnvelope, &HeldEnvelope::CreatedAt>("created_at"),
    plain<HeldEnvelope, &HeldEnvelope::ExpiresAt>("expires_at"),
    plain<HeldEnvelope, &HeldEnvelope::HeldAt>("held_at"),
};

bool readHeld(Scan& s, Vault& v) {
  return readList(s, [&] { return readRecord(s, v.Held.emplace_back(), kHeldFields); });
}

bool readOwnDevices(Scan& s, Vault& v) {
  return readList(s, [&] { return s.integer(v.OwnDevices.emplace_back()); });
}

const std::array kVaultFields = {
    plain<Vault, &Vault::Server>("server"),
    plain<Vault, &Vault::Login>("login"),
    plain<Vault, &Vault::UID>("uid"),
    plain<Vault, &Vault::Token>("token"),
    plain<Vault, &Vault::Device>("device_id"),
    Field<Vault>{"keys", readVaultKeys},
    Field<Vault>{"otk", readOTKs},
    Field<Vault>{"sessions", readSessions},
    Field<Vault>{"by_peer", readByPeer},
    Field<Vault>{"chats", readChats},
    plain<Vault, &Vault::SyncCursor>("sync_cursor"),
    Field<Vault>{"held", readHeld},
    plain<Vault, &Vault::OwnKeys>("own_keys"),
    Field<Vault>{"own_devices", readOwnDevices},
    plain<Vault, &Vault::OwnDeviceAt>("own_device_at"),
};

// The outer record, with the version read and dropped as the general reader
// does. The quick reader leaves the data as text, to be decoded over the
// file's own buffer.
struct FileRecord {
  std::int64_t version = 0;
  Bytes nonce;
  VaultFile file;
  std::optional<std::string_view> dataText;
};

bool readNonce(Scan& s, FileRecord& r) { return s.takeWord("null") || s.bytes(r.nonce); }

const std::array kFileFields = {
    plain<FileRecord, &FileRecord::version>("v"),
    Field<FileRecord>{"salt", [](Scan& s, FileRecord& r) { return s.bytes(r.file.salt); }},
    Field<FileRecord>{"iter", [](Scan& s, FileRecord& r) { return s.integer(r.file.iter); }},
    Field<FileRecord>{"nonce", readNonce},
    Field<FileRecord>{"data", [](Scan& s, FileRecord& r) { return s.base64Text(r.dataText.emplace()); }},
};

// The whole text as one record and nothing after it; nullopt when the fast
// reader gives up.
template <class T, std::size_t N>
std::optional<T> readFast(std::string_view text, const std::array<Field<T>, N>& fields) {
  Scan s(text);
  T out;
  if (!readRecord(s, out, fields) || !s.atEnd()) return std::nullopt;
  return out;
}

// ---------------------------------------------------------------------------
// The general reader: any JSON text, through a tree. Members may be missing
// or null (they read as empty or zero); a member of another JSON type marks
// the whole text as corrupted.

using Json = nlohmann::json;
using Reader = members::Reader<Json>;

Error typeError(const members::Mismatch&) { return corrupted().error(); }

// Bytes as base64 text, by default the vault's own standard padded form.
using Decoder = Result<Bytes> (*)(std::string_view);

void bytesValue(Reader& r, const Json& j, const std::string& name, Bytes& out, Decoder decode = fromStdB64) {
  std::string text;
  r.textValue(j, name, text);
  if (!j.is_string()) return;
  auto decoded = decode(text);
  if (decoded) out = std::move(*decoded);
  else r.refuse(members::Mismatch{name, members::Want::Text, "string", false});
}

void readBytes(Reader& r, const Json& obj, const std::string& name, Bytes& out, Decoder decode = fromStdB64) {
  auto it = obj.find(name);
  if (it != obj.end()) bytesValue(r, *it, name, out, decode);
}

// A session's key: the protocol's base64, in either alphabet.
void readKey(Reader& r, const Json& obj, const std::string& name, Bytes& out) {
  readBytes(r, obj, name, out, fromB64);
}

SessionState readSession(Reader& r, const Json& j) {
  SessionState s;
  if (!r.isRecord(j, "sessions")) return s;
  r.text(j, "session_id", s.SessionID);
  r.text(j, "peer_uid", s.PeerUID);
  r.integer(j, "peer_device", s.PeerDevice);
  readKey(r, j, "peer_identity_key", s.PeerIdentityKey);
  readKey(r, j, "local_identity_priv", s.LocalIdentityPriv);
  readKey(r, j, "dh_self_priv", s.DhSelfPriv);
  readKey(r, j, "dh_self_pub", s.DhSelfPub);
  readKey(r, j, "dh_peer_pub", s.DhPeerPub);
  readKey(r, j, "root_key", s.RootKey);
  readKey(r, j, "send_chain", s.SendChain);
  readKey(r, j, "recv_chain", s.RecvChain);
  r.integer(j, "send_count", s.SendCount);
  r.integer(j, "recv_count", s.RecvCount);
  r.integer(j, "prev_send_count", s.PrevSendCount);
  if (const Json* list = r.list(j, "skipped")) {
    for (const Json& entry : *list) {
      SkippedKey& k = s.Skipped.emplace_back();
      if (!r.isRecord(entry, "skipped")) continue;
      readKey(r, entry, "dh_pub", k.DhPub);
      r.integer(entry, "n", k.N);
      readKey(r, entry, "key", k.Key);
    }
  }
  r.integer(j, "created_at", s.CreatedAt);
  r.boolean(j, "is_initiator", s.IsInitiator);
  readKey(r, j, "pending_ephemeral", s.PendingEphemeral);
  r.integer(j, "pending_otk_id", s.PendingOTKID);
  return s;
}

DeviceKeys readKeys(Reader& r, const Json& j) {
  DeviceKeys k;
  readBytes(r, j, "IdentityPriv", k.IdentityPriv);
  readBytes(r, j, "IdentityPub", k.IdentityPub);
  readBytes(r, j, "SigningPriv", k.SigningPriv);
  readBytes(r, j, "SigningPub", k.SigningPub);
  r.integer(j, "RegistrationID", k.RegistrationID);
  readBytes(r, j, "SignedPreKeyPriv", k.SignedPreKeyPriv);
  readBytes(r, j, "SignedPreKeyPub", k.SignedPreKeyPub);
  r.integer(j, "SignedPreKeyID", k.SignedPreKeyID);
  readBytes(r, j, "SignedPreKeySig", k.SignedPreKeySig);
  return k;
}

Message readMessage(Reader& r, const Json& j) {
  Message m;
  if (!r.isRecord(j, "messages")) return m;
  r.integer(j, "seq", m.Seq);
  r.boolean(j, "mine", m.Mine);
  r.text(j, "kind", m.Kind);
  r.text(j, "body", m.Body);
  r.text(j, "attach_id", m.AttachID);
  readBytes(r, j, "attach_key", m.AttachKey);
  readBytes(r, j, "attach_iv", m.AttachIV);
  r.text(j, "name", m.Name);
  r.text(j, "mime", m.Mime);
  r.integer(j, "size", m.Size);
  r.integer(j, "created_at", m.CreatedAt);
  r.integer(j, "expires_at", m.ExpiresAt);
  r.boolean(j, "deleted", m.Deleted);
  r.text(j, "sender", m.Sender);
  r.text(j, "cid", m.ClientID);
  r.boolean(j, "unconfirmed", m.Unconfirmed);
  r.boolean(j, "edited", m.Edited);
  r.integer(j, "reply_to", m.ReplyTo);
  return m;
}

Chat readChat(Reader& r, const Json& j) {
  Chat c;
  if (!r.isRecord(j, "chats")) return c;
  r.text(j, "conv", c.Conv);
  r.text(j, "peer_uid", c.PeerUID);
  r.text(j, "peer_login", c.PeerLogin);
  if (const Json* list = r.list(j, "messages")) {
    c.Messages.reserve(list->size());
    for (const Json& m : *list) c.Messages.push_back(readMessage(r, m));
  }
  r.integer(j, "unread", c.Unread);
  r.integer(j, "ttl_sec", c.TTLSec);
  r.integer(j, "updated_at", c.UpdatedAt);
  r.integer(j, "key_changed_at", c.KeyChangedAt);
  r.boolean(j, "verified", c.Verified);
  r.text(j, "peer_keys", c.PeerKeys);
  r.boolean(j, "key_changed", c.KeyChanged);
  r.boolean(j, "send_paused", c.SendPaused);
  return c;
}

HeldEnvelope readHeldEnvelope(Reader& r, const Json& j) {
  HeldEnvelope h;
  if (!r.isRecord(j, "held")) return h;
  r.integer(j, "id", h.ID);
  r.text(j, "conv", h.Conv);
  r.integer(j, "seq", h.Seq);
  r.text(j, "sender", h.Sender);
  r.integer(j, "sender_device", h.SenderDevice);
  r.text(j, "kind", h.Kind);
  r.text(j, "content", h.Content);
  r.integer(j, "created_at", h.CreatedAt);
  r.integer(j, "expires_at", h.ExpiresAt);
  r.integer(j, "held_at", h.HeldAt);
  return h;
}

bool parseInt64(std::string_view text, std::int64_t& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

void readMaps(Reader& r, const Json& j, Vault& v) {
  if (const Json* otk = r.record(j, "otk")) {
    for (const auto& [name, value] : otk->items()) {
      std::int64_t id = 0;
      if (!parseInt64(name, id)) r.refuse(members::Mismatch{"otk", members::Want::Integer, "string", false});
      bytesValue(r, value, "otk", v.OTKs[id]);
    }
  }
  if (const Json* sessions = r.record(j, "sessions")) {
    for (const auto& [id, value] : sessions->items()) v.Sessions.emplace(id, readSession(r, value));
  }
  if (const Json* byPeer = r.record(j, "by_peer")) {
    for (const auto& [peer, value] : byPeer->items()) r.textValue(value, "by_peer", v.ByPeer[peer]);
  }
  if (const Json* chats = r.record(j, "chats")) {
    for (const auto& [conv, value] : chats->items()) v.Chats.emplace(conv, readChat(r, value));
  }
}

Result<Vault> readVaultTree(std::string_view text) {
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return corrupted();
  Reader r(typeError);
  Vault v;
  r.text(j, "server", v.Server);
  r.text(j, "login", v.Login);
  r.text(j, "uid", v.UID);
  r.text(j, "token", v.Token);
  r.integer(j, "device_id", v.Device);
  if (const Json* keys = r.record(j, "keys")) v.Keys = readKeys(r, *keys);
  readMaps(r, j, v);
  r.integer(j, "sync_cursor", v.SyncCursor);
  if (const Json* held = r.list(j, "held")) {
    for (const Json& h : *held) v.Held.push_back(readHeldEnvelope(r, h));
  }
  r.text(j, "own_keys", v.OwnKeys);
  if (const Json* devices = r.list(j, "own_devices")) {
    for (const Json& d : *devices) r.integerValue(d, "own_devices", v.OwnDevices.emplace_back());
  }
  r.integer(j, "own_device_at", v.OwnDeviceAt);
  if (!r.ok()) return corrupted();
  return v;
}

Result<VaultFile> readFileTree(std::string_view text) {
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return corrupted();
  Reader r(typeError);
  FileRecord f;
  r.integer(j, "v", f.version);
  readBytes(r, j, "salt", f.file.salt);
  r.integer(j, "iter", f.file.iter);
  readBytes(r, j, "nonce", f.nonce);
  readBytes(r, j, "data", f.file.data);
  if (!r.ok()) return corrupted();
  return std::move(f.file);
}

}  // namespace

void appendVaultJSON(Bytes& bytes, const Vault& v) {
  Out out(bytes);
  out += "{\"server\":";
  appendQuoted(out, v.Server);
  out += ",\"login\":";
  appendQuoted(out, v.Login);
  out += ",\"uid\":";
  appendQuoted(out, v.UID);
  out += ",\"token\":";
  appendQuoted(out, v.Token);
  out += ",\"device_id\":";
  appendInt(out, v.Device);
  out += ",\"keys\":";
  if (v.Keys) appendKeys(out, *v.Keys);
  else out += "null";
  out += ",\"otk\":";
  appendMap(out, v.OTKs, itoa, [&](const Bytes& b) { appendBytes(out, b); });
  out += ",\"sessions\":";
  appendMap(out, v.Sessions, std::identity(), [&](const SessionState& s) { appendSession(out, s); });
  out += ",\"by_peer\":";
  appendMap(out, v.ByPeer, std::identity(), [&](const std::string& id) { appendQuoted(out, id); });
  out += ",\"chats\":";
  appendMap(out, v.Chats, std::identity(), [&](const Chat& c) { appendChat(out, c); });
  if (v.SyncCursor != 0) out += ",\"sync_cursor\":", appendInt(out, v.SyncCursor);
  if (!v.Held.empty()) {
    out += ",\"held\":[";
    for (std::size_t i = 0; i < v.Held.size(); ++i) {
      if (i) out += ',';
      appendHeld(out, v.Held[i]);
    }
    out += ']';
  }
  if (!v.OwnKeys.empty()) out += ",\"own_keys\":", appendQuoted(out, v.OwnKeys);
  if (!v.OwnDevices.empty()) {
    out += ",\"own_devices\":[";
    for (std::size_t i = 0; i < v.OwnDevices.size(); ++i) {
      if (i) out += ',';
      appendInt(out, v.OwnDevices[i]);
    }
    out += ']';
  }
  if (v.OwnDeviceAt != 0) out += ",\"own_device_at\":", appendInt(out, v.OwnDeviceAt);
  out += '}';
}

std::string vaultToJSON(const Vault& v) {
  Bytes bytes;
  appendVaultJSON(bytes, v);
  return textOf(bytes);
}

Result<Vault> vaultFromJSON(std::string_view text) {
  if (auto fast = readFast(text, kVaultFields)) return std::move(*fast);
  return readVaultTree(text);
}

std::vector<Message> readMessageText(const MessageText& text) {
  std::vector<Message> out;
  out.reserve(text.starts.size());
  const std::string unpacked = text.packed ? unpackedMessageText(text.text) : std::string();
  Scan s(text.packed ? std::string_view(unpacked) : std::string_view(text.text));
  const bool read = readList(s, [&] { return readRecord(s, out.emplace_back(), kMessageFields); });
  if (!read || !s.atEnd() || out.size() != text.starts.size()) throw Failure(kCorrupted);
  return out;
}

Message readMessageAt(const MessageText& text, std::size_t i) {
  std::string_view from = std::string_view(text.text).substr(text.starts.at(i));
  std::string unpacked;
  if (text.packed) {
    // Up to the next message's start; the last one runs to the list's end.
    if (i + 1 < text.starts.size()) from = from.substr(0, text.starts[i + 1] - text.starts[i]);
    unpacked = unpackedMessageText(from);
    from = unpacked;
  }
  Scan s(from);
  Message m;
  if (!readRecord(s, m, kMessageFields)) throw Failure(kCorrupted);
  return m;
}

void appendVaultFile(Bytes& bytes, const Bytes& salt, std::int64_t iter, const Bytes& sealed) {
  bytes.reserve(bytes.size() + (sealed.size() + 2) / 3 * 4 + 128);
  Out out(bytes);
  out += "{\"v\":1,\"salt\":";
  appendBytes(out, salt);
  out += ",\"iter\":";
  appendInt(out, iter);
  out += ",\"nonce\":null,\"data\":";
  appendBytes(out, sealed);
  out += '}';
}

namespace {

// The quick reading of the outer record, the data decoded over the text's
// own buffer; nullopt when the general reader must read it.
std::optional<Result<VaultFile>> readFileQuickly(Bytes& text) {
  const auto* start = reinterpret_cast<const char*>(text.data());
  std::optional<FileRecord> record = readFast(std::string_view(start, text.size()), kFileFields);
  if (!record) return std::nullopt;
  if (record->dataText) {
    // Everything but the data was read, so the general reader would refuse
    // the text for its data alone: bad base64 is the same error here.
    const auto offset = static_cast<std::size_t>(record->dataText->data() - start);
    if (!decodeStdB64InPlace(text, offset, record->dataText->size())) return corrupted();
    record->file.data = std::move(text);
  }
  return std::move(record->file);
}

}  // namespace

Result<VaultFile> readVaultFile(Bytes text) {
  std::optional<Result<VaultFile>> quick = readFileQuickly(text);
  Result<VaultFile> file =
      quick ? std::move(*quick) : readFileTree(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
  if (!file) return file;
  // A count outside what this program ever writes is damage, not a setting:
  // a huge one would stall opening for hours before the password is tried.
  constexpr std::int64_t kMinIter = 1000, kMaxIter = 10000000;
  if (file->iter < kMinIter || file->iter > kMaxIter) return corrupted();
  return file;
}

}  // namespace zivra
