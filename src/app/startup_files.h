// What start-up keeps in the per-user data folder (data_folder.h): the log
// file, and the guard against a second copy.
//
// setupLog and singleInstance belong to the main thread's start-up.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/data_folder.h"

namespace zivra {

// Opens "startup.log" in the data folder for appending (emptied first when it
// has grown past 512 KiB), makes it the log's destination, sets the
// date-and-time prefix and logs the banner. When the file cannot be opened the
// log keeps its destination and nothing is reported.
void setupLog();
inline constexpr std::uint64_t kLogSizeLimit = 524288;

// The guard against a second copy in the same user session: true when
// another copy holds it. A claim that cannot be made at all lets the program
// run unguarded. Like the named mutex it stands for, the claim is held until
// the process ends.
struct InstanceGuard {
  bool alreadyRunning = false;
};
InstanceGuard singleInstance();
inline constexpr std::string_view kSingleInstanceName = "Local\\ZivraDesktopSingleInstance";

}  // namespace zivra
