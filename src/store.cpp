#include "store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <limits>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "crypto_prims.h"

namespace zivra {

namespace {

constexpr const char* kCorrupted = "файл состояния повреждён";
constexpr const char* kWrongPassword = "неверный пароль";

// ---------------------------------------------------------------------------
// Writing. The inner text is written directly into the bytes that get sealed
// rather than through a JSON tree: a vault with a long history holds hundreds
// of thousands of messages and is rewritten on every change, so building a
// tree first, or copying the text, would dominate the save.

struct Out {
  Bytes bytes;
  Out& operator+=(std::string_view s) {
    bytes.insert(bytes.end(), s.begin(), s.end());
    return *this;
  }
  Out& operator+=(char c) {
    bytes.push_back(static_cast<std::uint8_t>(c));
    return *this;
  }
  void append(const char* p, std::size_t n) { bytes.insert(bytes.end(), p, p + n); }
};

// Length of the valid UTF-8 sequence at p, or minus the length of the
// longest prefix that could have started one (at least 1), which is what a
// single replacement character stands for.
int utf8Step(const unsigned char* p, std::size_t avail) {
  const unsigned char c = p[0];
  int need = 0;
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
    if (static_cast<std::size_t>(k) >= avail || p[k] < lo || p[k] > hi) return -k;
    lo = 0x80, hi = 0xBF;
  }
  return need + 1;
}

void appendEscapedASCII(Out& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

// A JSON string; invalid UTF-8 becomes U+FFFD so the text always parses.
void appendQuoted(Out& out, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  out += '"';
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
    out.append(s.data() + start, i - start);
    if (i == n) break;
    if (p[i] < 0x80) {
      appendEscapedASCII(out, p[i]);
      ++i;
    } else {
      out += "\xEF\xBF\xBD";
      i += -step;
    }
  }
  out += '"';
}

std::string_view decimal(std::int64_t n, char (&buf)[24]) {
  auto end = std::to_chars(buf, buf + sizeof buf, n).ptr;
  return std::string_view(buf, end - buf);
}

void appendInt(Out& out, std::int64_t n) {
  char buf[24];
  out += decimal(n, buf);
}

// Standard padded base64, encoded in place: the sealed vault is the largest
// value the program ever encodes. Every chunk but the last is a multiple of 3
// bytes, so the chunks' encodings simply follow one another.
void appendBytes(Out& out, const Bytes& b) {
  constexpr std::size_t kChunk = 3 * 16384;
  out += '"';
  std::size_t pos = out.bytes.size();
  out.bytes.resize(pos + (b.size() + 2) / 3 * 4 + 1);  // room for the NUL it writes
  for (std::size_t i = 0; i < b.size(); i += kChunk) {
    int n = static_cast<int>(std::min(kChunk, b.size() - i));
    pos += EVP_EncodeBlock(out.bytes.data() + pos, b.data() + i, n);
  }
  out.bytes.resize(pos);
  out += '"';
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
// Reading. Members may be missing or null (they read as empty or zero); a
// member of another JSON type marks the whole text as corrupted.

using Json = nlohmann::json;

class Reader {
 public:
  bool ok = true;

  const Json* member(const Json& obj, const char* name) {
    auto it = obj.find(name);
    if (it == obj.end() || it->is_null()) return nullptr;
    return &*it;
  }

  void text(const Json& obj, const char* name, std::string& out) {
    if (const Json* j = member(obj, name)) textValue(*j, out);
  }
  void integer(const Json& obj, const char* name, std::int64_t& out) {
    if (const Json* j = member(obj, name)) integerValue(*j, out);
  }
  void boolean(const Json& obj, const char* name, bool& out) {
    const Json* j = member(obj, name);
    if (!j) return;
    if (j->is_boolean()) out = j->get<bool>();
    else ok = false;
  }
  void bytes(const Json& obj, const char* name, Bytes& out) {
    if (const Json* j = member(obj, name)) bytesValue(*j, out);
  }
  // Whether `j` is a record to read members from; null reads as an empty
  // record, any other non-object marks the text as corrupted.
  bool record(const Json& j) {
    if (j.is_object()) return true;
    if (!j.is_null()) ok = false;
    return false;
  }
  // The member if it is an object; nullptr when missing or null.
  const Json* object(const Json& obj, const char* name) {
    const Json* j = member(obj, name);
    if (j && !j->is_object()) ok = false, j = nullptr;
    return j;
  }

  void textValue(const Json& j, std::string& out) {
    if (j.is_string()) out = j.get_ref<const std::string&>();
    else if (!j.is_null()) ok = false;
  }
  void integerValue(const Json& j, std::int64_t& out) {
    if (j.is_number_unsigned()) {
      auto u = j.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) ok = false;
      else out = static_cast<std::int64_t>(u);
    } else if (j.is_number_integer()) {
      out = j.get<std::int64_t>();
    } else if (!j.is_null()) {
      ok = false;
    }
  }
  void bytesValue(const Json& j, Bytes& out) {
    if (j.is_null()) return;
    if (!j.is_string()) {
      ok = false;
      return;
    }
    auto decoded = fromStdB64(j.get_ref<const std::string&>());
    if (decoded) out = std::move(*decoded);
    else ok = false;
  }
};

DeviceKeys readKeys(Reader& r, const Json& j) {
  DeviceKeys k;
  r.bytes(j, "IdentityPriv", k.IdentityPriv);
  r.bytes(j, "IdentityPub", k.IdentityPub);
  r.bytes(j, "SigningPriv", k.SigningPriv);
  r.bytes(j, "SigningPub", k.SigningPub);
  r.integer(j, "RegistrationID", k.RegistrationID);
  r.bytes(j, "SignedPreKeyPriv", k.SignedPreKeyPriv);
  r.bytes(j, "SignedPreKeyPub", k.SignedPreKeyPub);
  r.integer(j, "SignedPreKeyID", k.SignedPreKeyID);
  r.bytes(j, "SignedPreKeySig", k.SignedPreKeySig);
  return k;
}

Message readMessage(Reader& r, const Json& j) {
  Message m;
  if (!r.record(j)) return m;
  r.integer(j, "seq", m.Seq);
  r.boolean(j, "mine", m.Mine);
  r.text(j, "kind", m.Kind);
  r.text(j, "body", m.Body);
  r.text(j, "attach_id", m.AttachID);
  r.bytes(j, "attach_key", m.AttachKey);
  r.bytes(j, "attach_iv", m.AttachIV);
  r.text(j, "name", m.Name);
  r.text(j, "mime", m.Mime);
  r.integer(j, "size", m.Size);
  r.integer(j, "created_at", m.CreatedAt);
  r.integer(j, "expires_at", m.ExpiresAt);
  r.boolean(j, "deleted", m.Deleted);
  return m;
}

Chat readChat(Reader& r, const Json& j) {
  Chat c;
  if (!r.record(j)) return c;
  r.text(j, "conv", c.Conv);
  r.text(j, "peer_uid", c.PeerUID);
  r.text(j, "peer_login", c.PeerLogin);
  if (const Json* list = r.member(j, "messages")) {
    if (!list->is_array()) {
      r.ok = false;
    } else {
      c.Messages.reserve(list->size());
      for (const Json& m : *list) c.Messages.push_back(readMessage(r, m));
    }
  }
  r.integer(j, "unread", c.Unread);
  r.integer(j, "ttl_sec", c.TTLSec);
  r.integer(j, "updated_at", c.UpdatedAt);
  return c;
}

bool parseInt64(std::string_view text, std::int64_t& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

void readMaps(Reader& r, const Json& j, Vault& v) {
  if (const Json* otk = r.object(j, "otk")) {
    for (const auto& [name, value] : otk->items()) {
      std::int64_t id = 0;
      if (!parseInt64(name, id)) r.ok = false;
      r.bytesValue(value, v.OTKs[id]);
    }
  }
  if (const Json* sessions = r.object(j, "sessions")) {
    for (const auto& [id, value] : sessions->items()) {
      auto state = sessionFromJSON(nlohmann::ordered_json(value));
      if (state) v.Sessions.emplace(id, std::move(*state));
      else r.ok = false;
    }
  }
  if (const Json* byPeer = r.object(j, "by_peer")) {
    for (const auto& [peer, value] : byPeer->items()) r.textValue(value, v.ByPeer[peer]);
  }
  if (const Json* chats = r.object(j, "chats")) {
    for (const auto& [conv, value] : chats->items()) v.Chats.emplace(conv, readChat(r, value));
  }
}

// ---------------------------------------------------------------------------
// Files.

Error systemError(const char* op, const std::string& path, int err) {
  return Error{std::string(op) + " " + path + ": " + std::system_category().message(err)};
}

// Closes on every way out; close() reports the result when the caller needs it.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

Result<std::string> readFile(const std::string& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(systemError("open", path, errno));
  std::string content;
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) content.reserve(st.st_size);
  char buf[1 << 16];
  for (;;) {
    ssize_t got = ::read(fd.get(), buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(systemError("read", path, errno));
    if (got == 0) break;
    content.append(buf, got);
  }
  return content;
}

Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t put = ::write(fd, data.data(), data.size());
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return std::unexpected(systemError("write", path, errno));
    data.remove_prefix(put);
  }
  return {};
}

// The rename itself must reach the disk too, or a power loss could bring
// back the old name.
Status syncFolderOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(systemError("open", folder, errno));
  // Some file systems cannot sync a folder at all; the rename is then as
  // durable as they make it.
  if (::fsync(fd.get()) != 0 && errno != EINVAL)
    return std::unexpected(systemError("sync", folder, errno));
  return {};
}

// Writes content to path + ".tmp", flushes it to the disk and renames it over
// path, so the file at path is at every moment a complete old or new vault.
Status replaceFile(const std::string& path, const Bytes& content) {
  const std::string tmp = path + ".tmp";
  FileDescriptor fd(::open(tmp.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600));
  if (fd.get() < 0) return std::unexpected(systemError("open", tmp, errno));
  // A .tmp left by an earlier run keeps its old mode through O_CREAT.
  Status st;
  if (::fchmod(fd.get(), 0600) != 0) st = std::unexpected(systemError("chmod", tmp, errno));
  if (st) st = writeAll(fd.get(), std::string_view(reinterpret_cast<const char*>(content.data()), content.size()), tmp);
  if (st && ::fsync(fd.get()) != 0) st = std::unexpected(systemError("sync", tmp, errno));
  if (st && fd.close() != 0) st = std::unexpected(systemError("close", tmp, errno));
  if (st && ::rename(tmp.c_str(), path.c_str()) != 0)
    st = std::unexpected(systemError("rename", tmp, errno));
  if (!st) {
    ::unlink(tmp.c_str());
    return st;
  }
  return syncFolderOf(path);
}

struct VaultFile {
  Bytes salt;
  std::int64_t iter = 0;
  Bytes data;
};

Result<VaultFile> parseVaultFile(const std::string& text) {
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return fail(kCorrupted);
  Reader r;
  VaultFile f;
  std::int64_t version = 0;
  Bytes nonce;
  r.integer(j, "v", version);
  r.bytes(j, "salt", f.salt);
  r.integer(j, "iter", f.iter);
  r.bytes(j, "nonce", nonce);
  r.bytes(j, "data", f.data);
  // PBKDF2 needs at least one round, and the count is handed on as an int.
  if (f.iter < 1 || f.iter > INT_MAX) r.ok = false;
  if (!r.ok) return fail(kCorrupted);
  return f;
}

}  // namespace

// ---------------------------------------------------------------------------

std::optional<SessionState> Vault::sessionForPeer(std::string_view uid, std::int64_t device) const {
  auto peer = ByPeer.find(peerKey(uid, device));
  if (peer == ByPeer.end() || peer->second.empty()) return std::nullopt;
  auto session = Sessions.find(peer->second);
  if (session == Sessions.end()) return std::nullopt;
  return session->second;
}

void Vault::putSession(const SessionState& state) {
  Sessions.insert_or_assign(state.SessionID, state);
  if (!state.PeerUID.empty()) ByPeer.insert_or_assign(peerKey(state.PeerUID, state.PeerDevice), state.SessionID);
}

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
    out += sessionToJSON(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  });
  out += ",\"by_peer\":";
  appendMap(out, v.ByPeer, std::identity(), [&](const std::string& id) { appendQuoted(out, id); });
  out += ",\"chats\":";
  appendMap(out, v.Chats, std::identity(), [&](const Chat& c) { appendChat(out, c); });
  if (v.SyncCursor != 0) out += ",\"sync_cursor\":", appendInt(out, v.SyncCursor);
  out += '}';
  return std::move(out.bytes);
}

}  // namespace

std::string vaultToJSON(const Vault& v) { return textOf(encodeVault(v)); }

Result<Vault> vaultFromJSON(std::string_view text) {
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return fail(kCorrupted);
  Reader r;
  Vault v;
  r.text(j, "server", v.Server);
  r.text(j, "login", v.Login);
  r.text(j, "uid", v.UID);
  r.text(j, "token", v.Token);
  r.integer(j, "device_id", v.Device);
  if (const Json* keys = r.object(j, "keys")) v.Keys = readKeys(r, *keys);
  readMaps(r, j, v);
  r.integer(j, "sync_cursor", v.SyncCursor);
  if (!r.ok) return fail(kCorrupted);
  return v;
}

std::string itoa(std::int64_t n) {
  char buf[24];
  return std::string(decimal(n, buf));
}

std::string peerKey(std::string_view uid, std::int64_t device) {
  char buf[24];
  std::string key(uid);
  key += '/';
  key += decimal(device, buf);
  return key;
}

std::string newSessionID() { return "s_" + toB64(random(9)); }

std::int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::int64_t expiryAfter(std::int64_t now, std::int64_t ttlSec) {
  if (ttlSec <= 0) return 0;
  std::int64_t ms = 0;
  std::int64_t at = 0;
  if (__builtin_mul_overflow(ttlSec, std::int64_t{1000}, &ms) ||
      __builtin_add_overflow(now, ms, &at)) {
    return std::numeric_limits<std::int64_t>::max();
  }
  return at;
}

Bytes deriveVaultKey(std::string_view password, const Bytes& salt, std::int64_t iterations) {
  return pbkdf2SHA256(password, salt, static_cast<int>(iterations), 32);
}

Result<std::shared_ptr<Store>> OpenVault(const std::string& path, std::string_view password) {
  auto text = readFile(path);
  if (!text) return std::unexpected(text.error());
  auto file = parseVaultFile(*text);
  if (!file) return std::unexpected(file.error());
  Bytes key = deriveVaultKey(password, file->salt, file->iter);
  auto plain = aesOpen(key, file->data, {});
  if (!plain) return fail(kWrongPassword);
  auto vault = vaultFromJSON(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
  if (!vault) return std::unexpected(vault.error());
  return std::shared_ptr<Store>(
      new Store(path, std::move(key), std::move(file->salt), file->iter, std::move(*vault)));
}

Result<std::shared_ptr<Store>> NewVault(const std::string& path, std::string_view password, int iterations) {
  Bytes salt = random(kVaultSaltSize);
  Bytes key = deriveVaultKey(password, salt, iterations);
  std::shared_ptr<Store> store(new Store(path, std::move(key), std::move(salt), iterations, Vault{}));
  if (auto st = store->Save(); !st) return std::unexpected(st.error());
  return store;
}

Store::Store(std::string path, Bytes key, Bytes salt, std::int64_t iter, Vault v)
    : path_(std::move(path)), key_(std::move(key)), salt_(std::move(salt)), iter_(iter), v_(std::move(v)) {}

Status Store::Save() {
  std::lock_guard lock(mu_);
  return saveLocked();
}

Status Store::Do(const std::function<Status(Vault&)>& fn) {
  std::lock_guard lock(mu_);
  if (auto st = fn(v_); !st) return st;
  return saveLocked();
}

void Store::View(const std::function<void(const Vault&)>& fn) const {
  std::lock_guard lock(mu_);
  fn(v_);
}

Status Store::saveLocked() {
  Bytes json = encodeVault(v_, lastJSONSize_);
  lastJSONSize_ = json.size();
  auto sealed = aesSeal(key_, json, {});
  if (!sealed) return std::unexpected(sealed.error());
  Out file;
  file.bytes.reserve(sealed->size() / 3 * 4 + 128);
  file += "{\"v\":1,\"salt\":";
  appendBytes(file, salt_);
  file += ",\"iter\":";
  appendInt(file, iter_);
  file += ",\"nonce\":null,\"data\":";
  appendBytes(file, *sealed);
  file += '}';
  return replaceFile(path_, file.bytes);
}

}  // namespace zivra
