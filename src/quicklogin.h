// Quick sign-in: the page's road in, with only the account's login and
// password. The vault beside it is sealed with a random password kept in a
// key file (protected for the user by the platform layer) and marked as made
// here by a marker file; the sign-in itself is the shared step of bridge.cpp.
// QuickLogin and openSelfVault are Bridge members (quicklogin.cpp).
//
// Pure functions here; safe on any thread.
#pragma once

#include <string>

#include "result.h"

namespace zivra {

// The side files of a vault at `vault`.
inline std::string keyFileOf(const std::string& vault) { return vault + ".key"; }
inline std::string markerFileOf(const std::string& vault) { return vault + ".ver"; }

// True when a regular file (not a folder) is at the path.
bool fileExists(const std::string& path);

// Maps a sign-in error once more for the quick sign-in form: Russian texts
// stay as they are, the server client's table is tried next, then a few
// English words the server or the network may use.
Error friendlyError(const Error& err);

}  // namespace zivra
