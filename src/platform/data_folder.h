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

}  // namespace zivra
