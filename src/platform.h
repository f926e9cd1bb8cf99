// Every operating-system facility the program uses, behind one interface.
// The rest of the program includes only this header for them; each operating
// system has its own platform_<os>.cpp, chosen at build time.
//
// All routines are safe to call from any thread unless a comment says
// otherwise. Paths are UTF-8 text.
#pragma once

#include <string>

#include "result.h"

namespace zivra::platform {

// The user's configuration folder (the roaming application data folder):
// $XDG_CONFIG_HOME when it is an absolute path, else $HOME/.config. Fails
// when neither can be formed.
Result<std::string> userConfigDir();

// The user's home folder: $HOME. Fails when it is unset or empty.
Result<std::string> userHomeDir();

// Who may read what the program creates, where the file system has
// permissions. Folders also get the matching "enter" right.
enum class Access {
  OwnerOnly,   // folders 0700, files 0600
  OthersRead,  // folders 0755, files 0644
};

// Creates the folder and any missing parents with the given access. Folders
// that already exist keep their permissions.
Status createDirs(const std::string& path, Access access);

}  // namespace zivra::platform
