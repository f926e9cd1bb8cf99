/*
 * Creates signed-in test accounts against a server URL, each with its own API, vault file and
 * Messenger. Every public call ends in signIn, which authenticates, generates device and one-time
 * keys, optionally publishes them, then writes the sign-in and keys into a new vault under the
 * fixture's temporary folder. The TestAccount objects are heap-allocated and owned by the fixture,
 * so the references handed out stay valid as more accounts are added.
 */
#include "accounts.h"

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <system_error>

#include "crypto/crypto_prims.h"
#include "core/result.h"

namespace zivra::testing {
namespace {

constexpr int kTestVaultIterations = 1000;

// mkdtemp replaces the trailing XXXXXX in place, so the returned string is the created folder's
// path; an empty TMPDIR falls back to /tmp.
std::string makeTempDir() {
  const char* base = getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/zivra-accounts-XXXXXX";
  if (!mkdtemp(pattern.data())) throw Failure("mkdtemp failed for " + pattern);
  return pattern;
}

std::string uniqueLogin(const std::string& name) {
  static std::atomic<int> counter{0};
  // Distinct across processes sharing one server, and within 32 characters.
  std::string login = name.substr(0, 12) + "_" + std::to_string(getpid() % 100000) + "_" +
                      std::to_string(counter.fetch_add(1));
  return login;
}

// Packs four random bytes big-endian into a non-negative value, for example bytes 01 02 03 04 give
// 0x01020304, 16909060.
std::int64_t random32() {
  Bytes b = random(4);
  return (std::int64_t{b[0]} << 24) | (b[1] << 16) | (b[2] << 8) | b[3];
}

}  // namespace

TestAccounts::TestAccounts(std::string serverURL)
    : serverURL_(std::move(serverURL)), dir_(makeTempDir()) {}

TestAccounts::~TestAccounts() {
  // Accounts are dropped before the folder is removed, so this fixture no longer holds their
  // stores when the vault files go; removal errors are ignored.
  accounts_.clear();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

TestAccount& TestAccounts::create(const std::string& name, std::int64_t device, int oneTimeKeys,
                                  bool publish) {
  return signIn(uniqueLogin(name), "correct-horse-battery", device, oneTimeKeys, true, publish);
}

TestAccount& TestAccounts::addDevice(const TestAccount& account, std::int64_t device,
                                     int oneTimeKeys) {
  return signIn(account.login, account.password, device, oneTimeKeys, false, true);
}

// Registers when registering is true, otherwise logs in to an existing login; any failure throws
// before the account is stored.
TestAccount& TestAccounts::signIn(const std::string& login, const std::string& password,
                                  std::int64_t device, int oneTimeKeys, bool registering,
                                  bool publish) {
  auto account = std::make_unique<TestAccount>();
  account->login = login;
  account->password = password;
  account->device = device;
  account->api = std::make_shared<API>(serverURL_);
  account->api->setDevice(device);
  auto auth = registering ? account->api->registerAccount(login, password, "")
                          : account->api->login(login, password);
  if (!auth) throw Failure("sign-in of " + login + " failed: " + auth.error().text);
  account->uid = auth->uid;
  account->api->setToken(auth->token);

  account->keys = generateDeviceKeys(random32(), random32());
  for (int i = 0; i < oneTimeKeys; ++i) account->oneTimeKeys[generateOneTimeKey()] = genPrivate();
  // With publish false no request is made and the default Status counts as success.
  if (auto put = publish ? account->api->putKeys(account->keys, account->oneTimeKeys) : Status{};
      !put) {
    throw Failure("publishing keys of " + login + " failed: " + put.error().text);
  }

  // The device id is part of the file name, so each device of one login gets its own vault.
  std::string path = dir_ + "/" + login + "-" + std::to_string(device) + ".bin";
  auto store = NewVault(path, "vault-password", kTestVaultIterations);
  if (!store) throw Failure("vault for " + login + ": " + store.error().text);
  account->store = *store;
  // The vault records the login and uid the server returned, not the requested ones.
  auto filled = account->store->Do([&](Vault& v) {
    v.Server = serverURL_;
    v.Login = auth->login;
    v.UID = auth->uid;
    v.Token = auth->token;
    v.Device = device;
    v.Keys = account->keys;
    v.OTKs = account->oneTimeKeys;
    return Status{};
  });
  if (!filled) throw Failure("vault for " + login + ": " + filled.error().text);
  account->messenger = std::make_shared<Messenger>(account->api, account->store);
  accounts_.push_back(std::move(account));
  return *accounts_.back();
}

}  // namespace zivra::testing
