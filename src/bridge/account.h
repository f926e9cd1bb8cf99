// The account and vault operations behind the page's sign-in methods:
// whether a vault exists, creating and unlocking it, signing in, registering,
// signing out, who is signed in, and forgetting the sign-in with its files.
// Here too is the sign-in step every road in shares (connectAccount) and the
// start of the sync engine with its "sync" event. They return domain values;
// views makes the page's JSON of them.
//
// What they touch: the Bridge's fields (through its members), the vault
// (NewVault, OpenVault, and Store::Do for the sign-in record), the server
// (sign-in, key upload, sign-out) and the vault's files on disk.
// Every operation is safe on any thread; none holds a lock across another.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "bridge/bridge.h"
#include "core/result.h"

namespace zivra {

// The side files of a vault at `vault`: quick sign-in's key file, the
// marker that says quick sign-in made the vault, and the same key sealed
// under the account's password, which opens the vault again after a sign-out
// took the key file away.
inline std::string keyFileOf(const std::string& vault) { return vault + ".key"; }
inline std::string markerFileOf(const std::string& vault) { return vault + ".ver"; }
inline std::string passwordKeyFileOf(const std::string& vault) { return vault + ".pwkey"; }

// Whether two server addresses name the same server: the same text once
// trailing "/" are gone.
bool sameServer(std::string_view a, std::string_view b);

// The server address a person typed (the --server switch, the sign-in
// page's "Сервер"), made ready for the server client: surrounding white
// space and trailing "/" gone, the scheme in lower case. It must be http://
// or https://, name a host (a name, an IPv4 address or a bracketed IPv6
// one) and may add a port (1 to 65535) and a path; user names, queries and
// fragments are refused. Errors (Invalid) say in Russian what is wrong.
Result<std::string> serverAddress(std::string_view typed);

// True when anything exists at the path (a file, a folder, ...).
bool vaultExists(const std::string& path);

// Whether anything exists at the Bridge's vault path.
bool HasVault(const Bridge& b);
// Makes a new vault at the vault path and registers the account in it; no
// sync engine starts.
Status CreateVault(Bridge& b, const std::string& vaultPassword, const std::string& server,
                   const std::string& login, const std::string& password, const std::string& invite);
// Opens the vault, drops any connection over a vault opened before, and
// connects with the sign-in the vault holds; the server of that sign-in.
Result<std::string> UnlockVault(Bridge& b, const std::string& vaultPassword);
// UnlockVault's part after the vault is open: makes `store` the Bridge's and
// connects with the sign-in it holds and starts the sync engine. The server
// of that sign-in.
Result<std::string> connectStored(Bridge& b, std::shared_ptr<Store> store);
// True when the vault holds a sign-in to resume: a token, a device and a
// server. A sign-out clears the token, so a signed-out vault holds none.
bool holdsSignIn(const Store& store);
// Signs in (or registers) over the open vault with connectAccount, then
// starts the sync engine. "хранилище не открыто" without a vault.
Status SignIn(Bridge& b, const std::string& server, const std::string& login,
              const std::string& password, const std::string& invite, bool registering);
// Ends the sign-in and keeps the vault open. With no vault open there is no
// sign-in to end: the error "хранилище не открыто".
Status Logout(Bridge& b);
// Who the open vault's account is.
struct SignedInAccount {
  std::string login, server, uid;
};
SignedInAccount Me(const Store& store);
// Removes the vault and its side files and drops every reference; a
// running sync engine is stopped first, so it cannot write the vault back.
Status forgetLogin(Bridge& b);

// The sign-in step shared by every way in: checks the login (and, when
// registering, the password), signs in or registers through a new server
// client aimed at `server` and holding no token and writes the sign-in into
// the open vault. The same account at the same server goes on as the same
// device: its keys stay, and are published again (with a fresh batch of
// one-time pre-keys) only when the server no longer hands out ours. Another
// account or server gets new device keys and starts over from sync cursor 0
// with no chats and no sessions. Only when all of that succeeded does the
// new connection become the Bridge's; on any failure before the vault is
// written the running connection, its engine, its server and its token stay
// exactly as they were.
Status connectAccount(Bridge& b, const std::string& server, const std::string& login,
                      const std::string& password, const std::string& invite, bool registering);

// Starts a new sync engine whose updates reach the page as the "sync" event,
// naming the chats that changed beside the chat list. After a poll that
// changed the vault it tops up the one-time pre-keys (stockOneTimeKeys);
// with checkPublished, the first poll the server answers also asks whether
// the server still hands out one of ours (a resumed sign-in has not asked).
void startSync(Bridge& b, bool checkPublished = false);

// One-time pre-keys: how many a batch holds, below how many unused ones in
// the vault a new batch goes out, and how many private keys the vault keeps
// (envelopes still on their way may name keys no longer published).
inline constexpr int kOneTimeKeyBatch = 50;
inline constexpr std::size_t kFewOneTimeKeys = 10;
inline constexpr std::size_t kKeptOneTimeKeys = 200;

// Publishes a fresh batch of one-time pre-keys beside the vault's unchanged
// device keys when the vault holds fewer than kFewOneTimeKeys, or always
// with `serverHasNone`. The server's set is replaced, the vault's grows by
// the batch; past kKeptOneTimeKeys, keys of earlier batches go first. Nothing to do
// for a vault without device keys. The network call runs without the vault
// lock; the batch is filed only once the server took it.
Status stockOneTimeKeys(const API& api, Store& store, bool serverHasNone = false);

// Whether the server still hands out this device's keys (`uid`, `device`)
// with a one-time pre-key. Asking costs one of them, as any peer's asking
// does. False on any failure.
bool publishedWithOneTimeKey(const API& api, const std::string& uid, std::int64_t device,
                             const DeviceKeys& keys);

}  // namespace zivra
