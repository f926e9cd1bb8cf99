// The program's entry: read the switches, then run the self-test or hand the
// vault path over to the start-up diagnostics and the window host.
#include <cstdio>
#include <string>
#include <vector>

#include "log.h"
#include "main.h"
#include "selftest.h"
#include "winstartup.h"

namespace {

// Holds the vault path until the page's first call opens a vault; it stands
// where the object answering the page will be created.
struct Bridge {
  std::string path;
};

// The window host is not part of the program yet: open the log and probe the
// server as it will, then say that there is no window to show.
void startUI(Bridge&) {
  zivra::setupLog();
  zivra::logLine("сеть: ", zivra::tcpProbe());
  std::fputs("zivra: окно ещё не собрано\n", stderr);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  zivra::ParseOutcome parsed = zivra::parseCommandLine(args);
  if (parsed.exitCode) {
    std::fputs(parsed.message.c_str(), stderr);
    return *parsed.exitCode;
  }
  const zivra::Options& options = parsed.options;
  if (options.selftest) return zivra::runSelfTest();

  Bridge bridge{options.state.empty() ? zivra::defaultStatePath() : options.state};
  zivra::setWindowMode(options.window);
  zivra::setConsoleMode(options.console);
  if (options.console) zivra::attachParentConsole();
  zivra::logStartup();
  startUI(bridge);
  return 0;
}
