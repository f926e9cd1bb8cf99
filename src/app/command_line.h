// The program's command line: the switches, how they are read, and the
// help text that lists them.
//
// Pure functions; safe on any thread.
#pragma once

#include <optional>
#include <span>
#include <string>

namespace zivra {

// The switches.
struct Options {
  std::string state;          // vault file; empty means defaultStatePath()
  bool selftest = false;      // run the self-test instead of the window
  std::string window = "auto";  // "auto", "browser", anything else is webview2
  bool console = false;       // report to the parent's console
  std::string server;         // messaging server, already checked; empty means the build's own
};

// What the command line asks for. When exitCode is set the program writes
// message and ends with that code at once: 0 after a help or version request
// (the message on standard output), 2 after a malformed command line (on
// standard error).
struct ParseOutcome {
  Options options;
  std::optional<int> exitCode;
  std::string message;
};

// Reads the arguments that follow the program name. A switch has one or two
// leading dashes; a text switch takes "=value" or the next argument; a
// boolean switch is its bare name, "=true" or "=false". Reading stops at the
// first argument that is not a switch or after a lone "--". A -server
// address that serverAddress (bridge/account.h) refuses is a malformed
// command line, saying why.
ParseOutcome parseCommandLine(std::span<const std::string> args);

// The switch list with kinds, help texts and defaults, one line per switch,
// and the version request last.
std::string switchList();

// "Zivra <version> (<build>)" and a line feed: what -version prints.
std::string versionText();

}  // namespace zivra
