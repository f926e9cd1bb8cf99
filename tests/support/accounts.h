// Test accounts on a running messaging server (normally the dev server), each
// with what a signed-in client has: an API with its token and device id, a
// vault of its own holding the sign-in, device keys and one-time pre-keys
// (which are also published), and a Messenger over both.
//
// TestAccounts owns every account it made and a temporary folder for their
// vaults, removed by its destructor. Vaults are made with a low key
// derivation count, since tests open many of them. Logins are made unique per
// process by a counter, so several fixtures may share one server.
// Not for concurrent use; the accounts it hands out are as thread-safe as
// their API, Store and Messenger are.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "server/api.h"
#include "messaging/messenger.h"
#include "vault/store.h"
#include "protocol/x3dh.h"

namespace zivra::testing {

struct TestAccount {
  std::string login;
  std::string password;
  std::string uid;
  std::int64_t device = 0;
  std::shared_ptr<API> api;
  std::shared_ptr<Store> store;
  std::shared_ptr<Messenger> messenger;
  DeviceKeys keys;
  std::map<std::int64_t, Bytes> oneTimeKeys;  // as published
};

class TestAccounts {
 public:
  explicit TestAccounts(std::string serverURL);
  ~TestAccounts();
  TestAccounts(const TestAccounts&) = delete;
  TestAccounts& operator=(const TestAccounts&) = delete;

  // Registers a new account named after `name` (a counter is appended) and
  // signs it in as `device` with fresh keys, published unless told not to.
  // Throws Failure with the server's error text when the server refuses.
  TestAccount& create(const std::string& name, std::int64_t device = 2, int oneTimeKeys = 5,
                      bool publish = true);
  // Signs the same account in once more as another device, with a vault and
  // keys of its own.
  TestAccount& addDevice(const TestAccount& account, std::int64_t device, int oneTimeKeys = 5);

  // The folder that holds the vaults.
  const std::string& dir() const { return dir_; }

 private:
  TestAccount& signIn(const std::string& login, const std::string& password, std::int64_t device,
                      int oneTimeKeys, bool registering, bool publish);

  std::string serverURL_;
  std::string dir_;
  std::vector<std::unique_ptr<TestAccount>> accounts_;
};

}  // namespace zivra::testing
