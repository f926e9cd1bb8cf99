// A private session bus for tests of the desktop services (keyring,
// notifications), so that no test depends on a bus running on the machine.
//
// SessionBus starts its own dbus-daemon and points DBUS_SESSION_BUS_ADDRESS
// of this process at it (XDG_RUNTIME_DIR and XDG_DATA_HOME at a temporary
// folder, so a keyring started on it keeps its files there); the destructor
// puts the environment back and ends the daemon, and with it every service
// that lives on the bus. One per test; the environment is process-wide, so
// no other thread may read or write it while one is made or destroyed.
#pragma once

#include <memory>
#include <string>

#include "env.h"
#include "temp_dir.h"

namespace zivra::testing {

class SessionBus {
 public:
  // Throws Failure when dbus-daemon cannot be started.
  SessionBus();
  ~SessionBus();
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  const std::string& address() const { return address_; }
  // The bus's own temporary folder.
  const TempDir& dir() const { return dir_; }

  // Starts gnome-keyring-daemon's Secret Service on the bus with a new
  // login keyring, unlocked with an empty password. Throws Failure when it
  // does not come up.
  void startKeyring();

  // Deletes from the keyring every item with the attribute's value.
  void deleteSecrets(const std::string& attribute, const std::string& value);

  // Whether a name has an owner on the bus now.
  bool hasOwner(const std::string& name) const;

 private:
  TempDir dir_;
  std::string address_;
  int daemonPid_ = -1;
  std::unique_ptr<ScopedEnv> busEnv_, runtimeEnv_, dataEnv_;
};

}  // namespace zivra::testing
