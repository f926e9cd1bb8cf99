/*
 * Keeps the account's vault on disk as an outer JSON envelope holding a salt, an iteration count
 * and the AES-sealed inner JSON of the Vault, with the key derived from the password by
 * PBKDF2-SHA256. Saving writes both JSON layers by hand into one growing byte buffer. Opening
 * parses the envelope, derives the key, opens the data and reads the inner text through a
 * members::Reader that collects type mismatches. Any mismatch turns the whole text into a Damaged
 * error. Vault methods keep ByPeer pointing at live sessions and cap sessions per peer device and
 * skipped keys overall. Store guards the vault with mu_: Do applies a change and then either
 * commits at once or sets unsaved_ for a later Flush.
 */
#include "store.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <climits>
#include <limits>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "base64.h"
#include "crypto_prims.h"
#include "json_text.h"
#include "platform.h"

namespace zivra {

namespace {

// Every unreadable envelope or inner text reports this text; kWrongPassword is used only when the
// sealed data fails to open.
constexpr const char* kCorrupted = "файл состояния повреждён";
constexpr const char* kWrongPassword = "неверный пароль";

// All parse failures in this file end here as ErrorKind::Damaged with the same text, so a caller
// cannot tell which member was bad.
std::unexpected<Error> corrupted() { return fail(ErrorKind::Damaged, kCorrupted); }

// ---------------------------------------------------------------------------
// Writing. The inner text is written directly into the bytes that get sealed
// rather than through a JSON tree: a vault with a long history holds hundreds
// of thousands of messages and is rewritten on every change, so building a
// tree first, or copying the text, would dominate the save.

struct Out {
  Bytes bytes;
  // Appends the characters raw, with no escaping; text from callers goes through appendQuoted or
  // appendBytes instead.
  Out& operator+=(std::string_view s) {
    bytes.insert(bytes.end(), s.begin(), s.end());
    return *this;
  }
  Out& operator+=(char c) {
    bytes.push_back(static_cast<std::uint8_t>(c));
    return *this;
  }
};

// A JSON string, written the one way the program writes JSON text by hand.
void appendQuoted(Out& out, std::string_view s) { appendJSONString(out.bytes, s); }

// Twenty characters cover any int64, sign included, so to_chars cannot run out of room in 24. The
// view points into the caller's buf and is valid only while buf is.
std::string_view decimal(std::int64_t n, char (&buf)[24]) {
  auto end = std::to_chars(buf, buf + sizeof buf, n).ptr;
  return std::string_view(buf, end - buf);
}

void appendInt(Out& out, std::int64_t n) {
  char buf[24];
  out += decimal(n, buf);
}

// Standard padded base64, encoded in place: the sealed vault is the largest
// value the program ever encodes.
void appendBytes(Out& out, const Bytes& b) {
  // An empty Bytes is written as "", which reads back as an empty value.
  out += '"';
  appendStdB64(out.bytes, b);
  out += '"';
}

void appendKeys(Out& out, const DeviceKeys& k) {
  // The member names here are the ones readKeys looks for; a new field needs both sides.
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

void appendMessage(Out& out, const Message& m) {
  // Optional members are left out when empty or zero, and the reader fills missing members with
  // empty or zero. For example, Size 0 writes no "size" and reads back as 0, so the round trip
  // keeps the value.
  out += "{\"seq\":";
  appendInt(out, m.Seq);
  out += m.Mine ? ",\"mine\":true,\"kind\":" : ",\"mine\":false,\"kind\":";
  appendQuoted(out, m.Kind);
  out += ",\"body\":";
  appendQuoted(out, m.Body);
  // The comma operator runs both appends under the one if.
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
  // An empty list is written as null, which the reader takes as an empty list.
  if (c.Messages.empty()) {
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
  out += '}';
}

// Writes {"key":value,...} with fn appending each value.
template <class Map, class KeyText, class Fn>
void appendMap(Out& out, const Map& map, KeyText keyText, Fn fn) {
  // keyText turns each key into text, so an OTK id of 42 becomes the member "42". Members follow
  // the map's own iteration order.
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
// Reading. Members may be missing or null (they read as empty or zero); a
// member of another JSON type marks the whole text as corrupted.

using Json = nlohmann::json;
using Reader = members::Reader<Json>;

// The Reader calls this on each mismatch; the mismatch details are dropped, since every failure
// reads as corruption.
Error typeError(const members::Mismatch&) { return corrupted().error(); }

void bytesValue(Reader& r, const Json& j, const std::string& name, Bytes& out) {
  std::string text;
  // textValue records a mismatch for anything that is neither a string nor null. Only an actual
  // string goes on to be decoded, and base64 that fails to decode is refused like a wrong type.
  r.textValue(j, name, text);
  if (!j.is_string()) return;
  auto decoded = fromStdB64(text);
  if (decoded) out = std::move(*decoded);
  else r.refuse(members::Mismatch{name, members::Want::Text, "string", false});
}

void readBytes(Reader& r, const Json& obj, const std::string& name, Bytes& out) {
  // A missing member leaves out as it was, empty for a fresh record.
  auto it = obj.find(name);
  if (it != obj.end()) bytesValue(r, *it, name, out);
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
  // When the element is not an object, a default Message is still pushed; the reader's state
  // decides later whether the whole text fails.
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
  return m;
}

Chat readChat(Reader& r, const Json& j) {
  Chat c;
  if (!r.isRecord(j, "chats")) return c;
  r.text(j, "conv", c.Conv);
  r.text(j, "peer_uid", c.PeerUID);
  r.text(j, "peer_login", c.PeerLogin);
  if (const Json* list = r.list(j, "messages")) {
    // Reserving the list's size avoids regrowing the vector for chats with long histories.
    c.Messages.reserve(list->size());
    for (const Json& m : *list) c.Messages.push_back(readMessage(r, m));
  }
  r.integer(j, "unread", c.Unread);
  r.integer(j, "ttl_sec", c.TTLSec);
  r.integer(j, "updated_at", c.UpdatedAt);
  r.integer(j, "key_changed_at", c.KeyChangedAt);
  return c;
}

bool parseInt64(std::string_view text, std::int64_t& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // The whole text must be consumed: "12x" and "" fail and "-5" passes.
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

void readMaps(Reader& r, const Json& j, Vault& v) {
  if (const Json* otk = r.record(j, "otk")) {
    for (const auto& [name, value] : otk->items()) {
      std::int64_t id = 0;
      // OTK members are decimal ids written by itoa; any other member name refuses the text.
      if (!parseInt64(name, id)) r.refuse(members::Mismatch{"otk", members::Want::Integer, "string", false});
      bytesValue(r, value, "otk", v.OTKs[id]);
    }
  }
  if (const Json* sessions = r.record(j, "sessions")) {
    for (const auto& [id, value] : sessions->items()) {
      // Each session goes through sessionFromJSON as ordered_json, and a value it rejects refuses
      // the text.
      auto state = sessionFromJSON(nlohmann::ordered_json(value));
      if (state) v.Sessions.emplace(id, std::move(*state));
      else r.refuse(members::Mismatch{"sessions", members::Want::Record, value.type_name(), false});
    }
  }
  if (const Json* byPeer = r.record(j, "by_peer")) {
    for (const auto& [peer, value] : byPeer->items()) r.textValue(value, "by_peer", v.ByPeer[peer]);
  }
  if (const Json* chats = r.record(j, "chats")) {
    for (const auto& [conv, value] : chats->items()) v.Chats.emplace(conv, readChat(r, value));
  }
}

// Holds the envelope members that opening needs.
struct VaultFile {
  Bytes salt;
  std::int64_t iter = 0;
  Bytes data;
};

Result<VaultFile> parseVaultFile(const Bytes& text) {
  // Parses with no callback and no exceptions; malformed input comes back as a discarded value.
  Json j = Json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return corrupted();
  Reader r(typeError);
  VaultFile f;
  std::int64_t version = 0;
  Bytes nonce;
  r.integer(j, "v", version);
  readBytes(r, j, "salt", f.salt);
  r.integer(j, "iter", f.iter);
  readBytes(r, j, "nonce", nonce);
  readBytes(r, j, "data", f.data);
  // A count outside what this program ever writes is damage, not a setting:
  // a huge one would stall opening for hours before the password is tried.
  constexpr std::int64_t kMinIter = 1000, kMaxIter = 10000000;
  // For example, iter 999 or 20000000 is refused here, while 600000 passes on to key derivation.
  if (!r.ok() || f.iter < kMinIter || f.iter > kMaxIter) return corrupted();
  return f;
}

}  // namespace

// ---------------------------------------------------------------------------

std::optional<SessionState> Vault::sessionForPeer(std::string_view uid, std::int64_t device) const {
  // ByPeer maps "uid/device" to a session id. A missing or empty id, or one with no session, gives
  // nullopt; a match returns a copy of the state.
  auto peer = ByPeer.find(peerKey(uid, device));
  if (peer == ByPeer.end() || peer->second.empty()) return std::nullopt;
  auto session = Sessions.find(peer->second);
  if (session == Sessions.end()) return std::nullopt;
  return session->second;
}

namespace {

// Older first: by creation time, then by id so the order is stable.
bool olderSession(const SessionState* a, const SessionState* b) {
  // Sessions created at the same time are ordered by id, so the sort gives the same result on
  // every run.
  return a->CreatedAt != b->CreatedAt ? a->CreatedAt < b->CreatedAt : a->SessionID < b->SessionID;
}

// Every session but `keep`, oldest first.
std::vector<SessionState*> othersOldestFirst(Vault& v, const std::string& keep,
                                             const std::function<bool(const SessionState&)>& pick) {
  // The pointers refer into v.Sessions and become invalid once their sessions are erased.
  std::vector<SessionState*> out;
  for (auto& [id, s] : v.Sessions) {
    if (id != keep && pick(s)) out.push_back(&s);
  }
  std::sort(out.begin(), out.end(), olderSession);
  return out;
}

void capSessionsOfDevice(Vault& v, const SessionState& state) {
  auto same = othersOldestFirst(v, state.SessionID, [&](const SessionState& s) {
    return s.PeerUID == state.PeerUID && s.PeerDevice == state.PeerDevice;
  });
  // With a cap N of 3 and 4 older sessions, the loop runs for i = 0 and 1 and drops two, leaving
  // two older sessions plus the new one, three in all.
  if (same.size() < kSessionsPerPeerDevice) return;
  // The ids are copied first because dropSession erases the very sessions the pointers refer to.
  std::vector<std::string> doomed;
  for (std::size_t i = 0; i + kSessionsPerPeerDevice <= same.size(); ++i) {
    doomed.push_back(same[i]->SessionID);
  }
  for (const auto& id : doomed) v.dropSession(id);
}

void capSkippedKeys(Vault& v, const std::string& newest) {
  std::size_t total = 0;
  for (const auto& [id, s] : v.Sessions) total += s.Skipped.size();
  // Trims across sessions oldest first. With a limit of 1000 and 1030 held, 30 are removed: an
  // oldest session with 10 loses all of them, and the next one loses 20.
  if (total <= kMaxSkippedInVault) return;
  std::size_t excess = total - kMaxSkippedInVault;
  auto order = othersOldestFirst(v, newest, [](const SessionState& s) { return !s.Skipped.empty(); });
  // The session just stored goes last, so it loses keys only when the others cannot cover the
  // excess.
  if (auto it = v.Sessions.find(newest); it != v.Sessions.end()) order.push_back(&it->second);
  for (SessionState* s : order) {
    // Each session's list runs oldest first.
    std::size_t n = std::min(excess, s->Skipped.size());
    s->Skipped.erase(s->Skipped.begin(), s->Skipped.begin() + static_cast<std::ptrdiff_t>(n));
    excess -= n;
    if (excess == 0) return;
  }
}

}  // namespace

void Vault::putSession(const SessionState& state) {
  bool added = !Sessions.contains(state.SessionID);
  Sessions.insert_or_assign(state.SessionID, state);
  // ByPeer is pointed at this session before the cap runs, so dropping older sessions of the same
  // device leaves the index alone. Sessions with no peer uid are never indexed.
  if (!state.PeerUID.empty()) ByPeer.insert_or_assign(peerKey(state.PeerUID, state.PeerDevice), state.SessionID);
  // Only a newly added session triggers the device cap; a replaced state keeps the same count.
  if (added) capSessionsOfDevice(*this, state);
  capSkippedKeys(*this, state.SessionID);
}

void Vault::dropSession(const std::string& sessionID) {
  auto it = Sessions.find(sessionID);
  if (it == Sessions.end()) return;
  auto peer = ByPeer.find(peerKey(it->second.PeerUID, it->second.PeerDevice));
  // The index entry goes only if it still names this session; a newer session for the same device
  // keeps its entry.
  if (peer != ByPeer.end() && peer->second == sessionID) ByPeer.erase(peer);
  Sessions.erase(it);
}

void Vault::noteKeyChange(std::string_view uid, std::int64_t at) {
  for (auto& [conv, chat] : Chats) {
    // Every chat with that peer is stamped, since one peer may appear in several conversations.
    if (chat.PeerUID == uid) chat.KeyChangedAt = at;
  }
}

// Each one-time key can be taken once: the entry is erased, so a second call with the same id
// returns nullopt.
std::optional<Bytes> Vault::takeOTK(std::int64_t id) {
  auto it = OTKs.find(id);
  if (it == OTKs.end()) return std::nullopt;
  Bytes key = std::move(it->second);
  OTKs.erase(it);
  return key;
}

namespace {

// sizeHint: the length of the previous encoding, so a large vault is written
// without growing its buffer again and again.
Bytes encodeVault(const Vault& v, std::size_t sizeHint = 0) {
  Out out;
  // Slack of a sixteenth plus 1024 bytes lets modest growth fit. A previous size of 160000
  // reserves 171024.
  out.bytes.reserve(sizeHint + sizeHint / 16 + 1024);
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
  appendMap(out, v.Sessions, std::identity(), [&](const SessionState& s) {
    // Sessions are the one part built as a JSON tree and dumped to text; everything else is
    // written directly.
    out += dumpJSON(sessionToJSON(s));
  });
  out += ",\"by_peer\":";
  appendMap(out, v.ByPeer, std::identity(), [&](const std::string& id) { appendQuoted(out, id); });
  out += ",\"chats\":";
  appendMap(out, v.Chats, std::identity(), [&](const Chat& c) { appendChat(out, c); });
  // A zero cursor is left out and reads back as zero.
  if (v.SyncCursor != 0) out += ",\"sync_cursor\":", appendInt(out, v.SyncCursor);
  out += '}';
  return std::move(out.bytes);
}

}  // namespace

std::string vaultToJSON(const Vault& v) { return textOf(encodeVault(v)); }

// Every member is read before ok() is checked once, so any mismatch anywhere returns corrupted and
// never a partly read vault.
Result<Vault> vaultFromJSON(std::string_view text) {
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
  if (!r.ok()) return corrupted();
  return v;
}

std::string itoa(std::int64_t n) {
  char buf[24];
  return std::string(decimal(n, buf));
}

// For uid "u1" and device 2 the key is "u1/2".
std::string peerKey(std::string_view uid, std::int64_t device) {
  char buf[24];
  std::string key(uid);
  key += '/';
  key += decimal(device, buf);
  return key;
}

// Nine random bytes make twelve base64 characters with no padding, behind the "s_" prefix.
std::string newSessionID() { return "s_" + toB64(random(9)); }

std::int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::int64_t expiryAfter(std::int64_t now, std::int64_t ttlSec) {
  // A TTL of zero or less gives 0, meaning no expiry; appendMessage leaves out expires_at in that
  // case.
  if (ttlSec <= 0) return 0;
  std::int64_t ms = 0;
  std::int64_t at = 0;
  // An overflow in either step clamps to the int64 maximum. Normally now 1000000 with a ttl of 60
  // gives 1060000.
  if (__builtin_mul_overflow(ttlSec, std::int64_t{1000}, &ms) ||
      __builtin_add_overflow(now, ms, &at)) {
    return std::numeric_limits<std::int64_t>::max();
  }
  return at;
}

Bytes deriveVaultKey(std::string_view password, const Bytes& salt, std::int64_t iterations) {
  // Iterations narrow to int. Counts read from a file are first limited to 10000000 by
  // parseVaultFile. The key is 32 bytes long.
  return pbkdf2SHA256(password, salt, static_cast<int>(iterations), 32);
}

Result<std::shared_ptr<Store>> OpenVault(const std::string& path, std::string_view password) {
  auto text = platform::readWholeFile(path);
  // Opening follows a fixed order: read the file, parse the envelope, derive the key, open the
  // data, read the vault.
  if (!text) return std::unexpected(text.error());
  auto file = parseVaultFile(*text);
  if (!file) return std::unexpected(file.error());
  Bytes key = deriveVaultKey(password, file->salt, file->iter);
  auto plain = aesOpen(key, file->data, {});
  // Data that does not open is taken for a wrong password: a damaged file
  // and a wrong key look the same to the cipher.
  if (!plain) return fail(ErrorKind::Auth, kWrongPassword);
  // The plaintext is viewed as text in place, without a copy.
  auto vault = vaultFromJSON(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
  if (!vault) return std::unexpected(vault.error());
  return std::shared_ptr<Store>(
      new Store(path, std::move(key), std::move(file->salt), file->iter, std::move(*vault)));
}

Result<std::shared_ptr<Store>> NewVault(const std::string& path, std::string_view password, int iterations) {
  Bytes salt = random(kVaultSaltSize);
  Bytes key = deriveVaultKey(password, salt, iterations);
  // The empty vault is saved at once so the file exists; if saving fails, no store is returned.
  std::shared_ptr<Store> store(new Store(path, std::move(key), std::move(salt), iterations, Vault{}));
  if (auto st = store->Save(); !st) return std::unexpected(st.error());
  return store;
}

Store::Store(std::string path, Bytes key, Bytes salt, std::int64_t iter, Vault v)
    : path_(std::move(path)), key_(std::move(key)), salt_(std::move(salt)), iter_(iter), v_(std::move(v)) {}

Status Store::Save() {
  std::lock_guard lock(mu_);
  return commitLocked();
}

Status Store::Do(const std::function<Status(Vault&)>& fn, Saving when) {
  std::lock_guard lock(mu_);
  // If fn fails, nothing is saved or marked unsaved, but any changes fn already made stay in
  // memory.
  if (auto st = fn(v_); !st) return st;
  if (when == Saving::Later) {
    // The change waits for Flush or the next committing call.
    unsaved_ = true;
    return {};
  }
  return commitLocked();
}

Status Store::Flush() {
  std::lock_guard lock(mu_);
  if (!unsaved_) return {};
  return commitLocked();
}

Status Store::commitLocked() {
  Status saved = saveLocked();
  // On failure unsaved_ stays true, so a later Flush tries again.
  unsaved_ = !saved;
  return saved;
}

void Store::View(const std::function<void(const Vault&)>& fn) const {
  // The lock is held for the whole time fn runs, so writers wait until it returns.
  std::lock_guard lock(mu_);
  fn(v_);
}

Status Store::saveLocked() {
  // Each save encodes the whole vault afresh, using the last size as the reservation hint.
  Bytes json = encodeVault(v_, lastJSONSize_);
  lastJSONSize_ = json.size();
  auto sealed = aesSeal(key_, json, {});
  if (!sealed) return std::unexpected(sealed.error());
  Out file;
  // Base64 makes about four bytes out of every three, plus room for the envelope's other members.
  file.bytes.reserve(sealed->size() / 3 * 4 + 128);
  file += "{\"v\":1,\"salt\":";
  appendBytes(file, salt_);
  file += ",\"iter\":";
  appendInt(file, iter_);
  // The envelope writes nonce as null; opening reads it but passes only the data to aesOpen.
  file += ",\"nonce\":null,\"data\":";
  appendBytes(file, *sealed);
  file += '}';
  // The file on disk is replaced only through replaceFileDurably.
  return platform::replaceFileDurably(path_, file.bytes);
}

}  // namespace zivra
