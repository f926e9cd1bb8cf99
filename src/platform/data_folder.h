// Where the program keeps its files for the user: the per-user data folder
// and the default vault path inside it. Below every layer that needs them
// (the account operations, start-up, the window hosts).
//
// Both may be called from any thread.
#pragma once

#include <string>

namespace zivra {

// The program's per-user data folder ("Zivra" in the user's configuration
// folder, or in the current folder when there is none), created owner-only
// if missing and made owner-only if it was not. A failure is ignored: later
// file operations report.
std::string appDataDir();

// appDataDir() joined with "state.bin"; the file itself is not touched.
std::string defaultStatePath();

// The program's per-user folder for what belongs to this machine alone and
// must not travel with a roaming profile (the browser profiles): "Zivra" in
// the user's local application data folder. On Linux the same folder as
// appDataDir(). Made like appDataDir(), a failure ignored alike.
std::string localDataDir();

// The folder `to`, made owner-only if missing. When it is missing and `from`
// holds what an older version kept there, that is moved to `to` first, so it
// moves once and is used from its new place after. A move that fails is
// logged; `to` then starts empty and `from` is left as it was. Equal paths
// are simply the folder.
std::string relocatedFolder(const std::string& from, const std::string& to);

}  // namespace zivra
