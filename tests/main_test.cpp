// The command line, the per-user folders and the file-dialog hooks.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/command_line.h"
#include "env.h"
#include "app/startup_files.h"
#include "platform/platform_common.h"
#include "temp_dir.h"
#include "core/version.h"

namespace zivra {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::modeOf;
using testing::ScopedEnv;
using testing::TempDir;

// One row of the parse table: the arguments, the expected exit code (nullopt when parsing lets the
// program go on), and the options expected in that case. The defaults are the options with no
// switches at all, so a row that leaves out its trailing fields expects them unchanged.
struct ParseCase {
  std::vector<std::string> args;
  std::optional<int> exitCode;
  std::string state = "";
  bool selftest = false;
  std::string window = "auto";
  bool console = false;
};

TEST(CommandLine, ReadsSwitchesAsWritten) {
  // The rows fix several rules. Switch names are case sensitive ("-State=x" ends with 2). Booleans
  // take only true or false ("-console=1" ends with 2). A bare "--" stops switch reading, so a
  // later "-bogus" raises nothing. Help wins over an unknown switch written after it. A word that
  // is not a switch, such as "extra", is skipped.
  const std::vector<ParseCase> cases = {
      {{}, std::nullopt},
      {{"-state=a.bin"}, std::nullopt, "a.bin"},
      {{"--state=a.bin"}, std::nullopt, "a.bin"},
      {{"-state", "rel/b.bin"}, std::nullopt, "rel/b.bin"},
      {{"--state", "-console"}, std::nullopt, "-console"},  // the next argument is the value
      {{"-state="}, std::nullopt, ""},
      {{"-window=WebView2"}, std::nullopt, "", false, "WebView2"},
      {{"-selftest", "--console"}, std::nullopt, "", true, "auto", true},
      {{"-console=true", "-selftest=false"}, std::nullopt, "", false, "auto", true},
      {{"-console", "-console=false"}, std::nullopt},  // the last one wins
      {{"-state=x", "extra", "-console", "-bogus"}, std::nullopt, "x"},
      {{"-", "-console"}, std::nullopt},
      {{"--", "-console"}, std::nullopt},
      {{"-console", "--", "-bogus"}, std::nullopt, "", false, "auto", true},
      {{"-h"}, 0},
      {{"--help"}, 0},
      {{"-help", "-bogus"}, 0},
      {{"-console=maybe"}, 2},
      {{"-console=1"}, 2},
      {{"-bogus"}, 2},
      {{"-State=x"}, 2},
      {{"-state"}, 2},
      {{"-window"}, 2},
      {{"---state=x"}, 2},
      {{"-=x"}, 2},
      {{"-console", "--window"}, 2},
  };
  for (const ParseCase& c : cases) {
    std::string shown = ::testing::PrintToString(c.args);
    ParseOutcome out = parseCommandLine(c.args);
    EXPECT_EQ(out.exitCode, c.exitCode) << shown;
    // A row with an exit code ends the program, so only the message is checked: it must carry the
    // whole switch list. The options are not compared.
    if (c.exitCode) {
      EXPECT_THAT(out.message, HasSubstr(switchList())) << shown;
      continue;
    }
    EXPECT_EQ(out.options.state, c.state) << shown;
    EXPECT_EQ(out.options.selftest, c.selftest) << shown;
    EXPECT_EQ(out.options.window, c.window) << shown;
    EXPECT_EQ(out.options.console, c.console) << shown;
  }
}

TEST(CommandLine, ComplaintNamesTheFaultBeforeTheList) {
  ParseOutcome out = parseCommandLine(std::vector<std::string>{"-bogus"});
  // The unknown switch is named on the first line, ahead of the switch list that the table test
  // requires in the same message.
  EXPECT_THAT(out.message, ::testing::StartsWith("неизвестный ключ: -bogus\n"));
}

// The address is tidied for the server client, and a wrong one ends the
// program with a line that says what is wrong with it.
TEST(CommandLine, ServerSwitchTakesOnlyAnHttpAddress) {
  struct ServerCase {
    std::string given;
    std::string server;    // when accepted
    std::string complaint;  // when refused: the start of the message
  };
  const std::vector<ServerCase> cases = {
      {"https://chat.example.org", "https://chat.example.org", ""},
      {" HTTP://10.0.0.5:8080/ ", "http://10.0.0.5:8080", ""},
      {"https://example.org/zivra//", "https://example.org/zivra", ""},
      {"http://[::1]:8787", "http://[::1]:8787", ""},
      {"https://xn--80ak6aa92e.com:443", "https://xn--80ak6aa92e.com:443", ""},
      {"", "", "ключ -server: укажите адрес сервера"},
      {"chat.example.org", "", "ключ -server: адрес сервера начинается с http:// или https://"},
      {"ftp://chat.example.org", "", "ключ -server: адрес сервера начинается с http://"},
      {"https://", "", "ключ -server: в адресе сервера нет имени хоста"},
      {"https://:8080", "", "ключ -server: в адресе сервера нет имени хоста"},
      {"https://host:", "", "ключ -server: в адресе сервера после : нет порта"},
      {"https://host:0", "", "ключ -server: порт сервера — число от 1 до 65535"},
      {"https://host:65536", "", "ключ -server: порт сервера — число от 1 до 65535"},
      {"https://host:80a", "", "ключ -server: порт сервера — число от 1 до 65535"},
      {"https://bad_host", "", "ключ -server: в имени хоста сервера допустимы"},
      {"https://сервер.рф", "", "ключ -server: в имени хоста сервера допустимы"},
      {"https://user:pw@host", "", "ключ -server: в адресе сервера не должно быть имени пользователя"},
      {"https://host/?x=1", "", "ключ -server: в адресе сервера не должно быть пробелов, ? и #"},
      {"http://[::1", "", "ключ -server: в адресе сервера не закрыта скобка ]"},
      {"http://[zz]", "", "ключ -server: в адресе сервера неверный IPv6-адрес"},
  };
  for (const ServerCase& c : cases) {
    // The address is given as a separate argument after "--server", so the two-argument form of a
    // valued switch is exercised.
    ParseOutcome out = parseCommandLine(std::vector<std::string>{"--server", c.given});
    if (c.complaint.empty()) {
      EXPECT_EQ(out.exitCode, std::nullopt) << c.given << ": " << out.message;
      EXPECT_EQ(out.options.server, c.server) << c.given;
    } else {
      EXPECT_EQ(out.exitCode, 2) << c.given;
      EXPECT_THAT(out.message, ::testing::StartsWith(c.complaint)) << c.given;
    }
  }
  // Without the switch the parser leaves the server empty, even though the switch list shows a
  // default for it.
  EXPECT_EQ(parseCommandLine(std::vector<std::string>{}).options.server, "");
}

TEST(CommandLine, ListShowsEverySwitchWithHelpAndDefault) {
  std::string list = switchList();
  for (const char* text :
       {"-state", "файл состояния", "-selftest", "проверить криптографию и выйти",
        "-window", "режим окна: auto | webview2 | browser (browser работает без WebView2)",
        "(по умолчанию \"auto\")", "-console",
        "запустить с журналом в консоли (удобно на Windows Server и для диагностики)",
        "-server <текст>", "(по умолчанию \"" ZIVRA_DEFAULT_SERVER "\")"})
    EXPECT_THAT(list, HasSubstr(text));
}

TEST(CommandLine, VersionEndsAtOnceWithTheVersionAndBuild) {
  const std::string expected = "Zivra " + std::string(appVersion) + " (" + std::string(buildStamp) + ")\n";
  // Version wins over any other switch, whether written before or after it, and even over an
  // unknown one. It ends at once with code 0.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--version"}, {"-version", "-bogus"},
                                               {"-console", "-version"}}) {
    ParseOutcome out = parseCommandLine(args);
    EXPECT_EQ(out.exitCode, 0) << ::testing::PrintToString(args);
    EXPECT_EQ(out.message, expected) << ::testing::PrintToString(args);
  }
  EXPECT_THAT(switchList(), HasSubstr("-version"));
}

// Runs the built program with its standard error captured.
struct RunResult {
  // Stays -1 when the pipe could not be opened or the program did not exit normally, for example
  // when a signal killed it.
  int exitCode = -1;
  std::string output;
};

RunResult runProgram(const std::string& switches) {
  // The program path is single-quoted for the shell. The switches are pasted in bare so the shell
  // splits them. "2>&1" sends standard error into the pipe, so output holds both streams.
  std::string command = std::string("'") + ZIVRA_PROGRAM + "' " + switches + " 2>&1";
  RunResult result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return result;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
  // pclose gives a wait status, and only a normal exit has an exit code to read from it.
  int status = ::pclose(pipe);
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  return result;
}

TEST(Program, HelpAndVersionEndWithZeroAndBadSwitchWithTwo) {
  RunResult help = runProgram("--help");
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_THAT(help.output, HasSubstr("файл состояния"));

  RunResult version = runProgram("--version");
  EXPECT_EQ(version.exitCode, 0);
  // The version line must match versionText() exactly, with no banner or other text around it.
  EXPECT_EQ(version.output, versionText());

  RunResult bad = runProgram("-console=maybe");
  EXPECT_EQ(bad.exitCode, 2);
  EXPECT_THAT(bad.output, HasSubstr("maybe"));
  // A bad switch names the faulty value and is followed by the switch list, which includes
  // -window.
  EXPECT_THAT(bad.output, HasSubstr("-window"));
}

TEST(Program, SelfTestTouchesNoDataFolder) {
  TempDir home;
  // HOME points at an empty folder and XDG_CONFIG_HOME is unset, so any data folder would appear
  // under this home. An empty folder afterwards shows the self test created nothing there.
  ScopedEnv homeVar("HOME", home.path().string());
  ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
  RunResult run = runProgram("-selftest -window=browser -console");
  // No start-up banner.
  EXPECT_THAT(run.output, ::testing::Not(HasSubstr("Zivra " + std::string(appVersion))));
  EXPECT_TRUE(fs::is_empty(home.path())) << run.output;
}

TEST(DataFolder, UsesConfigHomeOwnerOnly) {
  TempDir tmp;
  ScopedEnv config("XDG_CONFIG_HOME", (tmp.path() / "cfg").string());
  std::string dir = appDataDir();
  EXPECT_EQ(dir, (tmp.path() / "cfg" / "Zivra").string());
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_EQ(modeOf(tmp.path() / "cfg"), 0700u);  // missing parents too

  EXPECT_EQ(defaultStatePath(), dir + "/state.bin");
  // defaultStatePath only names the state file inside the folder. It does not create it.
  EXPECT_FALSE(fs::exists(dir + "/state.bin"));
}

TEST(DataFolder, FallsBackToHomeConfigThenCurrentFolder) {
  TempDir tmp;
  {
    // A relative XDG_CONFIG_HOME is ignored, so HOME/.config is used instead.
    ScopedEnv config("XDG_CONFIG_HOME", "relative/ignored");
    ScopedEnv home("HOME", tmp.path().string());
    EXPECT_EQ(appDataDir(), (tmp.path() / ".config" / "Zivra").string());
  }
  fs::path cwd = fs::current_path();
  // With no config home and an empty HOME the folder becomes "./Zivra", relative to the working
  // directory. The test therefore moves into the temporary folder and moves back at 874.
  fs::current_path(tmp.path());
  {
    ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
    ScopedEnv home("HOME", "");
    EXPECT_EQ(appDataDir(), "./Zivra");
    EXPECT_TRUE(fs::is_directory(tmp.path() / "Zivra"));
  }
  fs::current_path(cwd);
}

TEST(DataFolder, CreationFailureStillGivesThePath) {
  TempDir tmp;
  // A regular file stands where the config folder should be, so Zivra cannot be made under it. The
  // path is still returned.
  std::ofstream(tmp.path() / "file") << "x";
  ScopedEnv config("XDG_CONFIG_HOME", (tmp.path() / "file").string());
  EXPECT_EQ(appDataDir(), (tmp.path() / "file" / "Zivra").string());
}

TEST(DocsPath, PrefersDownloadsFolderOnly) {
  TempDir home;
  ScopedEnv homeVar("HOME", home.path().string());
  EXPECT_EQ(docsPath(), home.path().string());

  // Only a Downloads directory is preferred. A file with that name leaves the home folder as the
  // answer.
  std::ofstream(home.path() / "Downloads") << "not a folder";
  EXPECT_EQ(docsPath(), home.path().string());

  fs::remove(home.path() / "Downloads");
  fs::create_directory(home.path() / "Downloads");
  EXPECT_EQ(docsPath(), (home.path() / "Downloads").string());

  // With HOME unset the answer is the current folder.
  ScopedEnv noHome("HOME", std::nullopt);
  EXPECT_EQ(docsPath(), ".");
}

// The hooks are process-wide. Each call reads whatever hook was set last. Setting nullptr restores
// the default empty answer, which this test does at the end so later tests see the defaults.
TEST(FileHooks, DefaultsAreEmptyAndReplacementsAreReadAtEachCall) {
  EXPECT_EQ(pickFileHook(), "");
  EXPECT_EQ(saveFileHook("a.png"), "");

  setPickFileHook([] { return std::string("/tmp/one"); });
  setSaveFileHook([](const std::string& name) { return "/save/" + name; });
  EXPECT_EQ(pickFileHook(), "/tmp/one");
  EXPECT_EQ(saveFileHook("a.png"), "/save/a.png");

  setPickFileHook([] { return std::string("/tmp/two"); });
  EXPECT_EQ(pickFileHook(), "/tmp/two");

  setPickFileHook(nullptr);
  setSaveFileHook(nullptr);
  EXPECT_EQ(pickFileHook(), "");
  EXPECT_EQ(saveFileHook("a.png"), "");
}

}  // namespace
}  // namespace zivra
