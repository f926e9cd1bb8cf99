#include "bridge/quicklogin.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/chats.h"
#include "server/api.h"
#include "crypto/base64.h"
#include "crypto/crypto_prims.h"
#include "platform/data_folder.h"
#include "platform/log.h"
#include "platform/platform.h"
#include "core/text.h"

namespace zivra {

bool fileExists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(platform::pathOf(path), ec);
}

namespace {

bool containsAny(std::string_view text, const std::vector<std::string_view>& needles) {
  for (std::string_view needle : needles) {
    if (text.find(needle) != std::string_view::npos) return true;
  }
  return false;
}

std::string keyLostText(const std::string& vault) {
  return "на этом компьютере уже есть хранилище, но ключ к нему потерян. Удалите файл " + vault +
         " и войдите заново — переписка " + "подтянется с сервера";
}

// A new quick sign-in vault with a random password, kept in its key file.
Result<std::shared_ptr<Store>> makeSelfVault(const std::string& vault) {
  Bytes secret;
  try {
    secret = random(32);
  } catch (const Failure& e) {
    return fail(ErrorKind::Internal, e.what());
  }
  const std::string password = hexOf(secret);
  auto store = NewVault(vault, password);
  if (!store) return std::unexpected(store.error());
  auto sealed = platform::protectForUser(bytesOf(password));
  if (!sealed) return std::unexpected(sealed.error());
  if (auto written = platform::replaceFileExclusively(keyFileOf(vault), *sealed); !written) {
    return std::unexpected(written.error());
  }
  // Without its marker the vault would be taken for someone else's at the
  // next quick sign-in and moved aside: better to fail this one now.
  if (auto marked = platform::replaceFileExclusively(markerFileOf(vault), bytesOf("2")); !marked) {
    return std::unexpected(marked.error());
  }
  return store;
}

// A key file written before a keyring was there gets the sealed form once
// one is. Replaced durably: a key file cut short would lock the vault away.
void sealPlainKeyFile(const std::string& vault, const Bytes& password) {
  auto sealed = platform::protectForUser(password);
  if (!sealed || !platform::isProtectedForUser(*sealed)) return;
  if (auto replaced = platform::replaceFileExclusively(keyFileOf(vault), *sealed); !replaced) {
    logLine("ключ быстрого входа не запечатан: ", replaced.error().text);
  }
}

// The vault and its side files under the first free name "<path>.old",
// "<path>.old.1", ..., the side files named after the moved vault, so the set
// still opens together. Never deleted: it may be the only copy of someone's
// correspondence.
Status moveAside(const std::string& vault) {
  auto taken = [](const std::string& file) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(platform::pathOf(file), ec));
  };
  // The journal holds the vault's latest changes: a vault moved without it
  // would open as it was at its last rewrite.
  std::string (*const sideFiles[])(const std::string&) = {vaultJournalPath, keyFileOf, markerFileOf,
                                                          passwordKeyFileOf};
  for (int n = 0; n < 1000; ++n) {
    const std::string aside = vault + ".old" + (n == 0 ? std::string() : "." + std::to_string(n));
    bool free = !taken(aside);
    for (auto side : sideFiles) free = free && !taken(side(aside));
    if (!free) continue;
    std::error_code ec;
    std::filesystem::rename(platform::pathOf(vault), platform::pathOf(aside), ec);
    if (ec) return fail(ErrorKind::Io, "не удалось отложить хранилище " + vault + ": " + ec.message());
    for (auto side : sideFiles) {
      if (!fileExists(side(vault))) continue;  // what is no file is no side file of ours
      std::filesystem::rename(platform::pathOf(side(vault)), platform::pathOf(side(aside)), ec);
      if (ec) logLine("не удалось отложить ", side(vault), ": ", ec.message());
    }
    for (const std::string& waiting : outboxFilesOf(vault)) {
      const std::string moved = aside + waiting.substr(vault.size());
      std::filesystem::rename(platform::pathOf(waiting), platform::pathOf(moved), ec);
      if (ec) logLine("не удалось отложить ", waiting, ": ", ec.message());
    }
    logLine("хранилище отложено: ", aside);
    return {};
  }
  return fail(ErrorKind::Io, "не удалось отложить хранилище " + vault + ": нет свободного имени");
}

// The vault at `vault` opened with the password its key file keeps.
Result<std::shared_ptr<Store>> openWithKeyFile(const std::string& vault) {
  auto content = platform::readWholeFile(keyFileOf(vault));
  if (!content) return fail(ErrorKind::Damaged, keyLostText(vault));
  // A key file holding the password itself is read as it is. One sealed
  // under a keyring secret that is gone fails here, and the vault stays.
  auto password = platform::unprotectForUser(*content);
  if (!password) return std::unexpected(password.error());
  auto store = OpenVault(vault, textOf(*password));
  if (store && !platform::isProtectedForUser(*content)) sealPlainKeyFile(vault, *password);
  return store;
}

constexpr int kPasswordKeyIterations = kVaultIterations;

// What the sealed key is bound to: the account and the server it was kept for.
Bytes passwordKeyContext(const std::string& login, std::string_view server) {
  while (server.ends_with('/')) server.remove_suffix(1);
  return bytesOf("zivra quick sign-in key\n" + login + "\n" + std::string(server));
}

// Keeps the vault's password sealed under a key derived from the account's
// password, so that the account's owner alone opens the vault once a
// sign-out removed the key file.
Status rememberForPassword(const std::string& vault, const std::string& vaultPassword,
                           const std::string& login, const std::string& server,
                           const std::string& accountPassword) {
  Bytes salt;
  try {
    salt = random(kVaultSaltSize);
  } catch (const Failure& e) {
    return fail(ErrorKind::Internal, e.what());
  }
  const Bytes key = pbkdf2SHA256(accountPassword, salt, kPasswordKeyIterations, 32);
  auto sealed = aesSeal(key, bytesOf(vaultPassword), passwordKeyContext(login, server));
  if (!sealed) return std::unexpected(sealed.error());
  const nlohmann::ordered_json record = {
      {"v", 1},
      {"login", login},
      {"server", server},
      {"iter", kPasswordKeyIterations},
      {"salt", toB64(salt)},
      {"sealed", toB64(*sealed)},
  };
  return platform::replaceFileExclusively(passwordKeyFileOf(vault), bytesOf(record.dump()));
}

// The vault's password from the copy sealed under the account's password;
// none when there is no copy, when it was kept for another login or server,
// or when the password does not open it.
std::optional<std::string> recallWithPassword(const std::string& vault, const std::string& login,
                                              const std::string& server,
                                              const std::string& accountPassword) {
  constexpr std::size_t kMostPasswordKeyFile = 4096;
  auto content = platform::readWholeFile(passwordKeyFileOf(vault), kMostPasswordKeyFile);
  if (!content || content->size() > kMostPasswordKeyFile) return std::nullopt;
  try {
    const auto record = nlohmann::json::parse(textOf(*content));
    if (record.at("login").get<std::string>() != login) return std::nullopt;
    if (!sameServer(record.at("server").get<std::string>(), server)) return std::nullopt;
    const int iterations = record.at("iter").get<int>();
    if (iterations < 1 || iterations > 10 * kPasswordKeyIterations) return std::nullopt;
    auto salt = fromB64(record.at("salt").get<std::string>());
    auto sealed = fromB64(record.at("sealed").get<std::string>());
    if (!salt || !sealed) return std::nullopt;
    const Bytes key = pbkdf2SHA256(accountPassword, *salt, iterations, 32);
    auto password = aesOpen(key, *sealed, passwordKeyContext(login, server));
    if (!password) return std::nullopt;
    return textOf(*password);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

// The quick sign-in vault reopened with a password recalled from its
// password copy; its key file is written again for the starts that follow.
Result<std::shared_ptr<Store>> reopenWithPassword(const std::string& vault, const std::string& password) {
  auto store = OpenVault(vault, password);
  if (!store) return std::unexpected(store.error());
  auto sealed = platform::protectForUser(bytesOf(password));
  if (!sealed) return std::unexpected(sealed.error());
  if (auto written = platform::replaceFileExclusively(keyFileOf(vault), *sealed); !written) {
    return std::unexpected(written.error());
  }
  return store;
}

// A vault is moved aside only for someone the server lets in: a mistyped
// login or password must not hide the correspondence. A registration cannot
// be tried twice, so it is not asked ahead.
Status confirmAccount(Bridge& b, const std::string& server, const std::string& login,
                      const std::string& password, bool registering) {
  if (registering) return {};
  auto client = std::make_shared<API>(server);
  b.setSigningIn(client);
  struct Forget {
    Bridge& b;
    ~Forget() { b.setSigningIn(nullptr); }
  } forget{b};
  auto auth = client->login(login, password);
  if (!auth) return std::unexpected(auth.error());
  client->setToken(auth->token);
  client->logout();  // the real sign-in follows with a token of its own
  return {};
}

// Whether the open vault is the quick sign-in vault at `vault` and records
// a sign-in of another account or server than the one asked for.
bool holdsOtherAccount(const Store& store, const std::string& vault, const std::string& login,
                       const std::string& server) {
  if (store.path() != vault || !fileExists(markerFileOf(vault))) return false;
  bool other = false;
  store.View([&](const Vault& v) {
    other = !v.Login.empty() && (v.Login != login || !sameServer(v.Server, server));
  });
  return other;
}

// The password the quick sign-in vault's key file holds; none without one.
std::optional<std::string> passwordFromKeyFile(const std::string& vault) {
  auto content = platform::readWholeFile(keyFileOf(vault));
  if (!content) return std::nullopt;
  auto password = platform::unprotectForUser(*content);
  if (!password) return std::nullopt;
  return textOf(*password);
}

}  // namespace

Error friendlyError(const Error& err) {
  if (err.kind != ErrorKind::Foreign) return err;
  if (std::string mapped = humanError(0, err.text); mapped != err.text) {
    return Error{std::move(mapped), err.status, err.kind};
  }
  struct Row {
    std::vector<std::string_view> needles;
    std::string_view text;
    ErrorKind kind;
  };
  const std::array<Row, 6> rows{{
      {{"invite"},
       "код приглашения неверный или уже использован — возьмите новый у администратора",
       ErrorKind::Invalid},
      {{"already", "exists", "conflict"}, "такой логин уже занят, выберите другой",
       ErrorKind::Conflict},
      {{"password"}, "пароль аккаунта — минимум 10 символов", ErrorKind::Invalid},
      {{"credential", "unauthorized", "401"}, "неверный логин или пароль", ErrorKind::Auth},
      {{"too fast", "429"}, "слишком много попыток — подождите минуту", ErrorKind::Limited},
      {{"lookup", "not found"}, "логин не найден", ErrorKind::NotFound},
  }};
  const std::string lower = lowerText(err.text);
  for (const Row& row : rows) {
    if (containsAny(lower, row.needles)) return Error{std::string(row.text), err.status, row.kind};
  }
  return err;
}

Result<std::shared_ptr<Store>> openSelfVault(Bridge& b) {
  if (b.path().empty()) b.setPathIfEmpty(defaultStatePath());
  const std::string vault = b.path();

  // A vault without the marker was not made here, and nothing here can open
  // it; it may still be the only copy of someone's correspondence, so it is
  // moved aside, never deleted.
  if (vaultExists(vault) && !fileExists(markerFileOf(vault))) {
    if (auto moved = moveAside(vault); !moved) return std::unexpected(moved.error());
  }
  if (!vaultExists(vault)) return makeSelfVault(vault);
  return openWithKeyFile(vault);
}

namespace {

// The vault quick sign-in works with for this account and server: the one
// already open, unless it is the quick sign-in vault of another account; the
// one on disk, reopened with the password copy when a sign-out took its key
// file away; or a new one, the old vault moved aside when it cannot be
// reopened for this account.
Status openVaultFor(Bridge& b, const std::string& login, const std::string& password,
                    const std::string& server, bool registering) {
  if (b.path().empty()) b.setPathIfEmpty(defaultStatePath());
  const std::string vault = b.path();
  if (auto open = b.store()) {
    if (!holdsOtherAccount(*open, vault, login, server)) return {};
    if (auto ok = confirmAccount(b, server, login, password, registering); !ok) return ok;
    open.reset();
    b.dropConnection(/*clearStore=*/true);
    if (auto moved = moveAside(vault); !moved) return moved;
  } else if (fileExists(vault) && fileExists(markerFileOf(vault)) && !fileExists(keyFileOf(vault))) {
    if (auto recalled = recallWithPassword(vault, login, server, password)) {
      auto reopened = reopenWithPassword(vault, *recalled);
      if (!reopened) return std::unexpected(reopened.error());
      b.setStore(*reopened);
      return {};
    }
    if (auto ok = confirmAccount(b, server, login, password, registering); !ok) return ok;
    if (auto moved = moveAside(vault); !moved) return moved;
  }
  auto opened = openSelfVault(b);
  if (!opened) return std::unexpected(opened.error());
  if (holdsOtherAccount(**opened, vault, login, server)) {
    if (auto ok = confirmAccount(b, server, login, password, registering); !ok) return ok;
    opened->reset();
    if (auto moved = moveAside(vault); !moved) return moved;
    opened = openSelfVault(b);
    if (!opened) return std::unexpected(opened.error());
  }
  b.setStore(*opened);
  return {};
}

}  // namespace

Status QuickLogin(Bridge& b, const std::string& login, const std::string& password,
                  const std::string& invite, const std::string& mode, const std::string& chosen) {
  const bool registering = mode == "register";
  const std::string trimmed = trimSpace(mode);
  constexpr std::string_view kServerMode = "server=";
  std::string server =
      trimmed.starts_with(kServerMode) ? trimmed.substr(kServerMode.size()) : b.defaultServer();
  if (!trimSpace(chosen).empty()) {
    auto address = serverAddress(chosen);
    if (!address) return std::unexpected(address.error());
    server = std::move(*address);
  }
  if (auto ok = openVaultFor(b, login, password, server, registering); !ok) {
    return std::unexpected(friendlyError(ok.error()));
  }
  if (auto ok = SignIn(b, server, login, password, invite, registering); !ok) {
    return std::unexpected(friendlyError(ok.error()));
  }
  // Kept at every sign-in, so the copy always answers to the password the
  // server took last.
  const std::string vault = b.path();
  const auto store = b.store();
  if (store && store->path() == vault && fileExists(markerFileOf(vault))) {
    if (auto kept = passwordFromKeyFile(vault)) {
      if (auto remembered = rememberForPassword(vault, *kept, login, server, password); !remembered) {
        logLine("ключ хранилища под паролем аккаунта не сохранён: ", remembered.error().text);
      }
    }
  }
  return {};
}

Status SignOut(Bridge& b) {
  std::string vault;
  Status out;
  if (auto store = b.store()) {
    vault = store->path();
    out = Logout(b);
  } else {
    return {};
  }
  b.dropConnection(/*clearStore=*/true);
  // Without its key file the vault opens only for the account's password,
  // through the copy sealed under it. A vault that has no such copy yet (its
  // last sign-in came before the copy was kept) keeps its key, or it could
  // never be opened again.
  if (fileExists(passwordKeyFileOf(vault))) {
    std::error_code ec;
    std::filesystem::remove(platform::pathOf(keyFileOf(vault)), ec);
    if (ec && out) out = fail(ErrorKind::Io, "не удалось удалить: " + keyFileOf(vault));
  }
  return out;
}

Status resumeSignIn(Bridge& b) {
  if (b.store()) return fail(ErrorKind::Conflict, "хранилище уже открыто");
  if (b.path().empty()) b.setPathIfEmpty(defaultStatePath());
  const std::string vault = b.path();
  if (!fileExists(vault)) return fail(ErrorKind::NotFound, "хранилища ещё нет");
  // Only a vault quick sign-in made opens without asking: one the user made
  // with a password of their own waits for that password. Nothing here moves
  // or rewrites the files, so a vault that does not open stays as it was.
  if (!fileExists(markerFileOf(vault)) || !fileExists(keyFileOf(vault))) {
    return fail(ErrorKind::NotFound, "у хранилища " + vault + " нет ключа или метки быстрого входа");
  }
  auto opened = openWithKeyFile(vault);
  if (!opened) return std::unexpected(opened.error());
  if (!holdsSignIn(**opened)) return fail(ErrorKind::Auth, "в хранилище нет сессии");
  if (auto connected = connectStored(b, *opened); !connected) return std::unexpected(connected.error());
  return {};
}

}  // namespace zivra
