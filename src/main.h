// The program's start-up pieces that live outside the entry itself: the
// command line, the values the rest of the program reads from it, and the
// per-user data folder with the default vault path.
//
// parseCommandLine is pure. consoleMode and windowMode are set once by the
// entry before any other thread starts and only read afterwards.
// appDataDir and defaultStatePath may be called from any thread; setupLog and
// singleInstance belong to the main thread's start-up.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zivra {

// The four switches.
struct Options {
  std::string state;          // vault file; empty means defaultStatePath()
  bool selftest = false;      // run the self-test instead of the window
  std::string window = "auto";
  bool console = false;       // report to the parent's console
};

// What the command line asks for. When exitCode is set the program writes
// message to standard error and ends with that code at once: 0 after a help
// request, 2 after a malformed command line.
struct ParseOutcome {
  Options options;
  std::optional<int> exitCode;
  std::string message;
};

// Reads the arguments that follow the program name. A switch has one or two
// leading dashes; a text switch takes "=value" or the next argument; a
// boolean switch is its bare name, "=true" or "=false". Reading stops at the
// first argument that is not a switch or after a lone "--".
ParseOutcome parseCommandLine(std::span<const std::string> args);

// The switch list with kinds, help texts and defaults, one line per switch.
std::string switchList();

// A copy of the console switch, read by the window host.
bool consoleMode();
void setConsoleMode(bool on);

// The window switch as typed: "auto", "browser", anything else is webview2.
std::string windowMode();
void setWindowMode(std::string mode);

// The program's per-user data folder ("Zivra" in the user's configuration
// folder, or in the current folder when there is none), created owner-only
// if missing. A creation failure is ignored: later file operations report.
std::string appDataDir();

// appDataDir() joined with "state.bin"; the file itself is not touched.
std::string defaultStatePath();

// Opens "startup.log" in the data folder for appending (emptied first when it
// has grown past 512 KiB), makes it the log's destination, sets the
// date-and-time prefix and logs the banner. When the file cannot be opened the
// log keeps its destination and nothing is reported.
void setupLog();
inline constexpr std::uint64_t kLogSizeLimit = 524288;

// The guard against a second copy in the same user session. alreadyRunning is
// true when another copy holds it. A claim that cannot be made at all lets the
// program run unguarded. release is called when the window has closed; the
// claim itself stays until the process ends.
struct InstanceGuard {
  std::function<void()> release;
  bool alreadyRunning = false;
};
InstanceGuard singleInstance();
inline constexpr std::string_view kSingleInstanceName = "Local\\ZivraDesktopSingleInstance";

}  // namespace zivra
