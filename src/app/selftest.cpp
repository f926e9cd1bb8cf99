#include "app/selftest.h"

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "crypto/crypto_prims.h"
#include "protocol/envelope.h"
#include "core/json_text.h"
#include "platform/platform.h"
#include "protocol/ratchet.h"
#include "vault/store.h"
#include "protocol/x3dh.h"

namespace zivra {

namespace {

// Fixed, offline inputs. The passwords guard nothing but the throw-away
// vault of this run: a 15-byte right one and a 16-byte wrong one.
constexpr std::string_view kVaultPassword = "пример456";
constexpr std::string_view kWrongPassword = "неверный";
static_assert(kVaultPassword.size() == 15 && kWrongPassword.size() == 16);
constexpr std::string_view kPlaintext = "привет";
constexpr std::string_view kLogin = "тест";
constexpr std::int64_t kOneTimeKeyID = 4242;

// Each line goes out at once, so the lines before a crash are never lost.
void say(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Write a check's failure line; the run ends right after it.
std::nullopt_t failed(std::string_view line) {
  say(line);
  return std::nullopt;
}
bool refused(std::string_view line) {
  say(line);
  return false;
}

// A fresh folder named zivra… in the temporary folder, removed with its
// contents on every way out of the run, an exception included.
class TempFolder {
 public:
  explicit TempFolder(std::filesystem::path path) : path_(std::move(path)) {}
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Length of the valid UTF-8 character at text[i]; 0 when there is none.
std::size_t utf8Length(const Bytes& text, std::size_t i) {
  const int step = utf8Step(text.data() + i, text.size() - i);
  return step > 0 ? static_cast<std::size_t>(step) : 0;
}

// A double-quoted text in which quotes, backslashes, control characters and
// bytes that are not UTF-8 are written as escapes, so a wrong plaintext
// shows exactly.
std::string quoted(const Bytes& text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  auto hex = [&](std::string_view prefix, std::uint8_t c) {
    out += prefix;
    out += kHex[c >> 4];
    out += kHex[c & 15];
  };
  for (std::size_t i = 0; i < text.size();) {
    const std::uint8_t c = text[i];
    if (c >= 0x80) {
      std::size_t len = utf8Length(text, i);
      if (len == 0) {
        hex("\\x", c);
        len = 1;
      } else if (c == 0xC2 && text[i + 1] < 0xA0) {
        hex("\\u00", text[i + 1]);  // a C1 control character
      } else {
        out.append(text.begin() + i, text.begin() + i + len);
      }
      i += len;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7f) hex("\\x", c);
        else out += char(c);
    }
    ++i;
  }
  return out + "\"";
}

struct CryptoOutcome {
  DeviceKeys alice;
  Bytes ephemeralPub;
  RatchetHeader header;
  Bytes sealed;
};

// X3DH between two fresh devices, then one message through the ratchet.
std::optional<CryptoOutcome> checkCrypto() {
  DeviceKeys alice = generateDeviceKeys(1, 1);
  DeviceKeys bob = generateDeviceKeys(2, 2);
  Bytes oneTimePriv = genPrivate();
  PreKeyBundle bundle{"u_bob", 2, 0, bob.IdentityPub, bob.SigningPub, bob.SignedPreKeyPub, bob.SignedPreKeyID,
                      bob.SignedPreKeySig, kOneTimeKeyID, publicFromPrivate(oneTimePriv)};

  auto start = initiateX3DH(alice.IdentityPriv, bundle);
  if (!start) return failed("FAIL x3dh: " + start.error().text);
  auto bobSecret = respondX3DH(bob, alice.IdentityPub, start->ephemeralPub, oneTimePriv);
  if (!bobSecret) return failed("FAIL x3dh: " + bobSecret.error().text);
  if (start->sharedSecret != *bobSecret) return failed("FAIL: X3DH секреты не совпали");

  SessionState sender = initSender(start->sharedSecret, "s_test", "u_bob", 2, bob.IdentityPub,
                                   bob.SignedPreKeyPub, alice.IdentityPriv);
  auto sent = ratchetEncrypt(sender, bytesOf(kPlaintext));
  if (!sent) return failed("FAIL encrypt: " + sent.error().text);
  SessionState receiver = initReceiver(*bobSecret, "s_test", "u_alice", 1, alice.IdentityPub,
                                       bob.SignedPreKeyPriv, bob.SignedPreKeyPub, bob.IdentityPriv);
  auto got = ratchetDecrypt(receiver, sent->header.DhPub, sent->header.N, sent->header.PN, sent->sealed);
  if (!got) return failed("FAIL decrypt: " + got.error().text);
  if (got->plaintext != bytesOf(kPlaintext))
    return failed("FAIL: текст не совпал: " + quoted(got->plaintext));

  say("OK crypto: X3DH + Double Ratchet, otk = " + itoa(start->usedOneTimeKeyID));
  return CryptoOutcome{std::move(alice), start->ephemeralPub, sent->header, sent->sealed};
}

// A new vault in a throw-away folder: a change survives reopening, and the
// wrong password is refused.
bool checkVault() {
  auto folder = platform::makeTempDir("zivra");
  if (!folder) return refused("FAIL vault create: " + folder.error().text);
  TempFolder tmp(platform::pathOf(*folder));
  const std::string path = platform::textOfPath(tmp.path() / "state.bin");

  auto created = NewVault(path, kVaultPassword);
  if (!created) return refused("FAIL vault create: " + created.error().text);
  (void)(*created)->Do([](Vault& v) {
    v.Login = kLogin;
    return Status{};
  });
  // Closed first, as a program that ends leaves it: a store still open
  // would hold its journal, and Windows would make the next one wait.
  created->reset();

  auto reopened = OpenVault(path, kVaultPassword);
  if (!reopened) return refused("FAIL vault open: " + reopened.error().text);
  bool restored = false;
  (*reopened)->View([&](const Vault& v) { restored = v.Login == kLogin; });
  if (!restored) return refused("FAIL: данные хранилища не восстановились");

  if (OpenVault(path, kWrongPassword)) return refused("FAIL: хранилище открылось неверным паролем");
  say("OK vault: шифрование и проверка пароля");
  return true;
}

// The first envelope of the session survives its JSON form.
bool checkEnvelope(const CryptoOutcome& crypto) {
  Envelope env{"prekey", "s_test", crypto.alice.IdentityPub, crypto.alice.SigningPub, crypto.ephemeralPub,
               0, 0, crypto.header, crypto.sealed};
  auto parsed = parseEnvelope(env.toJSON());
  if (!parsed || parsed->SessionID != "s_test" || parsed->Sealed.size() != crypto.sealed.size())
    return refused("FAIL envelope: " + (parsed ? std::string("<nil>") : parsed.error().text));
  say("OK envelope: round-trip JSON");
  return true;
}

int runChecks() {
  auto crypto = checkCrypto();
  if (!crypto || !checkVault() || !checkEnvelope(*crypto)) return 1;
  say("ВСЁ ОК");
  return 0;
}

}  // namespace

int runSelfTest() {
  try {
    return runChecks();
  } catch (const std::exception& e) {
    say(std::string("FAIL panic: ") + e.what());
    return 1;
  }
}

}  // namespace zivra
