// The program's entry: read the switches, then run the self-test or hand the
// vault path over to the start-up diagnostics and the window host.
#include <cstdio>
#include <string>
#include <vector>

#include "bridge/bridge.h"
#include "app/command_line.h"
#include "app/startup_files.h"
#include "platform/platform.h"
#include "app/selftest.h"
#include "app/uihost.h"
#include "app/startup_checks.h"

int main(int argc, char** argv) {
  std::vector<std::string> args = zivra::platform::commandLineArguments(argc, argv);
  zivra::ParseOutcome parsed = zivra::parseCommandLine(args);
  if (parsed.exitCode) {
    // Asked from a command prompt, the answer belongs there: a windowed
    // Windows program has no console until it attaches to its parent's.
    zivra::platform::attachConsole();
    std::FILE* to = *parsed.exitCode == 0 ? stdout : stderr;
    std::fputs(parsed.message.c_str(), to);
    std::fflush(to);
    return *parsed.exitCode;
  }
  const zivra::Options& options = parsed.options;
  // Started from a console, the self-test reports there, on Windows too.
  if (options.selftest) {
    zivra::platform::attachConsole();
    return zivra::runSelfTest();
  }

  // Before any thread starts, so every thread leaves the requests to end to
  // the one that handles them.
  zivra::platform::watchEndRequests();
  zivra::Bridge bridge(options.state.empty() ? zivra::defaultStatePath() : options.state,
                       options.server.empty() ? std::string(ZIVRA_DEFAULT_SERVER) : options.server);
  if (options.console) zivra::attachParentConsole();
  zivra::logStartup();
  zivra::installFileDialogs();
  return zivra::startUI(bridge, options);
}
