// The Bridge's fields and events, and the account and vault operations:
// opening or creating the vault, signing in, starting the sync engine,
// signing out and reporting who is signed in.
#include "bridge.h"

#include <filesystem>
#include <map>
#include <system_error>
#include <utility>

#include "crypto_prims.h"
#include "rpc.h"
#include "x3dh.h"

namespace zivra {

using nlohmann::json;

namespace {

// Every sign-in registers this one device id: connectLocked sets it on the client and records it
// in the vault as Device.
constexpr std::int64_t kDeviceID = 2;
// The count of one-time keys drawn per sign-in; ids that repeat collapse in the map, so fewer than
// this may be uploaded.
constexpr int kOneTimeKeys = 50;

// Length counts bytes, and each byte must be a lowercase ASCII letter, digit or underscore:
// "bob_1" passes, "Bob" fails on 'B', "ab" fails on length.
Status checkLogin(const std::string& login) {
  if (login.size() < 3 || login.size() > 32) return fail("логин: от 3 до 32 символов");
  for (char c : login) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) {
      return fail("логин: только латиница в нижнем регистре, цифры и _");
    }
  }
  return {};
}

// Counts bytes, not characters; connectLocked applies it only when registering, since an existing
// account's password is the server's to judge.
Status checkAccountPassword(const std::string& password) {
  if (password.size() < 10) return fail("пароль аккаунта — минимум 10 символов");
  return {};
}

// Assembles four random bytes big-endian: bytes 01 02 03 04 give 0x01020304.
std::uint32_t randomU32() {
  const Bytes b = random(4);
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
         std::uint32_t{b[3]};
}

std::string okObject() { return rpcResult(json{{"ok", true}}); }

}  // namespace

// An empty path is never a vault; a filesystem error leaves ec set and exists returns false, so an
// unreadable path also counts as absent.
bool vaultExists(const std::string& path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::exists(path, ec);
}

// ---------------------------------------------------------------- fields

Bridge::Bridge(std::string path) : Bridge(std::move(path), ZIVRA_DEFAULT_SERVER) {}

Bridge::Bridge(std::string path, std::string defaultServer)
    : defaultServer_(std::move(defaultServer)), path_(std::move(path)) {}

// Clears the store too, so every reference the Bridge holds is released and the engine is stopped.
Bridge::~Bridge() { dropConnection(/*clearStore=*/true); }

Bridge::Refs Bridge::refs() const {
  std::lock_guard lock(mu_);
  return Refs{store_, api_, msg_, sync_};
}

std::shared_ptr<WebView> Bridge::window() const {
  std::lock_guard lock(mu_);
  return win_;
}

void Bridge::setWindow(std::shared_ptr<WebView> win) {
  std::lock_guard lock(mu_);
  win_.swap(win);  // the old window is released after the lock
}

std::shared_ptr<Store> Bridge::store() const {
  std::lock_guard lock(mu_);
  return store_;
}

std::shared_ptr<API> Bridge::api() const {
  std::lock_guard lock(mu_);
  return api_;
}

std::shared_ptr<Messenger> Bridge::messenger() const {
  std::lock_guard lock(mu_);
  return msg_;
}

std::shared_ptr<SyncEngine> Bridge::syncEngine() const {
  std::lock_guard lock(mu_);
  return sync_;
}

std::string Bridge::path() const {
  std::lock_guard lock(mu_);
  return path_;
}

std::string Bridge::curConv() const {
  std::lock_guard lock(mu_);
  return curConv_;
}

void Bridge::setCurConv(std::string conv) {
  std::lock_guard lock(mu_);
  curConv_.swap(conv);
}

std::string Bridge::convOrCurrent(const std::string& conv) const {
  return conv.empty() ? curConv() : conv;
}

void Bridge::setStore(std::shared_ptr<Store> store) {
  std::lock_guard lock(mu_);
  store_.swap(store);
}

// old is declared outside the locked block, so the replaced objects are released only when the
// function returns, after the lock is gone.
void Bridge::dropConnection(bool clearStore) {
  Refs old;
  {
    std::lock_guard lock(mu_);
    old.api = std::exchange(api_, nullptr);
    old.msg = std::exchange(msg_, nullptr);
    old.sync = std::exchange(sync_, nullptr);
    if (clearStore) old.store = std::exchange(store_, nullptr);
  }
  // Stopping waits for a poll, whose update callback reads the fields: never
  // under the lock.
  if (old.sync) old.sync->Stop();
}

// ---------------------------------------------------------------- events

void Bridge::emit(const std::string& name, const std::string& payloadJSON) {
  // window() copies the pointer under mu_; Emit then runs without the lock held.
  if (auto win = window()) win->Emit(name, payloadJSON);
}

// ---------------------------------------------------------------- signing in

Status Bridge::connectLocked(const std::string& server, const std::string& login,
                             const std::string& password, const std::string& invite,
                             bool registering) {
  // The login's form is checked before any network call, and an open store is required because the
  // new keys and session are written into it at the end.
  if (auto ok = checkLogin(login); !ok) return ok;
  const Refs current = refs();
  if (!current.store) return fail("хранилище не открыто");

  // An existing client is reused and re-pointed with setBase, so signing in to another server does
  // not need a fresh client.
  auto client = current.api ? current.api : newAPI(server);
  client->setBase(server);
  if (registering) {
    if (auto ok = checkAccountPassword(password); !ok) return ok;
  }
  client->setDevice(kDeviceID);
  auto auth = registering ? client->registerAccount(login, password, invite)
                          : client->login(login, password);
  // Up to here the Bridge's fields are untouched, so a refused sign-in leaves the previous
  // connection in place.
  if (!auth) return std::unexpected(auth.error());
  client->setToken(auth->token);

  // Fresh registration and signed pre-key ids and new device keys at every sign-in; they replace
  // whatever keys the vault held.
  const std::uint32_t registrationID = randomU32();
  const std::uint32_t signedPreKeyID = randomU32();
  DeviceKeys keys = generateDeviceKeys(registrationID, signedPreKeyID);
  std::map<std::int64_t, Bytes> otk;
  for (int i = 0; i < kOneTimeKeys; ++i) {
    const std::int64_t id = generateOneTimeKey();
    otk[id] = genPrivate();  // an id drawn twice keeps the later key
  }
  // Keys are uploaded before the fields are replaced, so api_ and msg_ never point at a session
  // whose keys the server lacks.
  if (auto put = client->putKeys(keys, otk); !put) return put;

  auto messenger = newMessenger(client, current.store);
  {
    std::lock_guard lock(mu_);
    api_ = client;
    // swap moves the previous Messenger into the local, so it is released at the end of the
    // function rather than under mu_.
    msg_.swap(messenger);
  }
  // The vault is written last, in one Do, with the server, login, uid, token, device and the keys
  // just uploaded.
  return current.store->Do([&](Vault& v) -> Status {
    v.Server = server;
    v.Login = login;
    v.UID = auth->uid;
    v.Token = auth->token;
    v.Device = kDeviceID;
    v.Keys = std::move(keys);
    v.OTKs = std::move(otk);
    return {};
  });
}

// The running engine is stopped before a new one is made, and the fields are read again afterwards
// because a sign-out may have cleared them in between.
void Bridge::startSync() {
  std::shared_ptr<SyncEngine> old;
  {
    std::lock_guard lock(mu_);
    old = std::exchange(sync_, nullptr);
  }
  if (old) old->Stop();

  const Refs r = refs();
  if (!r.api || !r.msg || !r.store) return;  // signed out meanwhile
  // The callback runs on the engine's thread under the engine's lock; it only
  // reads the vault and queues the event.
  auto engine = newSyncEngine(r.api, r.msg, r.store, [this] { emit("sync", chatListJSON()); });
  {
    std::lock_guard lock(mu_);
    old = std::exchange(sync_, engine);
  }
  if (old) old->Stop();  // another sign-in started one meanwhile
  engine->Start();
}

// ---------------------------------------------------------------- operations

std::string Bridge::HasVault() { return rpcResult(json{{"exists", vaultExists(path())}}); }

// Unlike Login and Register this starts no sync engine. The store is installed before connecting
// because connectLocked requires an open one; a refused sign-in leaves the new vault open.
std::string Bridge::CreateVault(const std::string& vaultPassword, const std::string& server,
                                const std::string& login, const std::string& password,
                                const std::string& invite) {
  if (vaultPassword.size() < 6) return rpcResult(Error{"пароль хранилища — минимум 6 символов"});
  const std::string file = path();
  if (vaultExists(file)) return rpcResult(Error{"хранилище уже создано"});
  auto store = NewVault(file, vaultPassword);
  if (!store) return rpcResult(store.error());
  setStore(*store);
  if (auto ok = connectLocked(server, login, password, invite, true); !ok) {
    return rpcResult(ok.error());
  }
  return rpcResult(json{{"login", login}, {"server", server}});
}

std::string Bridge::UnlockVault(const std::string& vaultPassword) {
  // The vault is opened first, so a wrong password leaves the current store and connection as they
  // were.
  auto opened = OpenVault(path(), vaultPassword);
  if (!opened) return rpcResult(opened.error());
  std::shared_ptr<Store> store = *opened;
  // A connection over the vault opened before must not outlive it.
  dropConnection(/*clearStore=*/false);
  setStore(store);

  std::string server, token;
  std::int64_t device = 0;
  store->View([&](const Vault& v) {
    server = v.Server;
    token = v.Token;
    device = v.Device;
  });
  // The store stays installed without a session, so Login or Register can follow on the same
  // vault.
  if (token.empty()) return rpcResult(Error{"в хранилище нет сессии — войдите заново"});

  // A new client is built from the stored server, token and device; no sign-in request is made
  // here.
  auto client = newAPI(server);
  client->setToken(token);
  client->setDevice(device);
  auto messenger = newMessenger(client, store);
  {
    std::lock_guard lock(mu_);
    api_ = client;
    msg_ = messenger;
  }
  startSync();
  return rpcResult(json{{"server", server}});
}

std::string Bridge::Login(const std::string& server, const std::string& login,
                          const std::string& password, const std::string& invite) {
  if (!store()) return rpcResult(Error{"хранилище не открыто"});
  if (auto ok = connectLocked(server, login, password, invite, false); !ok) {
    return rpcResult(ok.error());
  }
  startSync();
  return rpcResult(json{{"login", login}});
}

std::string Bridge::Register(const std::string& server, const std::string& login,
                             const std::string& password, const std::string& invite) {
  if (!store()) return rpcResult(Error{"хранилище не открыто"});
  if (auto ok = connectLocked(server, login, password, invite, true); !ok) {
    return rpcResult(ok.error());
  }
  startSync();
  return rpcResult(json{{"login", login}});
}

// The engine stops before the server logout so no poll runs with a token being revoked. The
// logout's outcome is not checked, and the token is cleared from the vault either way.
std::string Bridge::Logout() {
  const Refs r = refs();
  // Without a vault there is no sign-in to end.
  if (!r.store) return rpcResult(Error{"хранилище не открыто"});
  if (r.sync) r.sync->Stop();
  if (r.api) r.api->logout();
  Status saved = r.store->Do([](Vault& v) -> Status {
    v.Token.clear();
    return {};
  });
  dropConnection(/*clearStore=*/false);
  setCurConv({});
  // Only a failure to save the cleared token is reported; the connection and current conversation
  // are dropped in both cases.
  return saved ? okObject() : rpcResult(saved.error());
}

std::string Bridge::Me() {
  const Refs r = refs();
  if (!r.store) return rpcResult(Error{"хранилище не открыто"});
  json out = json::object();
  // Reads whatever the vault holds, so after Logout the login, server and uid of the last sign-in
  // are still returned.
  r.store->View([&](const Vault& v) {
    out["login"] = v.Login;
    out["server"] = v.Server;
    out["uid"] = v.UID;
  });
  return rpcResult(out);
}

}  // namespace zivra
