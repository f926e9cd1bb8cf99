// Quick sign-in: its own vault with a key file, and the error wording of the
// sign-in form.
#include "quicklogin.h"

#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>
#include <system_error>
#include <vector>

#include "api.h"
#include "bridge.h"
#include "crypto_prims.h"
#include "main.h"
#include "platform.h"
#include "rpc.h"

namespace zivra {

using nlohmann::json;

// The error_code overload returns false instead of throwing when the path is missing or cannot be
// checked. A folder is also false.
bool fileExists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

namespace {

// Finds a lowercase Cyrillic letter by its two UTF-8 bytes; for example, "пароль" starts with D0
// BF and returns true. Text shorter than two bytes returns false.
bool hasCyrillicLower(std::string_view text) {
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const auto next = static_cast<unsigned char>(text[i + 1]);
    // U+0430..U+044F: D0 B0..D0 BF and D1 80..D1 8F.
    if ((c == 0xD0 && next >= 0xB0 && next <= 0xBF) || (c == 0xD1 && next >= 0x80 && next <= 0x8F)) {
      return true;
    }
  }
  return false;
}

// Case-sensitive substring search that returns true on the first needle found and false for an
// empty needle list.
bool containsAny(std::string_view text, const std::vector<std::string_view>& needles) {
  for (std::string_view needle : needles) {
    if (text.find(needle) != std::string_view::npos) return true;
  }
  return false;
}

// Reads raw bytes. A failed open and a stream error during the read both give the same text, while
// reaching the end of the file is normal.
Result<Bytes> readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("не удалось прочитать " + path);
  Bytes data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return fail("не удалось прочитать " + path);
  return data;
}

std::string keyLostText(const std::string& vault) {
  return "на этом компьютере уже есть хранилище, но ключ к нему потерян. Удалите файл " + vault +
         " и войдите заново — переписка " + "подтянется с сервера";
}

}  // namespace

// Order decides the wording. A text already in Russian is kept. Otherwise humanError's text is
// used if it differs. Otherwise the first row with a needle in the lowercased text wins, so "HTTP
// 409: Conflict", if humanError leaves it unchanged, becomes the login-taken text. The status is
// kept in every case.
Error friendlyError(const Error& err) {
  const std::string lower = lowerText(err.text);
  if (hasCyrillicLower(lower)) return err;
  if (std::string mapped = humanError(0, err.text); mapped != err.text) {
    return Error{std::move(mapped), err.status};
  }
  struct Row {
    std::vector<std::string_view> needles;
    std::string_view text;
  };
  const std::array<Row, 6> rows{{
      {{"invite"}, "код приглашения неверный или уже использован — возьмите новый у администратора"},
      {{"already", "exists", "conflict"}, "такой логин уже занят, выберите другой"},
      {{"password"}, "пароль аккаунта — минимум 10 символов"},
      {{"credential", "unauthorized", "401"}, "неверный логин или пароль"},
      {{"too fast", "429"}, "слишком много попыток — подождите минуту"},
      {{"lookup", "not found"}, "логин не найден"},
  }};
  for (const Row& row : rows) {
    if (containsAny(lower, row.needles)) return Error{std::string(row.text), err.status};
  }
  return err;
}

Result<std::shared_ptr<Store>> Bridge::openSelfVault() {
  // The default path is computed outside the lock and stored only if no path was set in the
  // meantime, so a path set by another thread is not overwritten.
  if (path().empty()) {
    std::string fallback = defaultStatePath();
    std::lock_guard lock(mu_);
    if (path_.empty()) path_ = std::move(fallback);
  }
  const std::string vault = path();

  // A vault without the marker was not made here, and nothing here can open it.
  if (vaultExists(vault) && !fileExists(markerFileOf(vault))) {
    std::error_code ec;
    std::filesystem::remove(vault, ec);
  }

  if (!vaultExists(vault)) {
    // A new vault gets a random 32-byte secret, which is used as a 64-character hex password.
    Bytes secret;
    try {
      secret = random(32);
    } catch (const Failure& e) {
      return fail(e.what());
    }
    const std::string password = hexOf(secret);
    auto store = NewVault(vault, password);
    if (!store) return std::unexpected(store.error());
    auto sealed = platform::protectForUser(bytesOf(password));
    if (!sealed) return std::unexpected(sealed.error());
    // The marker is written last. If the key file cannot be written, the vault has no marker, and
    // the next call removes it and starts over.
    if (auto written = platform::writeOwnerOnlyFile(keyFileOf(vault), *sealed); !written) {
      return std::unexpected(written.error());
    }
    (void)platform::writeOwnerOnlyFile(markerFileOf(vault), bytesOf("2"));
    return store;
  }

  auto content = readWhole(keyFileOf(vault));
  // Without a readable key file the vault cannot be opened, so the text tells the user to delete
  // it.
  if (!content) return fail(keyLostText(vault));
  // A key file holding the password itself is read as it is.
  auto password = platform::unprotectForUser(*content);
  // When unprotectForUser fails on the key file's content, that content itself is the password.
  return OpenVault(vault, textOf(password ? *password : *content));
}

std::string Bridge::QuickLogin(const std::string& login, const std::string& password,
                               const std::string& invite, const std::string& mode) {
  // Registers only when mode is exactly "register", so a "server=" mode always signs in.
  const bool registering = mode == "register";
  // The vault is opened only on the first call; later calls reuse the store already set.
  if (!store()) {
    auto opened = openSelfVault();
    if (!opened) return rpcResult(opened.error());
    setStore(*opened);
  }
  const std::string trimmed = trimSpace(mode);
  constexpr std::string_view kServerMode = "server=";
  // Spaces are trimmed before the prefix test, so " server=host:443" connects to host:443. Any
  // other mode uses the default server.
  const std::string server =
      trimmed.starts_with(kServerMode) ? trimmed.substr(kServerMode.size()) : defaultServer_;
  if (auto ok = connectLocked(server, login, password, invite, registering); !ok) {
    return rpcResult(friendlyError(ok.error()));
  }
  // Sync starts only after the connection succeeds.
  startSync();
  return rpcResult(json{{"login", login}});
}

}  // namespace zivra
