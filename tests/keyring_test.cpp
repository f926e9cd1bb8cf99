// The key file's protection through the Secret Service: sealed under a
// keyring secret where a keyring answers on the session bus, plain where
// none does, and quick sign-in's upgrade of an old plain key file.
//
// The process gets its own bus with gnome-keyring's Secret Service on it.
// GIO keeps its first session connection for the life of a process, so the
// case without a bus runs in a fresh copy of this program.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "bridge/account.h"
#include "bridge/bridge.h"
#include "platform/platform.h"
#include "platform/platform_linux_desktop.h"
#include "bridge/quicklogin.h"
#include "session_bus.h"
#include "vault/store.h"
#include "temp_dir.h"
#include "core/text.h"

// A build without libsecret has no desktop module, and nothing here to test.
#ifdef ZIVRA_HAVE_DESKTOP

namespace zivra {
namespace {

using testing::ScopedEnv;
using testing::SessionBus;
using testing::TempDir;

constexpr const char* kNoBusChild = "ZIVRA_TEST_KEYRING_NO_BUS";

bool inNoBusChild() { return std::getenv(kNoBusChild) != nullptr; }

SessionBus* bus = nullptr;

class KeyringBus : public ::testing::Environment {
 public:
  void SetUp() override {
    if (inNoBusChild()) return;
    owned_ = std::make_unique<SessionBus>();
    owned_->startKeyring();
    bus = owned_.get();
  }
  void TearDown() override {
    bus = nullptr;
    owned_.reset();
  }

 private:
  std::unique_ptr<SessionBus> owned_;
};

const auto* const kBus = ::testing::AddGlobalTestEnvironment(new KeyringBus);

bool holds(const Bytes& haystack, const Bytes& needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

// A quick sign-in vault as an earlier version left it: the password itself
// in the key file.
struct OldVault {
  TempDir dir{"zivra-keyring"};
  std::string vault = dir.file("state.bin");
  std::string password = std::string(64, 'c');

  OldVault() {
    if (!NewVault(vault, password, 1000)) throw Failure("vault not made");
    if (!platform::writeOwnerOnlyFile(keyFileOf(vault), bytesOf(password))) throw Failure("key not written");
    if (!platform::writeOwnerOnlyFile(markerFileOf(vault), bytesOf("2"))) throw Failure("marker not written");
  }
  Bytes keyFile() const { return *platform::readWholeFile(keyFileOf(vault)); }
};

TEST(Keyring, SealedKeyOpensAndHoldsNoTraceOfTheSecret) {
  const Bytes secret = bytesOf(std::string(64, 'a'));
  auto sealed = platform::protectForUser(secret);
  ASSERT_TRUE(sealed);
  EXPECT_TRUE(platform::isProtectedForUser(*sealed));
  EXPECT_FALSE(holds(*sealed, secret));
  auto opened = platform::unprotectForUser(*sealed);
  ASSERT_TRUE(opened) << opened.error().text;
  EXPECT_EQ(*opened, secret);

  // The stored secret is reused, and every seal has a nonce of its own.
  auto again = platform::protectForUser(secret);
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *sealed);
  EXPECT_EQ(platform::unprotectForUser(*again), secret);

  Bytes tampered = *sealed;
  tampered.back() ^= 1;
  auto refused = platform::unprotectForUser(tampered);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::Damaged);
}

TEST(Keyring, OldPlainKeyFileOpensAndIsSealed) {
  OldVault old;
  Bridge first(old.vault);
  auto opened = openSelfVault(first);
  ASSERT_TRUE(opened) << opened.error().text;
  const Bytes key = old.keyFile();
  EXPECT_TRUE(platform::isProtectedForUser(key));
  EXPECT_FALSE(holds(key, bytesOf(old.password)));
  EXPECT_EQ(testing::modeOf(keyFileOf(old.vault)) & 0777, 0600u);

  Bridge second(old.vault);
  auto reopened = openSelfVault(second);
  ASSERT_TRUE(reopened) << reopened.error().text;
  EXPECT_EQ(old.keyFile(), key) << "a sealed key file is left as it is";
}

TEST(Keyring, KeyringSecretGoneFailsAndKeepsTheVault) {
  OldVault old;
  Bridge first(old.vault);
  ASSERT_TRUE(openSelfVault(first));
  ASSERT_TRUE(platform::isProtectedForUser(old.keyFile()));
  const std::string vaultBefore = testing::fileText(old.vault);

  bus->deleteSecrets("application", "zivra");
  Bridge second(old.vault);
  auto refused = openSelfVault(second);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::NotFound);
  EXPECT_EQ(refused.error().text,
            "ключ быстрого входа запечатан секретом из связки ключей, а его там больше нет");
  EXPECT_EQ(testing::fileText(old.vault), vaultBefore);
  EXPECT_TRUE(fileExists(keyFileOf(old.vault)));
  EXPECT_TRUE(fileExists(markerFileOf(old.vault)));

  // The next seal makes a new secret; only the old seal stays unopenable.
  auto sealed = platform::protectForUser(bytesOf("fresh"));
  ASSERT_TRUE(sealed);
  EXPECT_EQ(platform::unprotectForUser(*sealed), bytesOf("fresh"));
}

TEST(KeyringWithoutBus, KeyFileStaysPlainAndOwnerOnly) {
  if (!inNoBusChild()) {
    ScopedEnv child(kNoBusChild, "1");
    ScopedEnv nowhere("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/zivra-bus");
    ScopedEnv noRuntime("XDG_RUNTIME_DIR", std::nullopt);
    auto rc = platform::runAndWait("/proc/self/exe", {"--gtest_filter=KeyringWithoutBus.*"});
    ASSERT_TRUE(rc);
    EXPECT_EQ(*rc, 0);
    return;
  }
  const Bytes secret = bytesOf(std::string(64, 'b'));
  auto kept = platform::protectForUser(secret);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, secret);

  // The way quick sign-in makes its vault: the key file reads back plain.
  TempDir dir("zivra-keyring");
  Bridge b(dir.file("state.bin"));
  ASSERT_TRUE(openSelfVault(b));
  const std::string key = testing::fileText(keyFileOf(b.path()));
  EXPECT_EQ(key.size(), 64u);
  EXPECT_FALSE(platform::isProtectedForUser(bytesOf(key)));
  EXPECT_EQ(testing::modeOf(keyFileOf(b.path())) & 0777, 0600u);
  Bridge again(b.path());
  EXPECT_TRUE(openSelfVault(again));

  // A key sealed where a keyring was cannot be opened here, and says why.
  Bytes sealed = bytesOf(kSealedKeyPrefix);
  sealed.resize(80, 0);
  auto refused = platform::unprotectForUser(sealed);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::Io);
}

}  // namespace
}  // namespace zivra

#endif  // ZIVRA_HAVE_DESKTOP
