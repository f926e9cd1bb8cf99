/*
 * Keeps a vault's changes as an append-only journal. recordChange compares a vault against a
 * DiskState, a picture of what the disk holds in which messages are kept only as hashes or as
 * untouched text, and yields a JournalRecord of just what differs. noteRecorded brings that
 * DiskState up to the same vault, and applyRecord replays a record onto a loaded Vault.
 * encodeRecord and decodeRecord turn a record into counted lists followed by vault JSON;
 * appendJournalFrame seals and frames each one, and readJournal walks the frames after the
 * magic-and-tag header, telling a torn end from damage.
 */
#include "vault/journal.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>
#include <tuple>

#include "crypto/crypto_prims.h"
#include "vault/vault_json.h"

namespace zivra {

namespace {

// The header is these four bytes and then the tag; readJournal treats other bytes here, or another
// tag, as a stale journal rather than a damaged one.
constexpr char kMagic[4] = {'Z', 'V', 'J', '1'};
// A frame's head is three little-endian u32s: the sealed length n, n xor 0xffffffff, and the
// CRC-32 of the sealed bytes.
constexpr std::size_t kFrameHead = 12;
// What the journal of a vault may not hold, whatever its frames claim: a
// record is a change, never a vault's worth of gigabytes.
constexpr std::uint32_t kMaxRecord = 1u << 30;

// Every malformed header, frame or record below ends in this one error, with no detail of where it
// was found.
std::unexpected<Error> damaged() { return fail(ErrorKind::Damaged, "журнал хранилища повреждён"); }

// Everything of a chat but its messages, as references of c's own constness.
template <class C>
auto chatMeta(C& c) {
  // std::tie yields a tuple of references, so chatMeta(a) = chatMeta(b) copies these eleven
  // members and == compares them, never touching Messages.
  return std::tie(c.Conv, c.PeerUID, c.PeerLogin, c.Unread, c.TTLSec, c.UpdatedAt, c.KeyChangedAt, c.Verified,
                  c.PeerKeys, c.KeyChanged, c.SendPaused);
}

// The DiskState keeps this copy, with Messages left empty, as a chat's own members.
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

// Same members as copySmall, but taken out of from, which applyRecord no longer needs; Device,
// SyncCursor and OwnDeviceAt are assigned without std::move.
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
  // Walks both sorted maps at once. With before {a:1,b:2,c:3} and after {b:5,d:4}: a is dropped,
  // b:5 goes into into, c is dropped, and d:4 goes into into.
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

// Numbers go out lowest byte first, and getU32 reads them back in that order; putText puts the
// text's u32 length before its bytes.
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

// Once ok turns false it stays false: u32 then gives 0 and text gives an empty string, so a
// decoder can read on and test ok once. in.size() - at cannot underflow because at never passes
// in.size().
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
    // The low word is read in its own statement because the order of the two operands of | is
    // unspecified; this keeps putU64's order.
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

// CRC-32 as zlib computes it: reflected polynomial 0xedb88320 with all-ones initial and final xor.
// The table is built once, on the first call.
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

namespace {

// SipHash-2-4 over the bytes fed to it, with a length prefix before each
// member so that no two messages feed the same bytes.
class SipHasher {
 public:
  // SipHash's standard initialisation constants, xored into the two halves of the key.
  SipHasher(std::uint64_t k0, std::uint64_t k1)
      : v0_(k0 ^ 0x736f6d6570736575ull), v1_(k1 ^ 0x646f72616e646f6dull), v2_(k0 ^ 0x6c7967656e657261ull),
        v3_(k1 ^ 0x7465646279746573ull) {}

  // Gathers input into 8-byte words and compresses each full one. total_ counts every byte fed,
  // for finish.
  void bytes(const void* data, std::size_t n) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    total_ += n;
    while (n > 0) {
      const std::size_t take = std::min<std::size_t>(n, 8 - fill_);
      std::memcpy(buf_ + fill_, p, take);
      fill_ += take, p += take, n -= take;
      if (fill_ == 8) {
        std::uint64_t m;
        std::memcpy(&m, buf_, 8);  // the hash is kept in memory only: host order will do
        block(m);
        fill_ = 0;
      }
    }
  }
  void number(std::uint64_t n) { bytes(&n, sizeof n); }
  // Because a length comes first, ("ab","c") and ("a","bc") feed different bytes: the 8-byte
  // length 2 then "ab", against length 1 then "a".
  void text(std::string_view t) {
    number(t.size());
    bytes(t.data(), t.size());
  }
  void data(const Bytes& b) {
    number(b.size());
    bytes(b.data(), b.size());
  }

  // The last word holds the total length modulo 256 in its top byte, with any leftover bytes below
  // it. xoring 0xff into v2 and running four rounds completes the 2-4 scheme.
  std::uint64_t finish() {
    std::uint64_t m = static_cast<std::uint64_t>(total_ & 0xff) << 56;
    for (std::size_t i = 0; i < fill_; ++i) m |= static_cast<std::uint64_t>(buf_[i]) << (8 * i);
    block(m);
    v2_ ^= 0xff;
    for (int i = 0; i < 4; ++i) round();
    return v0_ ^ v1_ ^ v2_ ^ v3_;
  }

 private:
  static std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }
  void round() {
    v0_ += v1_, v1_ = rotl(v1_, 13), v1_ ^= v0_, v0_ = rotl(v0_, 32);
    v2_ += v3_, v3_ = rotl(v3_, 16), v3_ ^= v2_;
    v0_ += v3_, v3_ = rotl(v3_, 21), v3_ ^= v0_;
    v2_ += v1_, v1_ = rotl(v1_, 17), v1_ ^= v2_, v2_ = rotl(v2_, 32);
  }
  // Two compression rounds per word.
  void block(std::uint64_t m) {
    v3_ ^= m;
    round();
    round();
    v0_ ^= m;
  }

  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint8_t buf_[8] = {};
  std::size_t fill_ = 0;
  std::uint64_t total_ = 0;
};

// Sixteen random bytes are drawn on first use and kept for the process. A hash therefore matches
// only hashes from the same run, and encodeRecord never writes one out.
const std::array<std::uint64_t, 2>& hashKey() {
  static const std::array<std::uint64_t, 2> key = [] {
    const Bytes r = random(16);
    std::array<std::uint64_t, 2> k{};
    std::memcpy(k.data(), r.data(), 16);
    return k;
  }();
  return key;
}

// A chat whose messages are still held as text keeps that text and its count, so nothing is hashed
// now. Otherwise each message is hashed in order.
DiskState::ChatState chatStateOf(const Chat& c) {
  DiskState::ChatState out{metaOnly(c), {}, 0, {}};
  if (const auto& text = c.Messages.text()) {
    out.text = text;
    out.textCount = c.Messages.size();
    return out;
  }
  out.hashes.reserve(c.Messages.size());
  for (const Message& m : c.Messages) out.hashes.push_back(messageHash(m));
  return out;
}

// How many messages from the start of `now` are those the disk holds,
// looking from `from` on (the ones before it are taken as the same).
std::size_t samePrefix(const DiskState::ChatState& disk, const ChatMessages& now, std::size_t from) {
  // For example, with 10 messages on disk, 12 now and from 7, common is 10 and hashes are compared
  // from index 7. With from at 10 or more, 10 comes back with nothing hashed.
  const std::size_t common = std::min(disk.count(), now.size());
  std::size_t same = std::min(from, common);
  if (same == common) return same;
  // Hashes are indexed from message 0, so any text must become hashes before the comparison.
  disk.hashText();
  const std::vector<Message>& list = now.items();
  while (same < common && messageHash(list[same]) == disk.hashes[same]) ++same;
  return same;
}

// Adds to rec what became of one chat; `from` is where its messages may
// first differ.
void recordChat(JournalRecord& rec, const std::string& conv, const DiskState::ChatState* disk, const Chat* now,
                std::size_t from) {
  // A chat gone from the vault is dropped only if the disk has it; a chat new to the disk goes
  // into the record whole.
  if (!now) {
    if (disk) rec.droppedChats.push_back(conv);
    return;
  }
  if (!disk) {
    rec.changed.Chats.emplace(conv, *now);
    return;
  }
  const std::size_t same = samePrefix(*disk, now->Messages, from);
  // Same messages on both sides and the same members: this chat adds nothing to the record.
  if (same == disk->count() && same == now->Messages.size() && chatMeta(disk->own) == chatMeta(*now)) return;
  Chat part = metaOnly(*now);
  // part holds only the messages past the shared prefix, and keptMessages tells the reader how
  // many old ones to keep first. For example, with 10 on disk, 8 the same and 9 now, 8 are kept
  // and 1 is appended.
  if (same < now->Messages.size()) {
    part.Messages.assign(now->Messages.begin() + static_cast<std::ptrdiff_t>(same), now->Messages.end());
  }
  rec.changed.Chats.emplace(conv, std::move(part));
  rec.keptMessages.emplace_back(conv, same);
}

}  // namespace

// Every member of a message is hashed below: one added to Message and left
// out here would change without the journal seeing it.
static_assert(sizeof(Message) == 336, "hash the new member of Message in messageHash, then update this size");

std::uint64_t messageHash(const Message& m) {
  SipHasher h(hashKey()[0], hashKey()[1]);
  h.number(static_cast<std::uint64_t>(m.Seq));
  h.number((m.Mine ? 1u : 0u) | (m.Deleted ? 2u : 0u) | (m.Unconfirmed ? 4u : 0u) | (m.Edited ? 8u : 0u));
  h.text(m.Kind);
  h.text(m.Body);
  h.text(m.AttachID);
  h.data(m.AttachKey);
  h.data(m.AttachIV);
  h.text(m.Name);
  h.text(m.Mime);
  h.number(static_cast<std::uint64_t>(m.Size));
  h.number(static_cast<std::uint64_t>(m.CreatedAt));
  h.number(static_cast<std::uint64_t>(m.ExpiresAt));
  h.text(m.Sender);
  h.text(m.ClientID);
  h.number(static_cast<std::uint64_t>(m.ReplyTo));
  return h.finish();
}

void DiskState::ChatState::hashText() const {
  if (textCount == 0) return;
  std::vector<std::uint64_t> all;
  all.reserve(textCount + hashes.size());
  for (std::size_t i = 0; i < textCount; ++i) all.push_back(messageHash(readMessageAt(*text, i)));
  all.insert(all.end(), hashes.begin(), hashes.end());
  hashes = std::move(all);
  text.reset();
  textCount = 0;
}

DiskState diskStateOf(const Vault& v) {
  DiskState out;
  copySmall(out.rest, v);
  out.rest.Sessions = v.Sessions;
  out.rest.ByPeer = v.ByPeer;
  out.rest.OTKs = v.OTKs;
  for (const auto& [conv, chat] : v.Chats) out.chats.emplace(conv, chatStateOf(chat));
  return out;
}

// touched may be null. Then every chat on both sides is compared by hashes, except one whose text
// is still the disk's.
std::optional<JournalRecord> recordChange(const DiskState& disk, const Vault& after, const Touched* touched) {
  JournalRecord rec;
  // rec.changed always carries every small member, so each record restores them alone; any notes
  // only whether they differ.
  copySmall(rec.changed, after);
  Vault smallBefore;
  copySmall(smallBefore, disk.rest);
  bool any = !(smallBefore == rec.changed);

  diffMap(disk.rest.Sessions, after.Sessions, rec.changed.Sessions, rec.droppedSessions);
  diffMap(disk.rest.ByPeer, after.ByPeer, rec.changed.ByPeer, rec.droppedPeers);
  diffMap(disk.rest.OTKs, after.OTKs, rec.changed.OTKs, rec.droppedOTKs);

  // One walk over both lists of chats. A chat not named as touched is taken
  // to keep its messages when their number and its own members are the
  // same: a look that costs nothing per message.
  auto d = disk.chats.begin();
  auto a = after.Chats.begin();
  while (d != disk.chats.end() || a != after.Chats.end()) {
    // When both iterators sit on the same conv, both flags are false and the chat is compared.
    const bool onlyDisk = a == after.Chats.end() || (d != disk.chats.end() && d->first < a->first);
    const bool onlyAfter = d == disk.chats.end() || (a != after.Chats.end() && a->first < d->first);
    const std::string& conv = onlyDisk ? d->first : a->first;
    const DiskState::ChatState* was = onlyAfter ? nullptr : &d->second;
    const Chat* now = onlyDisk ? nullptr : &a->second;
    std::size_t from = 0;
    if (was && now && was->text && now->Messages.text() == was->text && was->hashes.empty()) {
      // Never read since the disk's text was: its messages are that text.
      from = was->count();
    } else if (touched && was && now) {
      // A named chat's value is the first message index that may differ, so the messages before it
      // are not hashed.
      auto named = touched->chats().find(conv);
      if (named != touched->chats().end()) {
        from = named->second;
      } else if (was->count() == now->Messages.size() && chatMeta(was->own) == chatMeta(*now)) {
        from = was->count();
      }
    }
    // recordChat is skipped only when from covers both sides, the counts match and the chat's
    // members match.
    if (!(was && now && from >= was->count() && from >= now->Messages.size() &&
          was->count() == now->Messages.size() && chatMeta(was->own) == chatMeta(*now))) {
      recordChat(rec, conv, was, now, from);
    }
    if (!onlyAfter) ++d;
    if (!onlyDisk) ++a;
  }

  any = any || !rec.changed.Sessions.empty() || !rec.changed.ByPeer.empty() || !rec.changed.OTKs.empty() ||
        !rec.changed.Chats.empty() || !rec.droppedSessions.empty() || !rec.droppedPeers.empty() ||
        !rec.droppedOTKs.empty() || !rec.droppedChats.empty();
  // No record at all when nothing differs, so an unchanged save appends no frame.
  if (!any) return std::nullopt;
  return rec;
}

// Takes the same steps as applyRecord but keeps hashes, so the DiskState again matches what the
// disk holds once rec is written. Call it with the after and rec that recordChange used.
void noteRecorded(DiskState& disk, const Vault& after, const JournalRecord& rec) {
  copySmall(disk.rest, after);
  for (const auto& id : rec.droppedSessions) disk.rest.Sessions.erase(id);
  for (const auto& key : rec.droppedPeers) disk.rest.ByPeer.erase(key);
  for (auto id : rec.droppedOTKs) disk.rest.OTKs.erase(id);
  for (const auto& conv : rec.droppedChats) disk.chats.erase(conv);
  for (const auto& [id, s] : rec.changed.Sessions) disk.rest.Sessions.insert_or_assign(id, s);
  for (const auto& [key, id] : rec.changed.ByPeer) disk.rest.ByPeer.insert_or_assign(key, id);
  for (const auto& [id, k] : rec.changed.OTKs) disk.rest.OTKs.insert_or_assign(id, k);
  std::map<std::string, std::uint64_t> kept(rec.keptMessages.begin(), rec.keptMessages.end());
  for (const auto& [conv, part] : rec.changed.Chats) {
    const Chat& now = after.Chats.at(conv);
    auto k = kept.find(conv);
    auto at = disk.chats.find(conv);
    // A chat without a kept count came whole, because it was new to the disk, so its state is
    // built afresh from the vault.
    if (k == kept.end() || at == disk.chats.end()) {
      disk.chats.insert_or_assign(conv, chatStateOf(now));
      continue;
    }
    DiskState::ChatState& chat = at->second;
    chatMeta(chat.own) = chatMeta(now);
    // For example, with textCount 5 and 3 hashes (8 messages) and a kept count of 6, hashes shrink
    // to 1 and then take the hashes of now's messages from index 6. With a kept count of 4,
    // hashText first makes 8 hashes and textCount 0, then 4 are kept.
    const std::size_t keep = std::min<std::uint64_t>(k->second, chat.count());
    if (keep < chat.textCount) chat.hashText();
    chat.hashes.resize(keep - chat.textCount);
    for (std::size_t i = chat.count(); i < now.Messages.size(); ++i) chat.hashes.push_back(messageHash(now.Messages[i]));
  }
}

// rec is taken apart: its members are moved from, so the same record cannot be applied twice.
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
    // A kept count larger than the chat holds keeps all its messages, and part's messages follow
    // them.
    chat.Messages.resize(std::min<std::uint64_t>(k->second, chat.Messages.size()));
    chat.Messages.insert(chat.Messages.end(), std::make_move_iterator(part.Messages.begin()),
                         std::make_move_iterator(part.Messages.end()));
  }
}

// Layout: version byte 1, then the dropped sessions, peers and chats as counted texts, the dropped
// OTK ids as u64, and the (conv, kept count) pairs. The rest of the bytes are the changed vault as
// JSON.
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

// The loops stop at the first short read. Each item reads at least 4 bytes or fails, so a huge
// count cannot run past the bytes left.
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
  // Everything after the lists is the vault JSON, and anything vaultFromJSON rejects counts as
  // damage.
  auto vault = vaultFromJSON(std::string_view(reinterpret_cast<const char*>(plain.data() + r.at), plain.size() - r.at));
  if (!vault) return damaged();
  rec.changed = std::move(*vault);
  return rec;
}

// The last kJournalTagSize bytes of sealed; shorter input comes back whole.
Bytes journalTagOf(const Bytes& sealed) {
  if (sealed.size() < kJournalTagSize) return sealed;
  return Bytes(sealed.end() - kJournalTagSize, sealed.end());
}

// Magic then tag; this is kJournalHeaderSize bytes when the tag has kJournalTagSize bytes.
Bytes journalHeader(const Bytes& tag) {
  Bytes out;
  out.reserve(kJournalHeaderSize);
  for (char c : kMagic) out.push_back(static_cast<std::uint8_t>(c));
  out.insert(out.end(), tag.begin(), tag.end());
  return out;
}

namespace {

// What a record is sealed with besides its bytes: the journal's tag and the
// record's place, big-endian.
Bytes recordPlace(const Bytes& tag, std::uint64_t index) {
  // For example, index 2 gives the tag followed by 00 00 00 00 00 00 00 02.
  Bytes out = tag;
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(index >> shift));
  return out;
}

}  // namespace

// index must be the number of frames already in this journal, because readJournal opens frame i
// with place i. The frame is appended to out. For n = 100 the head is 100, then 0xffffff9b, then
// the CRC.
Status appendJournalFrame(Bytes& out, const Bytes& key, const Bytes& tag, std::uint64_t index,
                          const JournalRecord& rec) {
  auto sealed = aesSeal(key, encodeRecord(rec), recordPlace(tag, index));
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
  // Wrong size, magic or tag means a stale journal: no records, and no error.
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
    // A length whose complement disagrees, or one above kMaxRecord, is damage.
    if ((n ^ 0xffffffffu) != getU32(text.data() + at + 4) || n > kMaxRecord) return damaged();
    // The frame claims more bytes than the file holds, so it is the torn end of an append.
    if (n > left - kFrameHead) {
      out.torn = true;
      break;
    }
    const std::uint8_t* body = text.data() + at + kFrameHead;
    const bool last = at + kFrameHead + n == text.size();
    // A bad CRC on the final frame is a torn write. Anywhere else it is damage, since later frames
    // were written after it.
    if (crc32(body, n) != getU32(text.data() + at + 8)) {
      if (last) {
        out.torn = true;
        break;
      }
      return damaged();
    }
    // records.size() is this frame's position, the same place appendJournalFrame sealed it with.
    auto plain = aesOpen(key, Bytes(body, body + n), recordPlace(tag, out.records.size()));
    if (!plain) return damaged();
    auto rec = decodeRecord(*plain);
    if (!rec) return std::unexpected(rec.error());
    out.records.push_back(std::move(*rec));
    at += kFrameHead + n;
  }
  // validBytes ends at the last whole frame; after a torn end, the bytes from here on belong to no
  // record.
  out.validBytes = at;
  return out;
}

}  // namespace zivra
