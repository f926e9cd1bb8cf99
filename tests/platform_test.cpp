// The platform layer's Linux forms, the logger, the start-up log file and the
// single-instance guard.
#include "platform/platform.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "env.h"
#include "platform/data_folder.h"
#include "platform/log.h"
#include "app/startup_files.h"
#include "temp_dir.h"
#include "platform/window_module.h"
#include "app/startup_checks.h"

namespace zivra {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::fileText;
using testing::modeOf;
using testing::ScopedEnv;
using testing::TempDir;
using testing::writeFile;

// getline splits on newlines and gives no empty last entry for a trailing newline, which the exact
// line counts below rely on.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The date-time prefix "YYYY/MM/DD HH:MM:SS " is 20 characters long, which is why the banner lines
// are compared from substr(20).
const std::string kStamp = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";

// Puts the data folder in a temporary folder and the log back on standard
// error afterwards, so tests do not leak the file destination.
class StartupLog : public ::testing::Test {
 protected:
  // With XDG_CONFIG_HOME pointing into the temporary folder, the data folder becomes tmp/Zivra,
  // where logPath looks for startup.log.
  StartupLog() : config_("XDG_CONFIG_HOME", tmp_.path().string()) {}
  // Putting the sink back on standard error and the prefix back to date-time keeps later tests
  // from writing into this test's folder after it has been removed.
  ~StartupLog() override {
    logToStderr();
    setLogPrefix(LogPrefix::DateTime);
  }
  fs::path logPath() const { return tmp_.path() / "Zivra" / "startup.log"; }
  void writeLog(std::size_t bytes) {
    fs::create_directories(logPath().parent_path());
    std::ofstream(logPath(), std::ios::binary) << std::string(bytes, 'x');
  }

  // tmp_ has to be declared before config_, because members are initialised in declaration order
  // and config_ is built from tmp_.path().
  TempDir tmp_;
  ScopedEnv config_;
};

TEST_F(StartupLog, OversizedFileIsEmptiedAndStartsWithTheBanner) {
  // The test takes 600 KiB to be over the limit, so setupLog empties the file before writing the
  // banner.
  writeLog(600 * 1024);
  setupLog();
  logText("after");
  std::vector<std::string> lines = linesOf(fileText(logPath()));
  // What is left is the three banner lines (version, data folder, WebKitGTK) plus "after". None of
  // the 'x' filler survives.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(kStamp + R"(=== Zivra 0\.2\.6 \(20261213-1517\))")))
      << lines[0];
  EXPECT_EQ(lines[1].substr(20), "данные: " + (tmp_.path() / "Zivra").string());
  EXPECT_THAT(lines[2].substr(20), ::testing::StartsWith("WebKitGTK: "));
  EXPECT_TRUE(std::regex_match(lines[3], std::regex(kStamp + "after")));
}

TEST_F(StartupLog, FileAtTheLimitIsAppendedTo) {
  // A file of exactly kLogSizeLimit bytes is kept, so the size check only empties files strictly
  // larger than the limit.
  writeLog(kLogSizeLimit);
  setupLog();
  std::string text = fileText(logPath());
  ASSERT_GT(text.size(), kLogSizeLimit);
  EXPECT_EQ(text.substr(0, kLogSizeLimit), std::string(kLogSizeLimit, 'x'));
  // The filler has no newline, so the banner begins exactly at offset kLogSizeLimit. The "^"
  // anchors it at the start of that tail.
  EXPECT_TRUE(std::regex_search(text.substr(kLogSizeLimit), std::regex("^" + kStamp + "=== Zivra")));
}

TEST_F(StartupLog, NewFileIsReadableByOthersButWritableByOwnerOnly) {
  setupLog();
  // umask can only be read by setting it, so the lambda sets it to 0 and restores it at once. With
  // umask 022 the expected mode is 0644, and with 077 it is 0600.
  EXPECT_EQ(modeOf(logPath()), 0644u & ~[] { mode_t m = ::umask(0); ::umask(m); return m; }());
}

TEST_F(StartupLog, UnopenableFileLeavesTheDestinationAlone) {
  // A folder standing at the log file's path makes opening fail. The sink set just below must
  // still receive the three banner lines.
  fs::create_directories(logPath());  // a folder where the file should be
  std::vector<std::string> seen;
  logToSink([&](std::string_view line) { seen.emplace_back(line); });
  setupLog();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_THAT(seen[0], HasSubstr("=== Zivra 0.2.6 (20261213-1517)\n"));
}

TEST_F(StartupLog, ConsoleAttachUsesTimeOnlyOnStandardError) {
  attachParentConsole();
  ::testing::internal::CaptureStderr();
  // A text that already ends in a newline gets no second one, so "one\n" and "two" each become
  // exactly one time-prefixed line.
  logText("one\n");
  logText("two");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::regex_match(err, std::regex(R"(\d{2}:\d{2}:\d{2} one\n\d{2}:\d{2}:\d{2} two\n)")))
      << err;
}

TEST_F(StartupLog, ConcurrentLinesStayWhole) {
  setupLog();
  const int threads = 8, perThread = 200;
  std::vector<std::thread> writers;
  for (int t = 0; t < threads; ++t)
    writers.emplace_back([t] {
      for (int i = 0; i < perThread; ++i)
        logLine("writer ", std::to_string(t), " line ", std::to_string(i));
    });
  for (auto& w : writers) w.join();
  std::vector<std::string> lines = linesOf(fileText(logPath()));
  // 3 banner lines + 8 × 200 = 1603. If bytes from two writers interleaved, a line would fail to
  // match or the count would change.
  ASSERT_EQ(lines.size(), 3u + threads * perThread);
  std::regex whole(kStamp + R"(writer \d+ line \d+)");
  for (std::size_t i = 3; i < lines.size(); ++i)
    ASSERT_TRUE(std::regex_match(lines[i], whole)) << lines[i];
}

TEST(OwnerOnlyDir, MadeOrTightenedAndEmptiedWithoutFollowingLinks) {
  TempDir dir;
  const fs::path fresh = dir.path() / "a/b/fresh";
  ASSERT_TRUE(platform::makeOwnerOnlyDir(fresh.string()));
  // The missing parent "a" is created owner-only too, not just the final folder.
  EXPECT_EQ(modeOf(dir.path() / "a"), 0700u);
  EXPECT_EQ(modeOf(fresh), 0700u);
  const fs::path open = dir.path() / "open";
  fs::create_directory(open);
  fs::permissions(open, static_cast<fs::perms>(0755));
  // An existing 0755 folder is tightened to 0700, not left as it was.
  ASSERT_TRUE(platform::makeOwnerOnlyDir(open.string()));
  EXPECT_EQ(modeOf(open), 0700u);

  // A link inside goes as a link: what it points at stays.
  const fs::path outside = dir.path() / "outside";
  fs::create_directory(outside);
  writeFile(outside / "kept", "kept");
  fs::create_directories(open / "cache/deep");
  writeFile(open / "cache/deep/picture", "x");
  fs::create_directory_symlink(outside, open / "link");
  // Emptying removes the nested tree and the link itself without descending through it, so "kept"
  // outside survives.
  ASSERT_TRUE(platform::emptyDir(open.string()));
  EXPECT_TRUE(fs::is_empty(open));
  EXPECT_EQ(fileText(outside / "kept"), "kept");
  // A folder that does not exist counts as already empty.
  EXPECT_TRUE(platform::emptyDir((dir.path() / "missing").string()));
}

// A profile folder an older version kept elsewhere: a cache tree and a link
// that must stay a link.
void makeOldProfile(const fs::path& from, const fs::path& outside) {
  // The link target is absolute and lies outside the profile, so a correct move must keep it as
  // the same link, not copy what it points at.
  fs::create_directories(from / "Default/Cache");
  writeFile(from / "Default/Cache/data_0", "cache");
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, from / "link");
}

void expectMovedProfile(const fs::path& from, const fs::path& to, const fs::path& outside) {
  // read_symlink compares the stored target, which proves the link was recreated as a link rather
  // than resolved.
  EXPECT_FALSE(fs::exists(from));
  EXPECT_EQ(fileText(to / "Default/Cache/data_0"), "cache");
  EXPECT_TRUE(fs::is_symlink(to / "link"));
  EXPECT_EQ(fs::read_symlink(to / "link"), outside);
}

TEST(FolderMove, AnOldFolderMovesOnceAndIsUsedFromItsNewPlace) {
  TempDir dir;
  const fs::path from = dir.path() / "roaming/Zivra/browser";
  const fs::path to = dir.path() / "local/Zivra/browser";
  makeOldProfile(from, dir.path() / "outside");
  // relocatedFolder returns the path to use from now on. Here that is the new place.
  EXPECT_EQ(relocatedFolder(from.string(), to.string()), to.string());
  expectMovedProfile(from, to, dir.path() / "outside");
  EXPECT_EQ(modeOf(to.parent_path()), 0700u);

  // Once moved, a folder that turns up again at the old place (an older
  // version run since) leaves the new one alone.
  fs::create_directories(from);
  writeFile(from / "stray", "old");
  // Because the target already exists, nothing moves, and the stray folder at the old place stays
  // untouched.
  relocatedFolder(from.string(), to.string());
  EXPECT_EQ(fileText(from / "stray"), "old");
  EXPECT_FALSE(fs::exists(to / "stray"));

  // Nothing to move: a fresh folder; the same place: the folder as it is.
  const fs::path fresh = dir.path() / "local/Zivra/browser-0123456789abcdef";
  // With no source, the target is simply created empty.
  relocatedFolder((dir.path() / "roaming/none").string(), fresh.string());
  EXPECT_TRUE(fs::is_directory(fresh));
  EXPECT_EQ(relocatedFolder(to.string(), to.string()), to.string());
  EXPECT_EQ(fileText(to / "Default/Cache/data_0"), "cache");
}

TEST(FolderMove, AFailedMoveIsLoggedAndStartsFreshLeavingTheOldAlone) {
  TempDir dir;
  std::string logged;
  logToSink([&](std::string_view line) { logged += line; });
  // A folder cannot be renamed into itself.
  const fs::path from = dir.path() / "browser";
  const fs::path to = from / "inside/browser";
  makeOldProfile(from, dir.path() / "outside");
  EXPECT_EQ(relocatedFolder(from.string(), to.string()), to.string());
  // The sink captures the local logged by reference, so it is restored before anything else can
  // log into a string about to go out of scope.
  logToStderr();
  EXPECT_TRUE(fs::is_directory(to) && fs::is_empty(to));
  EXPECT_EQ(fileText(from / "Default/Cache/data_0"), "cache");
  EXPECT_NE(logged.find("не удалось перенести папку " + from.string()), std::string::npos) << logged;
}

TEST(FolderMove, AcrossVolumesItIsCopiedThenRemovedOrLeftWhole) {
  TempDir dir;
  const fs::path outside = dir.path() / "outside";
  const fs::path from = dir.path() / "browser";
  makeOldProfile(from, outside);
  const fs::path to = dir.path() / "copy";
  // copyFolderThenRemove is called directly, so the copy path is exercised even on a single file
  // system.
  ASSERT_TRUE(platform::copyFolderThenRemove(from.string(), to.string()));
  expectMovedProfile(from, to, outside);

  // What stands at the target is neither overwritten nor cleaned up.
  makeOldProfile(from, outside);
  // An existing target is refused. The error names it, and its earlier content stays.
  auto refused = platform::copyFolderThenRemove(from.string(), to.string());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text.find(to.string()), std::string::npos) << refused.error().text;
  EXPECT_EQ(fileText(to / "Default/Cache/data_0"), "cache");

  // A file the copy cannot take (a pipe) ends it: the half copy goes, the
  // source stays whole.
  ASSERT_EQ(::mkfifo((from / "Default/pipe").c_str(), 0600), 0);
  const fs::path half = dir.path() / "half";
  EXPECT_FALSE(platform::copyFolderThenRemove(from.string(), half.string()));
  EXPECT_FALSE(fs::exists(half));
  EXPECT_EQ(fileText(from / "Default/Cache/data_0"), "cache");

  // The real thing between two file systems, where the machine has a second.
  const fs::path shm = "/dev/shm";
  // The cross-device part runs only where /dev/shm exists and is writable. The pipe is removed
  // first so the move can succeed.
  if (fs::is_directory(shm) && ::access(shm.c_str(), W_OK) == 0) {
    fs::remove(from / "Default/pipe");
    // The process id in the name keeps simultaneous test runs from sharing a folder.
    const fs::path other = shm / ("zivra-move-" + std::to_string(::getpid()));
    ASSERT_TRUE(platform::moveFolder(from.string(), other.string()));
    expectMovedProfile(from, other, outside);
    fs::remove_all(other);
  }
}

TEST(SingleInstance, SecondClaimSeesTheFirst) {
  TempDir runtime;
  ScopedEnv dir("XDG_RUNTIME_DIR", runtime.path().string());
  // The lock file lives in XDG_RUNTIME_DIR under the name mutexFileName gives for the claim.
  InstanceGuard first = singleInstance();
  EXPECT_FALSE(first.alreadyRunning);
  EXPECT_TRUE(fs::exists(runtime.path() / "Local_ZivraDesktopSingleInstance.lock"));

  // While first holds the lock, every further claim in this same process also reports that an
  // instance is already running.
  InstanceGuard second = singleInstance();
  EXPECT_TRUE(second.alreadyRunning);
  // The claim is not given up while this process lives.
  EXPECT_TRUE(singleInstance().alreadyRunning);

  // Another process sees the claim too; flock(1) exits 1 when the lock is taken.
  if (platform::findOnPath("flock").empty()) return;
  // flock -n exits 1 when the lock is taken and otherwise runs true and exits 0, so 1 proves that
  // another process sees the lock held by first.
  auto other = platform::runAndWait(
      "flock", {"-n", (runtime.path() / "Local_ZivraDesktopSingleInstance.lock").string(), "true"});
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(*other, 1);
}

TEST(SingleInstance, FallsBackToTheDataFolderAndAnUnusableFolderRunsUnguarded) {
  TempDir tmp;
  // nullopt unsets XDG_RUNTIME_DIR, which sends the lock file into the data folder under
  // XDG_CONFIG_HOME.
  ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
  ScopedEnv config("XDG_CONFIG_HOME", tmp.path().string());
  EXPECT_FALSE(singleInstance().alreadyRunning);
  EXPECT_TRUE(fs::exists(tmp.path() / "Zivra" / "Local_ZivraDesktopSingleInstance.lock"));

  // A folder that does not exist gives Failed, not a claim held by someone else, and the caller
  // then runs unguarded.
  EXPECT_EQ(platform::claimNamedMutex("x", (tmp.path() / "missing").string()),
            platform::MutexClaim::Failed);
  // The backslash, slash and space each become "_", and ".lock" is appended.
  EXPECT_EQ(platform::mutexFileName("Local\\a/b c"), "Local_a_b_c.lock");
}

// A lock file that is a link is never followed: whoever prepared it cannot
// make us create or lock a file of their choosing. A read-only folder is an
// ordinary error, not a conflict.
TEST(FileLock, RefusesLinksAndTellsFailureFromConflict) {
  TempDir tmp;
  fs::create_symlink(tmp.path() / "target", tmp.path() / "link.lock");
  // The link is refused with an Io error, and its target is not created.
  auto linked = platform::lockFile((tmp.path() / "link.lock").string());
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().kind, ErrorKind::Io);
  EXPECT_FALSE(fs::exists(tmp.path() / "target"));

  // A missing parent folder is also Io, not a conflict.
  auto missing = platform::lockFile((tmp.path() / "no" / "x.lock").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::Io);

  auto lock = platform::lockFile((tmp.path() / "a.lock").string());
  ASSERT_TRUE(lock) << lock.error().text;
  EXPECT_EQ(modeOf(tmp.path() / "a.lock"), 0600);
  // A path spelled through "." has the same identity as the locked file, so identity follows the
  // file and not how the path is written.
  auto identity = platform::fileIdentity((tmp.path() / "." / "a.lock").string());
  ASSERT_TRUE(identity);
  EXPECT_EQ(*identity, (*lock)->identity());
}

// One process of the same user asks another one by name; the answer comes
// after the request was handled, and nobody answers once the listener is gone.
TEST(Requests, AListenerAnswersTheSameUserUntilItStops) {
  // The process id keeps parallel runs from competing for the same name.
  const std::string name = "test-" + std::to_string(::getpid());
  std::mutex mu;
  std::vector<std::string> heard;
  {
    auto listener = platform::listenForRequests(name, [&](const std::string& word) {
      std::lock_guard lock(mu);
      heard.push_back(word);
    });
    ASSERT_TRUE(listener) << listener.error().text;
    // While the first listener lives, a second one on the same name fails.
    EXPECT_FALSE(platform::listenForRequests(name, [](const std::string&) {}));  // the name is taken
    // sendRequest returns only after the handler has run, so heard can be checked at once without
    // waiting.
    ASSERT_TRUE(platform::sendRequest(name, "show", std::chrono::seconds(5)));
    ASSERT_TRUE(platform::sendRequest(name, "show", std::chrono::seconds(5)));
    std::lock_guard lock(mu);
    EXPECT_EQ(heard, (std::vector<std::string>{"show", "show"}));
  }
  // Once the listener goes out of scope, requests to its name fail, as do requests to a name
  // nobody listens on.
  EXPECT_FALSE(platform::sendRequest(name, "show", std::chrono::seconds(1)));
  EXPECT_FALSE(platform::sendRequest(name + "-other", "show", std::chrono::seconds(1)));
}

TEST(Files, CreatedWithTheAskedPermissions) {
  TempDir tmp;
  ASSERT_TRUE(platform::createDirs((tmp.path() / "a" / "b").string(), platform::Access::OwnerOnly));
  EXPECT_EQ(modeOf(tmp.path() / "a"), 0700u);
  EXPECT_EQ(modeOf(tmp.path() / "a" / "b"), 0700u);
  // Creating folders that already exist still succeeds.
  EXPECT_TRUE(platform::createDirs((tmp.path() / "a").string(), platform::Access::OwnerOnly));

  std::ofstream(tmp.path() / "plain") << "x";
  // A regular file in the way of a parent makes creation fail.
  EXPECT_FALSE(platform::createDirs((tmp.path() / "plain" / "c").string(), platform::Access::OwnerOnly));

  fs::path key = tmp.path() / "k.key";
  std::ofstream(key) << "old content that is longer";
  fs::permissions(key, fs::perms(0644));
  // The old, longer content leaves no tail behind, and a 0644 file ends up 0600.
  ASSERT_TRUE(platform::writeOwnerOnlyFile(key.string(), bytesOf("secret")));
  EXPECT_EQ(fileText(key), "secret");
  EXPECT_EQ(modeOf(key), 0600u);
  EXPECT_FALSE(platform::writeOwnerOnlyFile((tmp.path() / "no" / "k").string(), bytesOf("x")));
}

// What the folder holds, by name, so a left-behind temporary file shows.
std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(Files, ExclusiveReplaceSwapsTheNameAndLeavesWhatItPointedAt) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "downloads";
  const fs::path elsewhere = tmp.path() / "elsewhere";
  fs::create_directories(dir);
  fs::create_directories(elsewhere);
  const fs::path victim = elsewhere / "victim";
  writeFile(victim, "victim content");
  fs::permissions(victim, fs::perms(0644));
  // A link at the target, one whose target does not exist yet, and a file
  // with a second name that must keep the old content and mode.
  fs::create_symlink(victim, dir / "link");
  fs::create_symlink(elsewhere / "planted", dir / "dangling");
  writeFile(dir / "existing", "old content that is longer than the new");
  fs::permissions(dir / "existing", fs::perms(0644));
  fs::create_hard_link(dir / "existing", elsewhere / "second-name");

  for (const char* name : {"link", "dangling", "existing", "fresh"}) {
    const fs::path target = dir / name;
    // Whatever stood at the name, a link, a dangling link, a hard-linked file or nothing, it
    // becomes a new regular 0600 file holding "new".
    ASSERT_TRUE(platform::replaceFileExclusively(target.string(), bytesOf("new"))) << name;
    EXPECT_FALSE(fs::is_symlink(target)) << name;
    EXPECT_EQ(fileText(target), "new") << name;
    EXPECT_EQ(modeOf(target), 0600u) << name;
  }
  // Since the name was swapped and not written through, the link targets stay as they were, the
  // dangling target is never created, and the second hard link keeps the old content and mode.
  EXPECT_EQ(fileText(victim), "victim content");
  EXPECT_EQ(modeOf(victim), 0644u);
  EXPECT_FALSE(fs::exists(elsewhere / "planted"));
  EXPECT_EQ(fileText(elsewhere / "second-name"), "old content that is longer than the new");
  EXPECT_EQ(modeOf(elsewhere / "second-name"), 0644u);
  EXPECT_EQ(namesIn(dir), (std::vector<std::string>{"dangling", "existing", "fresh", "link"}));
}

TEST(Files, ExclusiveReplaceFailuresLeaveNoTemporaryFile) {
  TempDir tmp;
  const fs::path missing = tmp.path() / "missing";
  auto refused = platform::replaceFileExclusively((missing / "f").string(), bytesOf("x"));
  ASSERT_FALSE(refused);
  // A missing folder is reported by name before any temporary file is made.
  EXPECT_EQ(refused.error().text, "папка не найдена: " + missing.string());
  EXPECT_EQ(refused.error().kind, ErrorKind::Io);

  // A folder at the target: the rename fails after the content was written.
  fs::create_directories(tmp.path() / "taken" / "inner");
  auto onFolder = platform::replaceFileExclusively((tmp.path() / "taken").string(), bytesOf("x"));
  ASSERT_FALSE(onFolder);
  EXPECT_EQ(onFolder.error().kind, ErrorKind::Io);
  EXPECT_THAT(onFolder.error().text, ::testing::StartsWith("rename "));
  // Only "taken" remains, so the temporary file written before the failed rename was removed.
  EXPECT_EQ(namesIn(tmp.path()), std::vector<std::string>{"taken"});
}

TEST(Files, ProtectedKeyReadsBackInBothForms) {
  Bytes secret = bytesOf(std::string(64, 'a'));
  // Sealing then unsealing for the same user gives back the original bytes.
  auto sealed = platform::protectForUser(secret);
  ASSERT_TRUE(sealed);
  auto opened = platform::unprotectForUser(*sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, secret);
}

TEST(Processes, ExitCodesAndStartFailures) {
  auto three = platform::runAndWait("sh", {"-c", "exit 3"});
  ASSERT_TRUE(three);
  EXPECT_EQ(*three, 3);

  auto started = platform::startProgram("sleep", {"30"}, platform::ChildStreams::Null);
  ASSERT_TRUE(started);
  started->terminate();
  auto ended = started->wait();
  ASSERT_TRUE(ended);
  // The expected code follows the shell's 128 + signal form: 143 for SIGTERM (15).
  EXPECT_EQ(*ended, 128 + 15);
  // The child was already reaped by the first wait, so a second wait fails.
  EXPECT_FALSE(started->wait());

  EXPECT_FALSE(platform::startProgram("/nonexistent/zivra-program", {}, platform::ChildStreams::Null));
}

TEST(Processes, NullStreamsGiveTheChildNothingToRead) {
  TempDir tmp;
  fs::path out = tmp.path() / "out";
  // The child's own standard output is /dev/null, so it writes the file itself.
  auto rc = platform::runAndWait(
      "sh", {"-c", "cat; echo done >'" + out.string() + "'"}, platform::ChildStreams::Null);
  ASSERT_TRUE(rc);
  EXPECT_EQ(*rc, 0);
  EXPECT_EQ(fileText(out), "done\n");
}

TEST(Processes, SearchPathLookup) {
  TempDir tmp;
  fs::path tool = tmp.path() / "zivra-tool";
  std::ofstream(tool) << "#!/bin/sh\n";
  fs::create_directory(tmp.path() / "zivra-dir");
  fs::permissions(tool, fs::perms(0755));
  ScopedEnv path("PATH", "/nonexistent:" + tmp.path().string());
  EXPECT_EQ(platform::findOnPath("zivra-tool"), tool.string());
  // A directory is never returned, even though it has an execute bit.
  EXPECT_EQ(platform::findOnPath("zivra-dir"), "");
  EXPECT_EQ(platform::findOnPath("zivra-missing"), "");
  // An absolute name is returned as it is given.
  EXPECT_EQ(platform::findOnPath(tool.string()), tool.string());

  // Without the execute bit, the tool is no longer found.
  fs::permissions(tool, fs::perms(0644));
  EXPECT_EQ(platform::findOnPath("zivra-tool"), "");
}

// Runs the test from another folder and comes back.
class ScopedCurrentDir {
 public:
  // The current folder is shared by the whole process. The destructor restores it even when an
  // assertion returns early.
  explicit ScopedCurrentDir(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCurrentDir() { fs::current_path(old_); }

 private:
  fs::path old_;
};

TEST(Processes, SearchPathSkipsEmptyAndRelativeEntries) {
  TempDir tmp;
  const fs::path marker = tmp.path() / "started";
  const std::string standIn = "#!/bin/sh\ntouch '" + marker.string() + "'\n";
  for (const fs::path& dir : {tmp.path(), tmp.path() / "bin"}) {
    fs::create_directories(dir);
    writeFile(dir / "zivra-tool", standIn);
    fs::permissions(dir / "zivra-tool", fs::perms(0755));
  }
  ScopedCurrentDir cwd(tmp.path());
  {
    // The empty entries and "bin"/"./bin" would all lead to a copy of the tool from this folder,
    // yet relative and empty entries are skipped and nothing is found or run.
    ScopedEnv path("PATH", ":bin:./bin:/nonexistent:");
    EXPECT_EQ(platform::findOnPath("zivra-tool"), "");
    EXPECT_FALSE(platform::runAndWait("zivra-tool", {}));
    EXPECT_FALSE(fs::exists(marker));
  }
  // An absolute entry after them is found; a name with a "/" is taken as given.
  fs::path installed = tmp.path() / "installed";
  fs::create_directories(installed);
  fs::copy_file(tmp.path() / "zivra-tool", installed / "zivra-tool");
  // The absolute entry is found even though empty and relative entries come before it.
  ScopedEnv path("PATH", "::bin:" + installed.string());
  EXPECT_EQ(platform::findOnPath("zivra-tool"), (installed / "zivra-tool").string());
  // A name containing "/" is returned unchanged, even when it is relative.
  EXPECT_EQ(platform::findOnPath("./zivra-tool"), "./zivra-tool");
}

TEST(Modules, ComeOnlyFromTheProgramsFolder) {
  // The program's folder is taken from /proc/self/exe, independent of the current folder.
  const fs::path folder = fs::read_symlink("/proc/self/exe").parent_path();
  // A module of that name in the current folder is not what gets loaded.
  TempDir elsewhere;
  writeFile(elsewhere.path() / "zivra-test-decoy.so", "not a module");
  const fs::path here = fs::current_path();
  fs::current_path(elsewhere.path());
  auto path = platform::programModulePath("zivra-test-decoy");
  auto missing = platform::loadProgramModule("zivra-test-decoy");
  // The current folder is restored before any assertion, so a failure cannot leave the process in
  // the temporary folder.
  fs::current_path(here);
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, (folder / "zivra-test-decoy.so").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);

  // Beside the program but no module: refused with the loader's words.
  const fs::path junk = folder / ("zivra-test-junk-" + std::to_string(::getpid()) + ".so");
  writeFile(junk, "not a module");
  auto damaged = platform::loadProgramModule(junk.stem().string());
  // The junk file is removed before asserting, so a failure does not leave it beside the program.
  fs::remove(junk);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().kind, ErrorKind::Damaged);
  EXPECT_THAT(damaged.error().text, HasSubstr(junk.string()));
}

#ifdef ZIVRA_HAVE_WEBKIT
// A program and a module built apart must agree on the table or not meet.
TEST(Modules, TheWindowModuleGivesOnlyItsOwnTableVersion) {
  auto module = platform::loadProgramModule(kWindowModuleName);
  ASSERT_TRUE(module) << module.error().text;
  auto entry = reinterpret_cast<ZivraWindowModuleEntryFn>(module->symbol(kWindowModuleEntry));
  ASSERT_TRUE(entry);
  // Asking for any version but its own gives null, so a mismatched program and module never share
  // a table.
  EXPECT_EQ(entry(kWindowModuleVersion + 1), nullptr);
  const ZivraWindowModule* table = entry(kWindowModuleVersion);
  ASSERT_TRUE(table);
  char text[64];
  // runtimeVersion writes at most the buffer's size and returns the length written, which is
  // checked before building the string.
  const std::size_t size = table->runtimeVersion(text, sizeof text);
  ASSERT_LE(size, sizeof text);
  EXPECT_THAT(std::string(text, size), ::testing::MatchesRegex("[0-9]+\\.[0-9]+\\.[0-9]+"));
}
#endif

TEST(OsRelease, ReadsNameAndVersionWithQuoting) {
  struct Case {
    std::string text, name, version;
  };
  // Double or single quotes are stripped and backslash escapes are undone. CRLF endings are
  // tolerated, comment lines are skipped, and PRETTY_NAME is not taken for NAME.
  const std::vector<Case> cases = {
      {"NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n", "Debian GNU/Linux", "12"},
      {"NAME=Fedora\nVERSION_ID=40\n", "Fedora", "40"},
      {"# NAME=comment\nNAME='Arch Linux'\n", "Arch Linux", ""},
      {"NAME=\"Say \\\"hi\\\"\"\r\nVERSION_ID=1.2\r\n", "Say \"hi\"", "1.2"},
      {"PRETTY_NAME=\"x\"\n", "", ""},
  };
  for (const Case& c : cases) {
    platform::OsVersionInfo info = platform::parseOsRelease(c.text);
    EXPECT_EQ(info.productName, c.name) << c.text;
    EXPECT_EQ(info.displayVersion, c.version) << c.text;
  }
}

}  // namespace
}  // namespace zivra
