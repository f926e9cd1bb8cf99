#include "bridge/account.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <system_error>
#include <vector>

#include "bridge/chats.h"
#include "bridge/views.h"
#include "core/text.h"
#include "crypto/crypto_prims.h"
#include "platform/data_folder.h"
#include "platform/log.h"
#include "platform/platform.h"
#include "protocol/x3dh.h"

namespace zivra {

namespace {

constexpr std::int64_t kDeviceID = 2;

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

// What a vault holds of the conversations of one account at one server.
struct ConversationState {
  std::map<std::string, SessionState> sessions;
  std::map<std::string, std::string> byPeer;
  std::map<std::string, Chat> chats;
  std::vector<HeldEnvelope> held;
  std::int64_t cursor = 0;
};

void swapConversations(Vault& v, ConversationState& c) {
  std::swap(v.Sessions, c.sessions);
  std::swap(v.ByPeer, c.byPeer);
  std::swap(v.Chats, c.chats);
  std::swap(v.Held, c.held);
  std::swap(v.SyncCursor, c.cursor);
}

std::map<std::int64_t, Bytes> newOneTimeKeys() {
  std::map<std::int64_t, Bytes> otk;
  for (int i = 0; i < kOneTimeKeyBatch; ++i) {
    const std::int64_t id = generateOneTimeKey();
    otk[id] = genPrivate();  // an id drawn twice keeps the later key
  }
  return otk;
}

// The kept keys with a new batch added; ids are random, so which key is
// oldest is not known: keys of earlier batches make room, never the new one.
void addBatch(std::map<std::int64_t, Bytes>& kept, const std::map<std::int64_t, Bytes>& batch) {
  for (const auto& [id, key] : batch) kept[id] = key;
  for (auto it = kept.begin(); kept.size() > kKeptOneTimeKeys && it != kept.end();) {
    it = batch.contains(it->first) ? std::next(it) : kept.erase(it);
  }
}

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

namespace {

bool hostNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

bool ipv6Char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
}

// "host", "host:port", "[v6]" or "[v6]:port"; the port's absence is fine.
Status checkAuthority(std::string_view authority) {
  std::string_view host = authority, port;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return fail("в адресе сервера не закрыта скобка ]");
    host = authority.substr(1, close - 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return fail("после ] в адресе сервера может идти только :порт");
    if (rest == ":") return fail("в адресе сервера после : нет порта");
    if (!rest.empty()) port = rest.substr(1);
    if (host.empty() || !std::all_of(host.begin(), host.end(), ipv6Char)) {
      return fail("в адресе сервера неверный IPv6-адрес");
    }
  } else {
    const std::size_t colon = authority.find(':');
    if (colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
      if (port.empty()) return fail("в адресе сервера после : нет порта");
    }
    if (host.empty()) return fail("в адресе сервера нет имени хоста");
    if (!std::all_of(host.begin(), host.end(), hostNameChar) || host.starts_with('.') || host.starts_with('-')) {
      return fail("в имени хоста сервера допустимы латинские буквы, цифры, точка и дефис");
    }
  }
  if (port.empty()) return {};
  const bool digits = port.size() <= 5 && std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
  const int number = digits ? std::stoi(std::string(port)) : 0;
  if (number < 1 || number > 65535) return fail("порт сервера — число от 1 до 65535");
  return {};
}

}  // namespace

Result<std::string> serverAddress(std::string_view typed) {
  std::string text = trimSpace(typed);
  if (text.empty()) return fail("укажите адрес сервера, например https://example.org");
  const std::size_t sep = text.find("://");
  const std::string scheme = sep == std::string::npos ? std::string() : asciiLower(text.substr(0, sep));
  if (scheme != "http" && scheme != "https") {
    return fail("адрес сервера начинается с http:// или https://, например https://example.org");
  }
  std::string rest = text.substr(sep + 3);
  if (rest.find_first_of("?# \t") != std::string::npos) {
    return fail("в адресе сервера не должно быть пробелов, ? и #");
  }
  const std::size_t slash = rest.find('/');
  const std::string_view authority = std::string_view(rest).substr(0, slash);
  if (authority.find('@') != std::string_view::npos) return fail("в адресе сервера не должно быть имени пользователя");
  if (auto ok = checkAuthority(authority); !ok) return std::unexpected(ok.error());
  while (rest.ends_with('/')) rest.pop_back();
  return scheme + "://" + rest;
}

bool sameServer(std::string_view a, std::string_view b) {
  while (a.ends_with('/')) a.remove_suffix(1);
  while (b.ends_with('/')) b.remove_suffix(1);
  return a == b;
}

bool publishedWithOneTimeKey(const API& api, const std::string& uid, std::int64_t device,
                             const DeviceKeys& keys) {
  auto bundles = api.fetchBundles(uid);
  if (!bundles) return false;
  for (const PreKeyBundle& bundle : *bundles) {
    if (bundle.DeviceID != device) continue;
    return bundle.IdentityKey == keys.IdentityPub && bundle.SignedPreKey == keys.SignedPreKeyPub &&
           bundle.SignedPreKeyID == keys.SignedPreKeyID && bundle.OneTimeKey.has_value();
  }
  return false;
}

Status stockOneTimeKeys(const API& api, Store& store, bool serverHasNone) {
  std::optional<DeviceKeys> keys;
  std::size_t held = 0;
  store.View([&](const Vault& v) {
    keys = v.Keys;
    held = v.OTKs.size();
  });
  if (!keys || (!serverHasNone && held >= kFewOneTimeKeys)) return {};
  const auto batch = newOneTimeKeys();
  if (auto put = api.putKeys(*keys, batch); !put) return put;
  return store.Do([&](Vault& v) -> Status {
    // Signed in again with other keys meanwhile: this batch is not theirs.
    if (v.Keys != keys) return {};
    addBatch(v.OTKs, batch);
    return {};
  });
}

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

  // The vault's device goes on when the account and the server are the same:
  // envelopes sealed for its keys while it was signed out must still open.
  std::string oldServer, oldUID;
  std::optional<DeviceKeys> oldKeys;
  std::size_t oldOneTimeKeys = 0;
  store->View([&](const Vault& v) {
    oldServer = v.Server;
    oldUID = v.UID;
    if (v.Device == kDeviceID) oldKeys = v.Keys;
    oldOneTimeKeys = v.OTKs.size();
  });
  const bool sameAccount = !oldUID.empty() && oldUID == auth->uid && sameServer(oldServer, server);
  const bool otherAccount = !oldUID.empty() && !sameAccount;
  const bool keepKeys = sameAccount && oldKeys.has_value();

  DeviceKeys keys;
  std::map<std::int64_t, Bytes> batch;
  if (keepKeys) {
    keys = *oldKeys;
    if (oldOneTimeKeys < kFewOneTimeKeys || !publishedWithOneTimeKey(*client, auth->uid, kDeviceID, keys)) {
      batch = newOneTimeKeys();
    }
  } else {
    keys = generateDeviceKeys(randomU32(), randomU32());
    batch = newOneTimeKeys();
  }
  if (!batch.empty()) {
    if (auto put = client->putKeys(keys, batch); !put) return put;
  }

  // Another account's conversations are not this one's: the engine polling
  // for them stops before the vault forgets them, or it would file the old
  // server's envelopes and cursor over the fresh start.
  if (otherAccount) {
    if (auto engine = b.syncEngine()) engine->Stop();
  }
  // A failed save keeps the change in memory; swapping back puts the old
  // sign-in in place, so the vault goes on saying what the running
  // connection is.
  SignInRecord record{server, login, auth->uid, auth->token, kDeviceID, std::move(keys), {}};
  ConversationState fresh;
  auto swapAll = [&](Vault& v) {
    swapSignIn(v, record);
    if (otherAccount) swapConversations(v, fresh);
  };
  Status saved = store->Do([&](Vault& v) -> Status {
    if (keepKeys) record.otks = v.OTKs;
    addBatch(record.otks, batch);
    swapAll(v);
    return {};
  });
  if (!saved) {
    (void)store->Do([&](Vault& v) -> Status {
      swapAll(v);
      return {};
    });
    if (otherAccount && b.api()) startSync(b);
    return saved;
  }
  b.setConnection(client, std::make_shared<Messenger>(client, store));
  return {};
}

void startSync(Bridge& b, bool checkPublished) {
  // The callbacks run on the engine's thread under the engine's lock: they
  // read the vault, hand the event to the window and, rarely, publish keys
  // (never under the vault lock).
  const Connection c = b.connection();
  if (!c.api || !c.store) return;
  b.startSync(
      [&b, api = c.api, store = c.store](const ChangedChats& changed) {
        b.emit("sync", syncEventView(Chats(*store), changed));
        // A poll that filed a session's first envelope used up a one-time key.
        if (auto stocked = stockOneTimeKeys(*api, *store); !stocked) {
          logLine("одноразовые ключи не опубликованы: ", stocked.error().text);
        }
      },
      [api = c.api, store = c.store, pending = std::make_shared<bool>(checkPublished)](bool reached) {
        if (!reached || !*pending) return;
        *pending = false;
        std::string uid;
        std::optional<DeviceKeys> keys;
        std::int64_t device = 0;
        store->View([&](const Vault& v) {
          uid = v.UID;
          keys = v.Keys;
          device = v.Device;
        });
        if (!keys || publishedWithOneTimeKey(*api, uid, device, *keys)) return;
        if (auto stocked = stockOneTimeKeys(*api, *store, /*serverHasNone=*/true); !stocked) {
          logLine("одноразовые ключи не опубликованы: ", stocked.error().text);
        }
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
  startSync(b, /*checkPublished=*/true);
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
  std::vector<std::string> files = {vault, vaultJournalPath(vault), keyFileOf(vault), markerFileOf(vault),
                                    passwordKeyFileOf(vault)};
  for (std::string& waiting : outboxFilesOf(vault)) files.push_back(std::move(waiting));
  for (const std::string& file : files) {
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
