/*
 * Keeps the dev server's accounts, tokens, device key bundles, conversations, envelopes and
 * attachments in one SQLite database. Each public method holds the object's mutex for its whole
 * run. Private helpers such as accountWhere, isMember and recipients take no lock and run only
 * under a caller that holds it. Multi-step changes run inside a Tx, so a throw or an early return
 * rolls them back. Creation and expiry times come only from the injected clock, in milliseconds.
 */
#include "repo.h"

#include <algorithm>
#include <limits>

namespace zivra::devserver {
namespace {

// Every statement uses IF NOT EXISTS, so rerunning the schema at each start keeps an existing
// file's data. Envelopes hold one row per recipient device, and all rows of one message share its
// seq.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS users (
  id INTEGER PRIMARY KEY,
  uid TEXT NOT NULL UNIQUE,
  login TEXT NOT NULL UNIQUE,
  display_name TEXT NOT NULL,
  pw_salt BLOB NOT NULL,
  pw_hash BLOB NOT NULL,
  pw_iterations INTEGER NOT NULL,
  is_admin INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS invites (
  code TEXT PRIMARY KEY,
  used_by INTEGER REFERENCES users(id));
CREATE TABLE IF NOT EXISTS tokens (
  digest BLOB PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id),
  device_id INTEGER NOT NULL,
  created_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS devices (
  user_id INTEGER NOT NULL REFERENCES users(id),
  device_id INTEGER NOT NULL,
  device_name TEXT NOT NULL,
  registration_id INTEGER NOT NULL,
  identity_key TEXT NOT NULL,
  signing_key TEXT NOT NULL,
  signed_pre_key TEXT NOT NULL,
  signed_pre_key_id INTEGER NOT NULL,
  spk_signature TEXT NOT NULL,
  updated_at INTEGER NOT NULL,
  PRIMARY KEY (user_id, device_id));
CREATE TABLE IF NOT EXISTS one_time_keys (
  user_id INTEGER NOT NULL,
  device_id INTEGER NOT NULL,
  key_id INTEGER NOT NULL,
  pub TEXT NOT NULL,
  PRIMARY KEY (user_id, device_id, key_id),
  FOREIGN KEY (user_id, device_id) REFERENCES devices(user_id, device_id));
CREATE TABLE IF NOT EXISTS conversations (
  id TEXT PRIMARY KEY,
  kind TEXT NOT NULL,
  pair TEXT UNIQUE,
  last_seq INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS members (
  conv_id TEXT NOT NULL REFERENCES conversations(id),
  user_id INTEGER NOT NULL REFERENCES users(id),
  PRIMARY KEY (conv_id, user_id));
CREATE INDEX IF NOT EXISTS members_by_user ON members(user_id);
CREATE TABLE IF NOT EXISTS envelopes (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  conv_id TEXT NOT NULL REFERENCES conversations(id),
  seq INTEGER NOT NULL,
  sender_id INTEGER NOT NULL REFERENCES users(id),
  sender_device INTEGER NOT NULL,
  kind TEXT NOT NULL,
  recipient_id INTEGER NOT NULL REFERENCES users(id),
  recipient_device INTEGER NOT NULL,
  content TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS envelopes_by_device ON envelopes(recipient_id, recipient_device, id);
CREATE INDEX IF NOT EXISTS envelopes_by_conv ON envelopes(conv_id, recipient_id, recipient_device, seq);
CREATE TABLE IF NOT EXISTS attachments (
  id TEXT PRIMARY KEY,
  conv_id TEXT NOT NULL REFERENCES conversations(id),
  owner_id INTEGER NOT NULL REFERENCES users(id),
  size INTEGER NOT NULL,
  encrypted INTEGER NOT NULL,
  upload_digest BLOB,
  data BLOB,
  created_at INTEGER NOT NULL);
)sql";

constexpr const char* kAccountColumns = "id, uid, login, display_name, is_admin";

// Reads the first five columns in kAccountColumns order; queries that add columns place them after
// these, from index 5 on.
Account accountFrom(const Stmt& st) {
  return Account{st.integer(0), st.text(1), st.text(2), st.text(3), st.integer(4) != 0};
}

// history and sync append their WHERE, ORDER BY and LIMIT to this text, and envelopes() reads its
// nine columns in this order. The sender comes back as its uid, not its row id.
constexpr const char* kEnvelopeSelect =
    "SELECT e.id, e.conv_id, e.seq, u.uid, e.sender_device, e.kind, e.content, e.created_at, e.expires_at "
    "FROM envelopes e JOIN users u ON u.id = e.sender_id ";

// Orders the two ids so that either side gets the same key: users 7 and 3 both give "3:7", which
// the UNIQUE pair column maps to one conversation.
std::string pairOf(std::int64_t a, std::int64_t b) {
  return std::to_string(std::min(a, b)) + ":" + std::to_string(std::max(a, b));
}

std::string deviceName(const Delivery& d) { return d.uid + "/" + std::to_string(d.deviceId); }

}  // namespace

// The schema exists before the Repo is used, so every method may assume the tables are there.
Repo::Repo(Db db, Clock nowMs) : db_(std::move(db)), nowMs_(std::move(nowMs)) { createSchema(); }

void Repo::createSchema() {
  std::lock_guard lock(mu_);
  db_.exec(kSchema);
}

void Repo::addInvites(const std::vector<std::string>& codes) {
  std::lock_guard lock(mu_);
  // INSERT OR IGNORE keeps a code that already exists, and its used_by, so adding it again neither
  // fails nor frees it.
  for (const auto& code : codes) db_.prepare("INSERT OR IGNORE INTO invites (code) VALUES (?)").bindAll(code).run();
}

Result<Account> Repo::createAccount(const std::string& login, const PasswordHash& password,
                                    const std::string* invite) {
  std::lock_guard lock(mu_);
  // The invite check, the login check, the insert and the invite marking share one transaction, so
  // an early return leaves nothing half written.
  Tx tx(db_);
  if (invite) {
    auto st = db_.prepare("SELECT 1 FROM invites WHERE code = ? AND used_by IS NULL");
    if (!st.bindAll(*invite).step()) return fail("invalid or already used invite code", 403);
  }
  if (db_.prepare("SELECT 1 FROM users WHERE login = ?").bindAll(login).step()) {
    return fail("login already taken", 409);
  }
  // The uid is 8 random bytes as 16 hex characters, and the display name starts out equal to the
  // login.
  Account account{0, randomHexId(8), login, login, false};
  auto insert = db_.prepare(
      "INSERT INTO users (uid, login, display_name, pw_salt, pw_hash, pw_iterations, is_admin, created_at) "
      "VALUES (?, ?, ?, ?, ?, ?, 0, ?) RETURNING id");
  insert.bindAll(account.uid, account.login, account.displayName, password.salt, password.hash,
                 password.iterations, nowMs_());
  // RETURNING yields the new id as the insert's single row; run() then steps to the end so the
  // insert completes.
  if (!insert.step()) throw Failure("new account has no id");
  account.id = insert.integer(0);
  insert.run();
  if (invite) {
    db_.prepare("UPDATE invites SET used_by = ? WHERE code = ?").bindAll(account.id, *invite).run();
  }
  tx.commit();
  return account;
}

std::optional<std::pair<Account, PasswordHash>> Repo::credentialsOf(const std::string& login) {
  std::lock_guard lock(mu_);
  auto st = db_.prepare(std::string("SELECT ") + kAccountColumns +
                        ", pw_salt, pw_hash, pw_iterations FROM users WHERE login = ?");
  if (!st.bindAll(login).step()) return std::nullopt;
  // Columns 5 to 7 follow the account columns: salt, hash, and the cost narrowed to int.
  return std::pair{accountFrom(st), PasswordHash{st.blob(5), st.blob(6), static_cast<int>(st.integer(7))}};
}

void Repo::addToken(const Bytes& digest, const Account& account, std::int64_t deviceId) {
  std::lock_guard lock(mu_);
  db_.prepare("INSERT INTO tokens (digest, user_id, device_id, created_at) VALUES (?, ?, ?, ?)")
      .bindAll(digest, account.id, deviceId, nowMs_())
      .run();
}

std::optional<Caller> Repo::callerOf(const Bytes& digest) {
  std::lock_guard lock(mu_);
  auto st = db_.prepare(
      "SELECT u.id, u.uid, u.login, u.display_name, u.is_admin, t.device_id "
      "FROM tokens t JOIN users u ON u.id = t.user_id WHERE t.digest = ?");
  if (!st.bindAll(digest).step()) return std::nullopt;
  return Caller{accountFrom(st), st.integer(5)};
}

void Repo::revokeToken(const Bytes& digest) {
  std::lock_guard lock(mu_);
  db_.prepare("DELETE FROM tokens WHERE digest = ?").bindAll(digest).run();
}

std::optional<Account> Repo::accountWhere(const char* column, const std::string& value) {
  // `column` is one of our own literals, never outside input.
  auto st = db_.prepare(std::string("SELECT ") + kAccountColumns + " FROM users WHERE " + column + " = ?");
  if (!st.bindAll(value).step()) return std::nullopt;
  return accountFrom(st);
}

std::optional<Account> Repo::accountByUid(const std::string& uid) {
  std::lock_guard lock(mu_);
  return accountWhere("uid", uid);
}

std::optional<Account> Repo::accountByLogin(const std::string& login) {
  std::lock_guard lock(mu_);
  return accountWhere("login", login);
}

void Repo::putKeys(const Caller& caller, const KeysUpload& upload) {
  std::lock_guard lock(mu_);
  Tx tx(db_);
  const std::int64_t user = caller.account.id;
  const std::int64_t device = caller.deviceId;
  const BundleKeys& b = upload.keys;
  // Old one-time keys are dropped before the new list goes in, so an upload replaces the device's
  // whole pool instead of adding to it.
  db_.prepare("DELETE FROM one_time_keys WHERE user_id = ? AND device_id = ?").bindAll(user, device).run();
  // The upsert keeps the (user, device) key and overwrites every published field, stamping
  // updated_at with the clock.
  db_.prepare(
         "INSERT INTO devices (user_id, device_id, device_name, registration_id, identity_key, signing_key, "
         "signed_pre_key, signed_pre_key_id, spk_signature, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
         "ON CONFLICT (user_id, device_id) DO UPDATE SET device_name = excluded.device_name, "
         "registration_id = excluded.registration_id, identity_key = excluded.identity_key, "
         "signing_key = excluded.signing_key, signed_pre_key = excluded.signed_pre_key, "
         "signed_pre_key_id = excluded.signed_pre_key_id, spk_signature = excluded.spk_signature, "
         "updated_at = excluded.updated_at")
      .bindAll(user, device, upload.device_name, b.registration_id, b.identity_key, b.signing_key,
               b.signed_pre_key, b.signed_pre_key_id, b.spk_signature, nowMs_())
      .run();
  for (const auto& k : upload.one_time_keys) {
    db_.prepare("INSERT OR REPLACE INTO one_time_keys (user_id, device_id, key_id, pub) VALUES (?, ?, ?, ?)")
        .bindAll(user, device, k.id, k.pub)
        .run();
  }
  tx.commit();
}

Result<std::vector<BundleDevice>> Repo::takeBundles(const std::string& uid) {
  std::lock_guard lock(mu_);
  // The owner is looked up before the transaction opens, so an unknown uid returns 404 with
  // nothing to roll back.
  auto owner = accountWhere("uid", uid);
  if (!owner) return fail("user not found", 404);
  Tx tx(db_);
  std::vector<BundleDevice> out;
  auto st = db_.prepare(
      "SELECT device_id, registration_id, identity_key, signing_key, signed_pre_key, "
      "signed_pre_key_id, spk_signature FROM devices WHERE user_id = ? ORDER BY device_id");
  st.bindAll(owner->id);
  while (st.step()) {
    out.push_back({uid, st.integer(0),
                   BundleKeys{st.integer(1), st.text(2), st.text(3), st.text(4), st.integer(5), st.text(6)},
                   std::nullopt});
  }
  // Each device gives up at most one one-time key, the one with the lowest key_id. The key is
  // deleted as it is handed out, so no key is given twice, and a device with none left gets
  // std::nullopt.
  for (auto& device : out) {
    auto key = db_.prepare(
        "DELETE FROM one_time_keys WHERE rowid = (SELECT rowid FROM one_time_keys WHERE user_id = ? AND "
        "device_id = ? ORDER BY key_id LIMIT 1) RETURNING key_id, pub");
    if (key.bindAll(owner->id, device.device_id).step()) {
      device.one_time_key = OneTimeKey{key.integer(0), key.text(1)};
      key.run();
    }
  }
  tx.commit();
  return out;
}

Result<std::string> Repo::openDirect(const Caller& caller, const std::string& peerUid) {
  std::lock_guard lock(mu_);
  auto peer = accountWhere("uid", peerUid);
  if (!peer) return fail("user not found", 404);
  // Refusing a conversation with oneself keeps every pair made of two distinct users.
  if (peer->id == caller.account.id) return fail("cannot open a conversation with yourself", 400);
  const std::string pair = pairOf(caller.account.id, peer->id);
  Tx tx(db_);
  auto found = db_.prepare("SELECT id FROM conversations WHERE pair = ?");
  // An existing conversation for the pair is returned as is; the uncommitted transaction rolls
  // back only a read.
  if (found.bindAll(pair).step()) return found.text(0);
  // New conversation ids are 12 random bytes, 24 hex characters.
  std::string id = randomHexId(12);
  db_.prepare("INSERT INTO conversations (id, kind, pair, last_seq, created_at) VALUES (?, 'direct', ?, 0, ?)")
      .bindAll(id, pair, nowMs_())
      .run();
  for (std::int64_t user : {caller.account.id, peer->id}) {
    db_.prepare("INSERT INTO members (conv_id, user_id) VALUES (?, ?)").bindAll(id, user).run();
  }
  tx.commit();
  return id;
}

std::vector<ConvInfo> Repo::conversations(const Caller& caller) {
  std::lock_guard lock(mu_);
  std::vector<ConvInfo> out;
  auto st = db_.prepare(
      "SELECT c.id, c.kind, c.last_seq FROM conversations c JOIN members m ON m.conv_id = c.id "
      "WHERE m.user_id = ? ORDER BY c.created_at, c.id");
  st.bindAll(caller.account.id);
  while (st.step()) out.push_back({st.text(0), st.text(1), st.integer(2), {}});
  // Peers are every other member, ordered by row id; for a direct conversation that is the one
  // other user.
  for (auto& conv : out) {
    auto peers = db_.prepare(
        "SELECT u.uid, u.login, u.display_name FROM members m JOIN users u ON u.id = m.user_id "
        "WHERE m.conv_id = ? AND m.user_id <> ? ORDER BY u.id");
    peers.bindAll(conv.id, caller.account.id);
    while (peers.step()) conv.peers.push_back({peers.text(0), peers.text(1), peers.text(2)});
  }
  return out;
}

// True only when a membership row exists; an unknown conversation id simply gives false, which
// callers report as not found.
bool Repo::isMember(const std::string& conv, std::int64_t userId) {
  return db_.prepare("SELECT 1 FROM members WHERE conv_id = ? AND user_id = ?").bindAll(conv, userId).step();
}

// Resolves every delivery to a member's published device, or refuses the lot.
Result<std::vector<std::int64_t>> Repo::recipients(const std::string& conv, const std::vector<Delivery>& deliveries) {
  std::vector<std::int64_t> ids;
  // Ids come back one per delivery and in the same order, so send can pair ids[i] with
  // deliveries[i]. A user with several devices appears once per entry.
  for (const auto& d : deliveries) {
    auto account = accountWhere("uid", d.uid);
    if (!account || !isMember(conv, account->id)) {
      return fail("recipient " + deviceName(d) + " is not in this conversation", 400);
    }
    auto device = db_.prepare("SELECT 1 FROM devices WHERE user_id = ? AND device_id = ?");
    if (!device.bindAll(account->id, d.deviceId).step()) return fail("unknown device " + deviceName(d), 400);
    ids.push_back(account->id);
  }
  return ids;
}

Result<std::int64_t> Repo::send(const Caller& caller, const std::string& conv, const std::string& kind,
                                const std::vector<Delivery>& deliveries, std::int64_t ttlSec) {
  std::lock_guard lock(mu_);
  if (!isMember(conv, caller.account.id)) return fail("conversation not found", 404);
  auto ids = recipients(conv, deliveries);
  if (!ids) return std::unexpected(ids.error());
  const std::int64_t now = nowMs_();
  // A ttl of 0 or less stores expires_at 0, meaning never. A ttl of 30 at now 1000000 gives
  // 1030000.
  const std::int64_t expiresAt = ttlSec > 0 ? now + ttlSec * 1000 : 0;
  Tx tx(db_);
  // Expired envelopes are never delivered again; sweeping them here keeps the
  // table from growing in a long-running server.
  db_.prepare("DELETE FROM envelopes WHERE expires_at > 0 AND expires_at <= ?").bindAll(now).run();
  // The counter rises once per send, so every envelope of one message shares one seq while their
  // ids stay distinct.
  auto bump = db_.prepare("UPDATE conversations SET last_seq = last_seq + 1 WHERE id = ? RETURNING last_seq");
  if (!bump.bindAll(conv).step()) throw Failure("conversation vanished");
  const std::int64_t seq = bump.integer(0);
  bump.run();
  for (std::size_t i = 0; i < deliveries.size(); ++i) {
    db_.prepare(
           "INSERT INTO envelopes (conv_id, seq, sender_id, sender_device, kind, recipient_id, recipient_device, "
           "content, created_at, expires_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")
        .bindAll(conv, seq, caller.account.id, caller.deviceId, kind, (*ids)[i], deliveries[i].deviceId,
                 deliveries[i].content, now, expiresAt)
        .run();
  }
  tx.commit();
  return seq;
}

// Reads rows in kEnvelopeSelect column order until the statement is done.
std::vector<EnvelopeDTO> Repo::envelopes(Stmt& st) {
  std::vector<EnvelopeDTO> out;
  while (st.step()) {
    out.push_back(EnvelopeDTO{st.integer(0), st.text(1), st.integer(2), st.text(3), st.integer(4), st.text(5),
                           st.text(6), st.integer(7), st.integer(8)});
  }
  return out;
}

Result<std::vector<EnvelopeDTO>> Repo::history(const Caller& caller, const std::string& conv, std::int64_t before,
                                            std::int64_t limit) {
  std::lock_guard lock(mu_);
  if (!isMember(conv, caller.account.id)) return fail("conversation not found", 404);
  // A before of 0 or less sets no upper bound on seq; otherwise only seqs below it pass. The
  // newest limit rows are read in descending order, then reversed so the caller gets them oldest
  // first.
  auto st = db_.prepare(std::string(kEnvelopeSelect) +
                        "WHERE e.conv_id = ? AND e.recipient_id = ? AND e.recipient_device = ? "
                        "AND (e.expires_at = 0 OR e.expires_at > ?) AND (? <= 0 OR e.seq < ?) "
                        "ORDER BY e.seq DESC, e.id DESC LIMIT ?");
  st.bindAll(conv, caller.account.id, caller.deviceId, nowMs_(), before, before, limit);
  auto out = envelopes(st);
  std::reverse(out.begin(), out.end());
  return out;
}

std::vector<EnvelopeDTO> Repo::sync(const Caller& caller, std::int64_t afterId, std::int64_t limit) {
  std::lock_guard lock(mu_);
  // Pages by envelope id across all conversations: the caller passes the last id it saw and gets
  // up to limit newer, unexpired envelopes in ascending id order.
  auto st = db_.prepare(std::string(kEnvelopeSelect) +
                        "WHERE e.recipient_id = ? AND e.recipient_device = ? AND e.id > ? "
                        "AND (e.expires_at = 0 OR e.expires_at > ?) ORDER BY e.id LIMIT ?");
  st.bindAll(caller.account.id, caller.deviceId, afterId, nowMs_(), limit);
  return envelopes(st);
}

Result<std::string> Repo::createAttachment(const Caller& caller, const std::string& conv, std::int64_t size,
                                           bool encrypted, const Bytes& uploadDigest) {
  std::lock_guard lock(mu_);
  if (!isMember(conv, caller.account.id)) return fail("conversation not found", 404);
  // The row exists before any data: data stays NULL, and the upload token's digest is kept until
  // uploadAttachment uses it.
  std::string id = randomHexId(16);
  db_.prepare(
         "INSERT INTO attachments (id, conv_id, owner_id, size, encrypted, upload_digest, data, created_at) "
         "VALUES (?, ?, ?, ?, ?, ?, NULL, ?)")
      .bindAll(id, conv, caller.account.id, size, encrypted ? 1 : 0, uploadDigest, nowMs_())
      .run();
  return id;
}

Status Repo::uploadAttachment(const std::string& id, const Bytes& uploadDigest, const std::string& data) {
  std::lock_guard lock(mu_);
  auto st = db_.prepare("SELECT size, upload_digest FROM attachments WHERE id = ?");
  if (!st.bindAll(id).step()) return fail("attachment not found", 404);
  // A used token is cleared, so a second upload fails the same way as a wrong one.
  if (st.isNull(1) || !sameDigest(st.blob(1), uploadDigest)) return fail("invalid upload token", 403);
  // The body must match the size declared at creation. A 10-byte body against a declared 12 is
  // refused, and the token stays usable.
  if (static_cast<std::int64_t>(data.size()) != st.integer(0)) {
    return fail("body size does not match the declared size", 400);
  }
  auto store = db_.prepare("UPDATE attachments SET data = ?, upload_digest = NULL WHERE id = ?");
  // The body is stored as a BLOB even though it arrives in a string; clearing upload_digest in the
  // same statement makes the token single-use.
  store.bindBlob(1, data).bind(2, std::string_view(id)).run();
  return {};
}

Result<std::string> Repo::attachment(const Caller& caller, const std::string& id) {
  std::lock_guard lock(mu_);
  auto st = db_.prepare("SELECT conv_id, data FROM attachments WHERE id = ?");
  if (!st.bindAll(id).step()) return fail("attachment not found", 404);
  // Access follows conversation membership, not ownership, and it is checked before upload state,
  // so a non-member gets 403 even before the upload.
  if (!isMember(st.text(0), caller.account.id)) return fail("forbidden", 403);
  if (st.isNull(1)) return fail("attachment not uploaded", 404);
  return st.blobText(1);
}

}  // namespace zivra::devserver
