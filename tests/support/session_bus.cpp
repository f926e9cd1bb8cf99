#include "session_bus.h"

#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "eventually.h"
#include "core/result.h"

namespace zivra::testing {

namespace {

// The lines a command printed, the command being run by the shell.
std::string outputOf(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[512];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

}  // namespace

SessionBus::SessionBus() : dir_("zivra-bus") {
  // dbus-daemon and the keyring want a runtime folder only their user enters.
  ::chmod(dir_.path().c_str(), 0700);
  const std::string printed = outputOf("dbus-daemon --session --fork --print-address=1 --print-pid=1");
  const auto newline = printed.find('\n');
  if (newline == std::string::npos) throw Failure("dbus-daemon did not start");
  address_ = printed.substr(0, newline);
  daemonPid_ = std::stoi(printed.substr(newline + 1));
  busEnv_ = std::make_unique<ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", address_);
  runtimeEnv_ = std::make_unique<ScopedEnv>("XDG_RUNTIME_DIR", dir_.path().string());
  dataEnv_ = std::make_unique<ScopedEnv>("XDG_DATA_HOME", dir_.file("data"));
}

SessionBus::~SessionBus() {
  // Services started on the bus end with it, when their connection closes.
  if (daemonPid_ > 0) ::kill(daemonPid_, SIGTERM);
}

void SessionBus::startKeyring() {
  // --unlock reads the new login keyring's password, one line, from
  // standard input; the empty line makes an empty one.
  const int rc = std::system("printf '\\n' | gnome-keyring-daemon --unlock --components=secrets >/dev/null");
  if (rc != 0) throw Failure("gnome-keyring-daemon did not start: " + std::to_string(rc));
  // The daemon it leaves behind takes its name on the bus a moment later.
  if (!eventually([this] { return hasOwner("org.freedesktop.secrets"); })) {
    throw Failure("gnome-keyring-daemon did not take its name on the bus");
  }
}

void SessionBus::deleteSecrets(const std::string& attribute, const std::string& value) {
  const std::string found = outputOf(
      "dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets "
      "org.freedesktop.Secret.Service.SearchItems dict:string:string:" + attribute + "," + value);
  // The answer lists the unlocked items, then the locked ones, as object paths.
  std::size_t at = 0;
  while ((at = found.find("object path \"", at)) != std::string::npos) {
    at += 13;
    const std::string path = found.substr(at, found.find('"', at) - at);
    outputOf("dbus-send --session --print-reply --dest=org.freedesktop.secrets " + path +
             " org.freedesktop.Secret.Item.Delete");
  }
}

bool SessionBus::hasOwner(const std::string& name) const {
  const std::string answer = outputOf(
      "dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
      "org.freedesktop.DBus.NameHasOwner string:" + name + " 2>/dev/null");
  return answer.find("boolean true") != std::string::npos;
}

}  // namespace zivra::testing
