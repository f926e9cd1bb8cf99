// The built program's end as the system asks for it, and the folders it
// keeps for itself: started with a stand-in browser and no display, then
// signalled; the browser must not outlive it, however it ends.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "eventually.h"
#include "program_window.h"
#include "temp_dir.h"

namespace zivra {
namespace {

using testing::awaitBrowser;
using testing::eventually;
using testing::fileText;
using testing::modeOf;
using testing::Program;
using testing::Session;
namespace fs = std::filesystem;

// Gone, or a zombie nobody has collected yet: either way no longer running.
bool ended(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  const std::string stat = fileText("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

TEST(ProgramEnd, TheBrowserEndsWithTheProgramHoweverItIsEnded) {
  struct Case {
    int signal;
    bool clean;  // the program's own orderly end, not the system's
  };
  for (const Case& c : {Case{SIGTERM, true}, Case{SIGINT, true}, Case{SIGHUP, true}, Case{SIGKILL, false}}) {
    Session s;
    const std::string args = s.dir.file("browser.args");
    Program program({"-window=browser"}, s.env(true, args), s.dir.file("out.txt"));
    const pid_t browser = awaitBrowser(args).pid;
    ASSERT_FALSE(ended(browser)) << c.signal;
    ::kill(program.pid(), c.signal);
    EXPECT_EQ(program.wait(), c.clean ? 0 : -1) << c.signal;
    EXPECT_TRUE(eventually([&] { return ended(browser); })) << c.signal;
    if (c.clean) EXPECT_NE(s.log().find("программу просят завершиться"), std::string::npos) << s.log();
  }
}

TEST(ProgramEnd, FoldersOfItsOwnAreOwnerOnlyAfterStart) {
  Session s;
  // As an older version, or the user by hand, may have left them.
  const fs::path data = s.dir.file("cfg/Zivra");
  fs::create_directories(data / "browser");
  fs::permissions(data, static_cast<fs::perms>(0755));
  fs::permissions(data / "browser", static_cast<fs::perms>(0755));
  const std::string args = s.dir.file("browser.args");
  Program program({"-window=browser"}, s.env(true, args), s.dir.file("out.txt"));
  const pid_t browser = awaitBrowser(args).pid;
  EXPECT_EQ(modeOf(data), 0700u);
  EXPECT_EQ(modeOf(data / "browser"), 0700u);
  ::kill(browser, SIGTERM);
  EXPECT_EQ(program.wait(), 0);
}

}  // namespace
}  // namespace zivra
