// Repo is everything the dev server stores, over one SQLite database:
// accounts and invites, bearer tokens (as digests), device key bundles with
// their one-time keys, direct conversations, per-device message envelopes and
// attachments.
//
// Expected refusals (unknown user, not a member, taken login...) come back as
// errors carrying the HTTP status and English text the client expects; a
// database fault throws Failure. The schema is created when a Repo is made.
//
// Thread-safe: one mutex serialises every use of the single connection. No
// call does anything slow under it besides SQL; password hashing happens
// before a call, in the caller.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "credentials.h"
#include "db.h"
#include "limits.h"
#include "core/result.h"
#include "server/wire.h"

namespace zivra::devserver {

struct Account {
  std::int64_t id = 0;  // row id, never shown to clients
  std::string uid;
  std::string login;
  std::string displayName;
  bool isAdmin = false;
};

// Who a bearer token speaks for.
struct Caller {
  Account account;
  std::int64_t deviceId = 0;
};

// One envelope of a message, addressed to one device.
struct Delivery {
  std::string uid;
  std::int64_t deviceId = 0;
  std::string content;
};

class Repo {
 public:
  Repo(Db db, Clock nowMs);
  Repo(const Repo&) = delete;
  Repo& operator=(const Repo&) = delete;

  // Codes already known keep their state.
  void addInvites(const std::vector<std::string>& codes);

  // With an invite, the code must be unused and is spent with the new account.
  Result<Account> createAccount(const std::string& login, const PasswordHash& password,
                                const std::string* invite);
  std::optional<std::pair<Account, PasswordHash>> credentialsOf(const std::string& login);

  void addToken(const Bytes& digest, const Account& account, std::int64_t deviceId);
  std::optional<Caller> callerOf(const Bytes& digest);
  void revokeToken(const Bytes& digest);

  std::optional<Account> accountByUid(const std::string& uid);
  std::optional<Account> accountByLogin(const std::string& login);

  // Replaces the caller's device bundle and all its one-time keys; the
  // upload's device is the caller's.
  void putKeys(const Caller& caller, const KeysUpload& upload);
  // Every device of the user in device order; each listed one-time key is
  // removed, so it is handed out once.
  Result<std::vector<BundleDevice>> takeBundles(const std::string& uid);

  // The same pair of users always gets the same conversation.
  Result<std::string> openDirect(const Caller& caller, const std::string& peerUid);
  std::vector<ConvInfo> conversations(const Caller& caller);

  // Stores one envelope per delivery under the conversation's next sequence
  // number and returns it. ttlSec <= 0 stores envelopes that never expire.
  Result<std::int64_t> send(const Caller& caller, const std::string& conv, const std::string& kind,
                            const std::vector<Delivery>& deliveries, std::int64_t ttlSec);
  // The newest `limit` unexpired envelopes for the caller's device with
  // seq < before (no bound when before <= 0), in ascending seq order.
  Result<std::vector<EnvelopeDTO>> history(const Caller& caller, const std::string& conv, std::int64_t before,
                                        std::int64_t limit);
  // Unexpired envelopes for the caller's device with id > afterId, ascending.
  std::vector<EnvelopeDTO> sync(const Caller& caller, std::int64_t afterId, std::int64_t limit);

  Result<std::string> createAttachment(const Caller& caller, const std::string& conv, std::int64_t size,
                                       bool encrypted, const Bytes& uploadDigest);
  // Accepts the bytes once, for the matching upload token and declared size.
  Status uploadAttachment(const std::string& id, const Bytes& uploadDigest, const std::string& data);
  Result<std::string> attachment(const Caller& caller, const std::string& id);

 private:
  void createSchema();
  std::optional<Account> accountWhere(const char* column, const std::string& value);
  bool isMember(const std::string& conv, std::int64_t userId);
  Result<std::vector<std::int64_t>> recipients(const std::string& conv, const std::vector<Delivery>& deliveries);
  std::vector<EnvelopeDTO> envelopes(Stmt& st);

  std::mutex mu_;  // guards db_
  Db db_;
  const Clock nowMs_;
};

}  // namespace zivra::devserver
