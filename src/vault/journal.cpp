#include "vault/journal.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <tuple>

#include "crypto/crypto_prims.h"
#include "vault/vault_json.h"

namespace zivra {

namespace {

constexpr char kMagic[4] = {'Z', 'V', 'J', '1'};
constexpr std::size_t kFrameHead = 12;
// What the journal of a vault may not hold, whatever its frames claim: a
// record is a change, never a vault's worth of gigabytes.
constexpr std::uint32_t kMaxRecord = 1u << 30;

std::unexpected<Error> damaged() { return fail(ErrorKind::Damaged, "журнал хранилища повреждён"); }

// Everything of a chat but its messages, as references of c's own constness.
template <class C>
auto chatMeta(C& c) {
  return std::tie(c.Conv, c.PeerUID, c.PeerLogin, c.Unread, c.TTLSec, c.UpdatedAt, c.KeyChangedAt, c.Verified,
                  c.PeerKeys, c.KeyChanged, c.SendPaused);
}

Chat metaOnly(const Chat& c) {
  Chat out;
  chatMeta(out) = chatMeta(c);
  return out;
}

// The members every record repeats whole.
void copySmall(Vault& to, const Vault& from) {
  to.Server = from.Server;
  to.Login = from.Login;
  to.UID = from.UID;
  to.Token = from.Token;
  to.Device = from.Device;
  to.Keys = from.Keys;
  to.SyncCursor = from.SyncCursor;
  to.Held = from.Held;
  to.OwnKeys = from.OwnKeys;
  to.OwnDevices = from.OwnDevices;
  to.OwnDeviceAt = from.OwnDeviceAt;
}

void moveSmall(Vault& to, Vault& from) {
  to.Server = std::move(from.Server);
  to.Login = std::move(from.Login);
  to.UID = std::move(from.UID);
  to.Token = std::move(from.Token);
  to.Device = from.Device;
  to.Keys = std::move(from.Keys);
  to.SyncCursor = from.SyncCursor;
  to.Held = std::move(from.Held);
  to.OwnKeys = std::move(from.OwnKeys);
  to.OwnDevices = std::move(from.OwnDevices);
  to.OwnDeviceAt = from.OwnDeviceAt;
}

// New or differing entries of `after` into `into`, the keys `before` has and
// `after` lacks into `dropped`.
template <class K, class V>
void diffMap(const std::map<K, V>& before, const std::map<K, V>& after, std::map<K, V>& into,
             std::vector<K>& dropped) {
  auto b = before.begin();
  for (const auto& [k, v] : after) {
    while (b != before.end() && b->first < k) dropped.push_back((b++)->first);
    if (b != before.end() && b->first == k) {
      if (!(b->second == v)) into.emplace(k, v);
      ++b;
    } else {
      into.emplace(k, v);
    }
  }
  for (; b != before.end(); ++b) dropped.push_back(b->first);
}

void putU32(Bytes& out, std::uint32_t n) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
}
void putU64(Bytes& out, std::uint64_t n) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
}
void putText(Bytes& out, const std::string& s) {
  putU32(out, static_cast<std::uint32_t>(s.size()));
  out.insert(out.end(), s.begin(), s.end());
}

std::uint32_t getU32(const std::uint8_t* p) {
  std::uint32_t n = 0;
  for (int i = 0; i < 4; ++i) n |= static_cast<std::uint32_t>(p[i]) << (8 * i);
  return n;
}

struct Reader {
  const Bytes& in;
  std::size_t at = 0;
  bool ok = true;
  bool has(std::size_t n) {
    if (in.size() - at < n) ok = false;
    return ok;
  }
  std::uint32_t u32() {
    if (!has(4)) return 0;
    at += 4;
    return getU32(in.data() + at - 4);
  }
  std::uint64_t u64() {
    std::uint64_t lo = u32();
    return lo | static_cast<std::uint64_t>(u32()) << 32;
  }
  std::string text() {
    std::uint32_t n = u32();
    if (!has(n)) return {};
    std::string s(reinterpret_cast<const char*>(in.data() + at), n);
    at += n;
    return s;
  }
};

std::uint32_t crc32(const std::uint8_t* p, std::size_t n) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xffffffffu;
  for (std::size_t i = 0; i < n; ++i) c = table[(c ^ p[i]) & 0xff] ^ (c >> 8);
  return c ^ 0xffffffffu;
}

}  // namespace

std::optional<JournalRecord> diffVault(const Vault& before, const Vault& after) {
  JournalRecord rec;
  copySmall(rec.changed, after);
  Vault smallBefore;
  copySmall(smallBefore, before);
  bool any = !(smallBefore == rec.changed);

  diffMap(before.Sessions, after.Sessions, rec.changed.Sessions, rec.droppedSessions);
  diffMap(before.ByPeer, after.ByPeer, rec.changed.ByPeer, rec.droppedPeers);
  diffMap(before.OTKs, after.OTKs, rec.changed.OTKs, rec.droppedOTKs);

  auto b = before.Chats.begin();
  for (const auto& [conv, chat] : after.Chats) {
    while (b != before.Chats.end() && b->first < conv) rec.droppedChats.push_back((b++)->first);
    if (b == before.Chats.end() || b->first != conv) {
      rec.changed.Chats.emplace(conv, chat);
      continue;
    }
    const auto& old = b->second.Messages;
    const auto& now = chat.Messages;
    const std::size_t common = std::min(old.size(), now.size());
    std::size_t same = 0;
    while (same < common && old[same] == now[same]) ++same;
    if (same < old.size() || same < now.size() || chatMeta(b->second) != chatMeta(chat)) {
      Chat part = metaOnly(chat);
      part.Messages.assign(now.begin() + static_cast<std::ptrdiff_t>(same), now.end());
      rec.changed.Chats.emplace(conv, std::move(part));
      rec.keptMessages.emplace_back(conv, same);
    }
    ++b;
  }
  for (; b != before.Chats.end(); ++b) rec.droppedChats.push_back(b->first);

  any = any || !rec.changed.Sessions.empty() || !rec.changed.ByPeer.empty() || !rec.changed.OTKs.empty() ||
        !rec.changed.Chats.empty() || !rec.droppedSessions.empty() || !rec.droppedPeers.empty() ||
        !rec.droppedOTKs.empty() || !rec.droppedChats.empty();
  if (!any) return std::nullopt;
  return rec;
}

void applyRecord(Vault& v, JournalRecord& rec) {
  moveSmall(v, rec.changed);
  for (const auto& id : rec.droppedSessions) v.Sessions.erase(id);
  for (const auto& key : rec.droppedPeers) v.ByPeer.erase(key);
  for (auto id : rec.droppedOTKs) v.OTKs.erase(id);
  for (const auto& conv : rec.droppedChats) v.Chats.erase(conv);
  for (auto& [id, s] : rec.changed.Sessions) v.Sessions.insert_or_assign(id, std::move(s));
  for (auto& [key, id] : rec.changed.ByPeer) v.ByPeer.insert_or_assign(key, std::move(id));
  for (auto& [id, k] : rec.changed.OTKs) v.OTKs.insert_or_assign(id, std::move(k));
  std::map<std::string, std::uint64_t> kept(rec.keptMessages.begin(), rec.keptMessages.end());
  for (auto& [conv, part] : rec.changed.Chats) {
    auto k = kept.find(conv);
    auto at = v.Chats.find(conv);
    if (k == kept.end() || at == v.Chats.end()) {
      v.Chats.insert_or_assign(conv, std::move(part));
      continue;
    }
    Chat& chat = at->second;
    chatMeta(chat) = chatMeta(part);
    chat.Messages.resize(std::min<std::uint64_t>(k->second, chat.Messages.size()));
    chat.Messages.insert(chat.Messages.end(), std::make_move_iterator(part.Messages.begin()),
                         std::make_move_iterator(part.Messages.end()));
  }
}

Bytes encodeRecord(const JournalRecord& rec) {
  Bytes out;
  out.push_back(1);
  putU32(out, static_cast<std::uint32_t>(rec.droppedSessions.size()));
  for (const auto& s : rec.droppedSessions) putText(out, s);
  putU32(out, static_cast<std::uint32_t>(rec.droppedPeers.size()));
  for (const auto& s : rec.droppedPeers) putText(out, s);
  putU32(out, static_cast<std::uint32_t>(rec.droppedChats.size()));
  for (const auto& s : rec.droppedChats) putText(out, s);
  putU32(out, static_cast<std::uint32_t>(rec.droppedOTKs.size()));
  for (auto id : rec.droppedOTKs) putU64(out, static_cast<std::uint64_t>(id));
  putU32(out, static_cast<std::uint32_t>(rec.keptMessages.size()));
  for (const auto& [conv, n] : rec.keptMessages) {
    putText(out, conv);
    putU64(out, n);
  }
  appendVaultJSON(out, rec.changed);
  return out;
}

Result<JournalRecord> decodeRecord(const Bytes& plain) {
  Reader r{plain};
  if (!r.has(1) || plain[0] != 1) return damaged();
  r.at = 1;
  JournalRecord rec;
  auto texts = [&](std::vector<std::string>& into) {
    std::uint32_t n = r.u32();
    for (std::uint32_t i = 0; r.ok && i < n; ++i) into.push_back(r.text());
  };
  texts(rec.droppedSessions);
  texts(rec.droppedPeers);
  texts(rec.droppedChats);
  std::uint32_t otks = r.u32();
  for (std::uint32_t i = 0; r.ok && i < otks; ++i) rec.droppedOTKs.push_back(static_cast<std::int64_t>(r.u64()));
  std::uint32_t kept = r.u32();
  for (std::uint32_t i = 0; r.ok && i < kept; ++i) {
    std::string conv = r.text();
    std::uint64_t n = r.u64();
    rec.keptMessages.emplace_back(std::move(conv), n);
  }
  if (!r.ok) return damaged();
  auto vault = vaultFromJSON(std::string_view(reinterpret_cast<const char*>(plain.data() + r.at), plain.size() - r.at));
  if (!vault) return damaged();
  rec.changed = std::move(*vault);
  return rec;
}

Bytes journalTagOf(const Bytes& sealed) {
  if (sealed.size() < kJournalTagSize) return sealed;
  return Bytes(sealed.end() - kJournalTagSize, sealed.end());
}

Bytes journalHeader(const Bytes& tag) {
  Bytes out;
  out.reserve(kJournalHeaderSize);
  for (char c : kMagic) out.push_back(static_cast<std::uint8_t>(c));
  out.insert(out.end(), tag.begin(), tag.end());
  return out;
}

Status appendJournalFrame(Bytes& out, const Bytes& key, const JournalRecord& rec) {
  auto sealed = aesSeal(key, encodeRecord(rec), {});
  if (!sealed) return std::unexpected(sealed.error());
  const auto n = static_cast<std::uint32_t>(sealed->size());
  putU32(out, n);
  putU32(out, n ^ 0xffffffffu);
  putU32(out, crc32(sealed->data(), sealed->size()));
  out.insert(out.end(), sealed->begin(), sealed->end());
  return {};
}

Result<JournalRead> readJournal(const Bytes& text, const Bytes& tag, const Bytes& key) {
  JournalRead out;
  if (text.size() < kJournalHeaderSize || tag.size() != kJournalTagSize ||
      std::memcmp(text.data(), kMagic, sizeof kMagic) != 0 ||
      !std::equal(tag.begin(), tag.end(), text.begin() + sizeof kMagic)) {
    out.stale = true;
    return out;
  }
  std::size_t at = kJournalHeaderSize;
  while (at < text.size()) {
    const std::size_t left = text.size() - at;
    // A crash can leave the end of a file grown but never written: zeros
    // there are the torn end of an append, not damage.
    if (left < kFrameHead || std::all_of(text.begin() + static_cast<std::ptrdiff_t>(at), text.end(),
                                         [](std::uint8_t b) { return b == 0; })) {
      out.torn = true;
      break;
    }
    const std::uint32_t n = getU32(text.data() + at);
    if ((n ^ 0xffffffffu) != getU32(text.data() + at + 4) || n > kMaxRecord) return damaged();
    if (n > left - kFrameHead) {
      out.torn = true;
      break;
    }
    const std::uint8_t* body = text.data() + at + kFrameHead;
    const bool last = at + kFrameHead + n == text.size();
    if (crc32(body, n) != getU32(text.data() + at + 8)) {
      if (last) {
        out.torn = true;
        break;
      }
      return damaged();
    }
    auto plain = aesOpen(key, Bytes(body, body + n), {});
    if (!plain) return damaged();
    auto rec = decodeRecord(*plain);
    if (!rec) return std::unexpected(rec.error());
    out.records.push_back(std::move(*rec));
    at += kFrameHead + n;
  }
  out.validBytes = at;
  return out;
}

}  // namespace zivra
