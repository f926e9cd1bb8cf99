#include "bridge/quicklogin.h"

#include <array>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

#include "server/api.h"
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
  if (auto written = platform::writeOwnerOnlyFile(keyFileOf(vault), *sealed); !written) {
    return std::unexpected(written.error());
  }
  // Without its marker the vault would be taken for someone else's at the
  // next quick sign-in and moved aside: better to fail this one now.
  if (auto marked = platform::writeOwnerOnlyFile(markerFileOf(vault), bytesOf("2")); !marked) {
    return std::unexpected(marked.error());
  }
  return store;
}

// A key file written before a keyring was there gets the sealed form once
// one is. Replaced durably: a key file cut short would lock the vault away.
void sealPlainKeyFile(const std::string& vault, const Bytes& password) {
  auto sealed = platform::protectForUser(password);
  if (!sealed || !platform::isProtectedForUser(*sealed)) return;
  if (auto replaced = platform::replaceFileDurably(keyFileOf(vault), *sealed); !replaced) {
    logLine("ключ быстрого входа не запечатан: ", replaced.error().text);
  }
}

// Renames the file to the first free name "<path>.old", "<path>.old.1", ...
Status moveAside(const std::string& path) {
  for (int n = 0; n < 1000; ++n) {
    const std::string aside = path + ".old" + (n == 0 ? std::string() : "." + std::to_string(n));
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::symlink_status(platform::pathOf(aside), ec))) continue;
    std::filesystem::rename(platform::pathOf(path), platform::pathOf(aside), ec);
    if (ec) {
      return fail(ErrorKind::Io, "не удалось отложить хранилище без метки " + path + ": " + ec.message());
    }
    logLine("хранилище без метки быстрого входа отложено: ", aside);
    return {};
  }
  return fail(ErrorKind::Io, "не удалось отложить хранилище без метки " + path + ": нет свободного имени");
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

Status QuickLogin(Bridge& b, const std::string& login, const std::string& password,
                  const std::string& invite, const std::string& mode) {
  const bool registering = mode == "register";
  if (!b.store()) {
    auto opened = openSelfVault(b);
    if (!opened) return std::unexpected(opened.error());
    b.setStore(*opened);
  }
  const std::string trimmed = trimSpace(mode);
  constexpr std::string_view kServerMode = "server=";
  const std::string server =
      trimmed.starts_with(kServerMode) ? trimmed.substr(kServerMode.size()) : b.defaultServer();
  if (auto ok = SignIn(b, server, login, password, invite, registering); !ok) {
    return std::unexpected(friendlyError(ok.error()));
  }
  return {};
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
