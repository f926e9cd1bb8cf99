#include "bridge/account.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <system_error>
#include <vector>

#include "bridge/chats.h"
#include "bridge/views.h"
#include "crypto/crypto_prims.h"
#include "platform/data_folder.h"
#include "platform/platform.h"
#include "protocol/x3dh.h"

namespace zivra {

namespace {

constexpr std::int64_t kDeviceID = 2;
constexpr int kOneTimeKeys = 50;

Status checkLogin(const std::string& login) {
  if (login.size() < 3 || login.size() > 32) return fail("логин: от 3 до 32 символов");
  for (char c : login) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) {
      return fail("логин: только латиница в нижнем регистре, цифры и _");
    }
  }
  return {};
}

Status checkAccountPassword(const std::string& password) {
  if (password.size() < 10) return fail("пароль аккаунта — минимум 10 символов");
  return {};
}

std::uint32_t randomU32() {
  const Bytes b = random(4);
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
         std::uint32_t{b[3]};
}

std::unexpected<Error> noVault() { return fail("хранилище не открыто"); }

// What the vault records of a sign-in, as one unit.
struct SignInRecord {
  std::string server, login, uid, token;
  std::int64_t device = 0;
  std::optional<DeviceKeys> keys;
  std::map<std::int64_t, Bytes> otks;
};

void swapSignIn(Vault& v, SignInRecord& r) {
  std::swap(v.Server, r.server);
  std::swap(v.Login, r.login);
  std::swap(v.UID, r.uid);
  std::swap(v.Token, r.token);
  std::swap(v.Device, r.device);
  std::swap(v.Keys, r.keys);
  std::swap(v.OTKs, r.otks);
}

}  // namespace

bool vaultExists(const std::string& path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::exists(platform::pathOf(path), ec);
}

Status connectAccount(Bridge& b, const std::string& server, const std::string& login,
                      const std::string& password, const std::string& invite, bool registering) {
  if (auto ok = checkLogin(login); !ok) return ok;
  const auto store = b.store();
  if (!store) return noVault();
  if (registering) {
    if (auto ok = checkAccountPassword(password); !ok) return ok;
  }

  // A client of its own, aimed only at the typed server and holding no
  // token: the current connection's token never reaches another server, and
  // the current connection goes on untouched until this one is complete.
  auto client = std::make_shared<API>(server);
  client->setDevice(kDeviceID);
  // Reachable from the close path while it works; forgotten when it ends.
  b.setSigningIn(client);
  struct Forget {
    Bridge& b;
    ~Forget() { b.setSigningIn(nullptr); }
  } forget{b};
  auto auth = registering ? client->registerAccount(login, password, invite)
                          : client->login(login, password);
  if (!auth) return std::unexpected(auth.error());
  client->setToken(auth->token);

  const std::uint32_t registrationID = randomU32();
  const std::uint32_t signedPreKeyID = randomU32();
  DeviceKeys keys = generateDeviceKeys(registrationID, signedPreKeyID);
  std::map<std::int64_t, Bytes> otk;
  for (int i = 0; i < kOneTimeKeys; ++i) {
    const std::int64_t id = generateOneTimeKey();
    otk[id] = genPrivate();  // an id drawn twice keeps the later key
  }
  if (auto put = client->putKeys(keys, otk); !put) return put;

  // A failed save keeps the change in memory; swapping back puts the old
  // sign-in in place, so the vault goes on saying what the running
  // connection is.
  SignInRecord record{server, login, auth->uid, auth->token, kDeviceID, std::move(keys), std::move(otk)};
  Status saved = store->Do([&](Vault& v) -> Status {
    swapSignIn(v, record);
    return {};
  });
  if (!saved) {
    (void)store->Do([&](Vault& v) -> Status {
      swapSignIn(v, record);
      return {};
    });
    return saved;
  }
  b.setConnection(client, std::make_shared<Messenger>(client, store));
  return {};
}

void startSync(Bridge& b) {
  // The callback runs on the engine's thread under the engine's lock; it only
  // reads the vault and hands the event to the window.
  b.startSync([&b](const ChangedChats& changed) {
    if (auto store = b.store()) b.emit("sync", syncEventView(Chats(*store), changed));
  });
}

bool HasVault(const Bridge& b) { return vaultExists(b.path()); }

Status CreateVault(Bridge& b, const std::string& vaultPassword, const std::string& server,
                   const std::string& login, const std::string& password, const std::string& invite) {
  if (vaultPassword.size() < 6) return fail("пароль хранилища — минимум 6 символов");
  const std::string file = b.path();
  if (vaultExists(file)) return fail(ErrorKind::Conflict, "хранилище уже создано");
  auto store = NewVault(file, vaultPassword);
  if (!store) return std::unexpected(store.error());
  b.setStore(*store);
  return connectAccount(b, server, login, password, invite, true);
}

bool holdsSignIn(const Store& store) {
  bool held = false;
  store.View([&](const Vault& v) { held = !v.Token.empty() && v.Device != 0 && !v.Server.empty(); });
  return held;
}

Result<std::string> UnlockVault(Bridge& b, const std::string& vaultPassword) {
  auto opened = OpenVault(b.path(), vaultPassword);
  if (!opened) return std::unexpected(opened.error());
  return connectStored(b, *opened);
}

Result<std::string> connectStored(Bridge& b, std::shared_ptr<Store> store) {
  // A connection over the vault opened before must not outlive it.
  b.dropConnection(/*clearStore=*/false);
  b.setStore(store);

  std::string server, token;
  std::int64_t device = 0;
  store->View([&](const Vault& v) {
    server = v.Server;
    token = v.Token;
    device = v.Device;
  });
  if (token.empty()) return fail(ErrorKind::Auth, "в хранилище нет сессии — войдите заново");

  auto client = std::make_shared<API>(server);
  client->setToken(token);
  client->setDevice(device);
  b.setConnection(client, std::make_shared<Messenger>(client, store));
  startSync(b);
  return server;
}

Status SignIn(Bridge& b, const std::string& server, const std::string& login,
              const std::string& password, const std::string& invite, bool registering) {
  if (!b.store()) return noVault();
  if (auto ok = connectAccount(b, server, login, password, invite, registering); !ok) return ok;
  startSync(b);
  return {};
}

Status Logout(Bridge& b) {
  const Connection r = b.connection();
  if (!r.store) return noVault();
  if (r.sync) r.sync->Stop();
  if (r.api) r.api->logout();
  Status saved = r.store->Do([](Vault& v) -> Status {
    v.Token.clear();
    return {};
  });
  b.dropConnection(/*clearStore=*/false);
  b.setCurConv({});
  return saved;
}

SignedInAccount Me(const Store& store) {
  SignedInAccount out;
  store.View([&](const Vault& v) { out = {v.Login, v.Server, v.UID}; });
  return out;
}

Status forgetLogin(Bridge& b) {
  std::string vault = b.path();
  if (vault.empty()) vault = defaultStatePath();

  // The connection goes first: an engine left polling would save the vault
  // again right after its file was removed.
  b.dropConnection(/*clearStore=*/true);

  std::vector<std::string> failed;
  for (const std::string& file : {vault, keyFileOf(vault), markerFileOf(vault)}) {
    std::error_code ec;
    std::filesystem::remove(platform::pathOf(file), ec);  // a missing file is no failure
    if (ec) failed.push_back(file);
  }
  if (failed.empty()) return {};
  std::string list;
  for (const auto& file : failed) list += (list.empty() ? "" : ", ") + file;
  return fail(ErrorKind::Io, "не удалось удалить: " + list);
}

}  // namespace zivra
