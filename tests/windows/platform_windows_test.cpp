// The platform layer's Windows forms, run under Wine: known folders, files
// with non-ASCII names, the named mutex held by a second process, DPAPI,
// processes, the registry and the reachability probe.
//
// The program is also its own second process: started with "--child" it does
// one small thing (exit with a code, record its arguments, claim a mutex,
// lock a file, sleep) and ends, so the tests need no helper program of their own.
#include <winsock2.h>
#include <windows.h>
#include <shellapi.h>
#include <wincrypt.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/data_folder.h"
#include "platform/platform.h"
#include "platform/platform_common.h"
#include "platform/platform_socket.h"

namespace zivra::platform {
namespace {

namespace fs = std::filesystem;

std::string selfPath() {
  wchar_t path[MAX_PATH];
  const DWORD size = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::string out(static_cast<std::size_t>(size) * 4, '\0');
  out.resize(static_cast<std::size_t>(
      ::WideCharToMultiByte(CP_UTF8, 0, path, static_cast<int>(size), out.data(), static_cast<int>(out.size()),
                            nullptr, nullptr)));
  return out;
}

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }
std::string textOf(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// A fresh temporary folder, removed with everything in it.
class TempFolder {
 public:
  TempFolder() {
    auto made = makeTempDir("zivra-test-");
    EXPECT_TRUE(made.has_value());
    if (made) path_ = *made;
  }
  ~TempFolder() {
    std::error_code ignored;
    fs::remove_all(pathOf(path_), ignored);
  }
  std::string operator/(const std::string& name) const { return path_ + "\\" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string uniqueName(const char* what) {
  return std::string("Local\\ZivraTest") + what + std::to_string(::GetCurrentProcessId()) + "_" +
         std::to_string(::GetTickCount64());
}

TEST(WindowsFolders, KnownFoldersAreAbsoluteAndExist) {
  for (auto folder : {userConfigDir(), userHomeDir()}) {
    ASSERT_TRUE(folder.has_value()) << folder.error().text;
    EXPECT_TRUE(pathOf(*folder).is_absolute()) << *folder;
    EXPECT_TRUE(fs::is_directory(pathOf(*folder))) << *folder;
  }
  auto downloads = userDownloadsDir();
  ASSERT_TRUE(downloads.has_value()) << downloads.error().text;
  EXPECT_TRUE(pathOf(*downloads).is_absolute());
  EXPECT_FALSE(userRuntimeDir().has_value());
  // Downloads when it exists, else the home folder: never the current folder.
  EXPECT_NE(docsPath(), ".");
}

// The browser profiles stay on this machine; the vault roams with the user.
TEST(WindowsFolders, ProfilesGoToLocalAppDataAndTheVaultStaysRoaming) {
  auto local = userLocalDataDir();
  auto roaming = userConfigDir();
  ASSERT_TRUE(local.has_value()) << local.error().text;
  ASSERT_TRUE(roaming.has_value()) << roaming.error().text;
  EXPECT_NE(pathOf(*local), pathOf(*roaming));
  EXPECT_EQ(pathOf(localDataDir()), pathOf(*local) / "Zivra");
  EXPECT_EQ(pathOf(appDataDir()), pathOf(*roaming) / "Zivra");
  EXPECT_TRUE(fs::is_directory(pathOf(localDataDir())));
}

// What a browser leaves in its profile folder, under a name of the user's.
void makeProfile(const std::string& folder) {
  ASSERT_TRUE(createDirs(folder + "\\Default\\Кэш", Access::OwnerOnly).has_value());
  ASSERT_TRUE(replaceFileDurably(folder + "\\Default\\Кэш\\данные", bytesOf("кэш")).has_value());
}

TEST(WindowsFolders, AnOldProfileMovesOnceAndAFailedMoveStartsFresh) {
  TempFolder tmp;
  const std::string from = tmp / "Roaming\\Zivra\\browser";
  const std::string to = tmp / "Local\\Zivra\\browser";
  makeProfile(from);
  EXPECT_EQ(relocatedFolder(from, to), to);
  EXPECT_FALSE(fs::exists(pathOf(from)));
  EXPECT_EQ(textOf(*readWholeFile(to + "\\Default\\Кэш\\данные")), "кэш");
  // Once moved, a profile at the old place again is not moved over it.
  makeProfile(from);
  ASSERT_TRUE(replaceFileDurably(to + "\\new", bytesOf("new")).has_value());
  relocatedFolder(from, to);
  EXPECT_TRUE(fs::exists(pathOf(from)));
  EXPECT_EQ(textOf(*readWholeFile(to + "\\new")), "new");

  // A folder cannot move into itself: the new place starts empty and the
  // old one stays as it was.
  const std::string inside = from + "\\inside\\browser";
  EXPECT_EQ(relocatedFolder(from, inside), inside);
  EXPECT_TRUE(fs::is_directory(pathOf(inside)) && fs::is_empty(pathOf(inside)));
  EXPECT_EQ(textOf(*readWholeFile(from + "\\Default\\Кэш\\данные")), "кэш");
}

// Z: is the Linux root under Wine, where /dev/shm is another file system:
// MoveFileExW refuses there, and the folder is copied and removed instead.
TEST(WindowsFolders, AFolderMovesAcrossVolumes) {
  const fs::path shm = pathOf("Z:\\dev\\shm");
  std::error_code ec;
  if (!fs::is_directory(shm, ec)) GTEST_SKIP() << "no second volume at hand";
  TempFolder tmp;
  const std::string from = tmp / "browser";
  makeProfile(from);
  const std::string to = textOfPath(shm / ("zivra-move-" + std::to_string(::GetCurrentProcessId())));
  ASSERT_TRUE(moveFolder(from, to).has_value());
  EXPECT_FALSE(fs::exists(pathOf(from)));
  EXPECT_EQ(textOf(*readWholeFile(to + "\\Default\\Кэш\\данные")), "кэш");
  fs::remove_all(pathOf(to), ec);
}

TEST(WindowsFiles, DurableReplaceKeepsNonAsciiNamesAndLeavesNoTemporaryFile) {
  TempFolder tmp;
  ASSERT_TRUE(createDirs(tmp / "папка\\вложенная", Access::OwnerOnly).has_value());
  const std::string path = tmp / "папка\\вложенная\\хранилище.bin";
  ASSERT_TRUE(replaceFileDurably(path, bytesOf("old")).has_value());
  ASSERT_TRUE(replaceFileDurably(path, bytesOf("новое")).has_value());
  auto read = readWholeFile(path);
  ASSERT_TRUE(read.has_value()) << read.error().text;
  EXPECT_EQ(textOf(*read), "новое");
  EXPECT_FALSE(fs::exists(pathOf(path + ".tmp")));

  ASSERT_TRUE(replaceFileExclusively(path, bytesOf("third")).has_value());
  EXPECT_EQ(textOf(*readWholeFile(path)), "third");
  std::size_t files = 0;
  for (auto& entry : fs::directory_iterator(pathOf(tmp / "папка\\вложенная"))) files += entry.is_regular_file();
  EXPECT_EQ(files, 1u);
}

// Paths joined and taken apart through the standard library stay UTF-8 both
// ways (its plain-string constructor would throw on a Cyrillic profile).
TEST(WindowsFiles, PathsFromUtf8TextJoinAndComeBack) {
  TempFolder tmp;
  const std::string profile = tmp / "Пётр";
  ASSERT_TRUE(createDirs(profile, Access::OwnerOnly).has_value());
  const std::string vault = textOfPath(pathOf(profile) / "Zivra" / "state.bin");
  EXPECT_EQ(vault, profile + "\\Zivra\\state.bin");
  EXPECT_TRUE(fs::is_directory(pathOf(profile)));
  EXPECT_EQ(textOfPath(pathOf(vault).parent_path().parent_path()), profile);
}

TEST(WindowsFiles, ErrorsNameTheStepAndThePath) {
  TempFolder tmp;
  auto exclusive = replaceFileExclusively(tmp / "нет\\файл", bytesOf("x"));
  ASSERT_FALSE(exclusive.has_value());
  EXPECT_EQ(exclusive.error().text, "папка не найдена: " + (tmp / "нет"));
  EXPECT_EQ(exclusive.error().kind, ErrorKind::Io);

  auto durable = replaceFileDurably(tmp / "нет\\файл", bytesOf("x"));
  ASSERT_FALSE(durable.has_value());
  EXPECT_EQ(durable.error().text.rfind("open " + (tmp / "нет\\файл.tmp") + ": ", 0), 0u) << durable.error().text;

  auto missing = readWholeFile(tmp / "нет.txt");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, ErrorKind::Io);

  // A folder where the file should be: the rename fails and the temporary file goes.
  ASSERT_TRUE(createDirs(tmp / "занято", Access::OwnerOnly).has_value());
  auto overFolder = replaceFileDurably(tmp / "занято", bytesOf("x"));
  ASSERT_FALSE(overFolder.has_value());
  EXPECT_EQ(overFolder.error().text.rfind("не удалось заменить " + (tmp / "занято") + ": ", 0), 0u)
      << overFolder.error().text;
  EXPECT_FALSE(fs::exists(pathOf(tmp / "занято.tmp")));
}

// Holds `path` from a second process (hold_file, beside this program) for
// `ms`, as a scanner would; returns once the file is held.
Result<Process> holdFile(const std::string& path, int ms) {
  const std::string helper = textOfPath(pathOf(selfPath()).parent_path() / "hold_file.exe");
  const std::string ready = path + ".held";
  auto holder = startProgram(helper, {path, std::to_string(ms), ready}, ChildStreams::Null);
  if (!holder) return holder;
  for (int i = 0; i < 500 && !fs::exists(pathOf(ready)); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::error_code ignored;
  if (!fs::remove(pathOf(ready), ignored)) return fail("hold_file never held " + path);
  return holder;
}

// A replace waits out a short hold and then lands; a hold that outlasts the
// wait fails the save in words that name the file, not the temporary one,
// and leaves the old content and no temporary file behind.
TEST(WindowsFiles, AReplaceWaitsOutAShortHoldAndReportsALongOne) {
  TempFolder tmp;
  const std::string path = tmp / "хранилище.bin";
  ASSERT_TRUE(replaceFileExclusively(path, bytesOf("old")).has_value());

  auto brief = holdFile(path, 400);
  ASSERT_TRUE(brief.has_value()) << brief.error().text;
  auto saved = replaceFileExclusively(path, bytesOf("new"));
  EXPECT_TRUE(saved.has_value()) << saved.error().text;
  EXPECT_EQ(textOf(*readWholeFile(path)), "new");
  EXPECT_EQ(*brief->wait(), 0);

  auto lasting = holdFile(path, 15000);
  ASSERT_TRUE(lasting.has_value()) << lasting.error().text;
  for (auto replace : {replaceFileExclusively, replaceFileDurably}) {
    auto refused = replace(path, bytesOf("lost"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, ErrorKind::Io);
    EXPECT_EQ(refused.error().text.rfind("не удалось заменить " + path + ": ", 0), 0u) << refused.error().text;
    EXPECT_EQ(refused.error().text.find(".tmp"), std::string::npos) << refused.error().text;
  }
  lasting->terminate();
  (void)lasting->wait();
  EXPECT_EQ(textOf(*readWholeFile(path)), "new");
  std::size_t files = 0;
  for (auto& entry : fs::directory_iterator(pathOf(tmp.path()))) files += entry.is_regular_file();
  EXPECT_EQ(files, 1u);
}

// The rest of the program opens files by UTF-8 text through the C library's
// narrow calls; the manifest makes those read it as UTF-8.
TEST(WindowsFiles, NarrowLibraryPathsAreUtf8) {
  EXPECT_EQ(::GetACP(), static_cast<UINT>(CP_UTF8));
  TempFolder tmp;
  const std::string path = tmp / "файл.txt";
  std::ofstream(path, std::ios::binary) << "да";
  EXPECT_EQ(textOf(*readWholeFile(path)), "да");
}

TEST(WindowsFiles, ReadStopsPastTheLimitAndAppendsGoToTheEnd) {
  TempFolder tmp;
  const std::string path = tmp / "журнал.log";
  ASSERT_TRUE(writeOwnerOnlyFile(path, bytesOf("0123456789")).has_value());
  EXPECT_EQ(readWholeFile(path, 4)->size(), 5u);
  EXPECT_EQ(readWholeFile(path, 10)->size(), 10u);

  auto log = AppendFile::open(path, Access::OthersRead);
  ASSERT_TRUE(log.has_value()) << log.error().text;
  ASSERT_TRUE(log->write("ab").has_value());
  EXPECT_EQ(*log->size(), 12u);
  ASSERT_TRUE(log->truncate().has_value());
  ASSERT_TRUE(log->write("c").has_value());
  ASSERT_TRUE(log->write("d").has_value());
  EXPECT_EQ(textOf(*readWholeFile(path)), "cd");
}

TEST(WindowsMutex, SecondClaimInThisProcessAndInAnotherIsRefused) {
  const std::string name = uniqueName("Mutex");
  auto before = runAndWait(selfPath(), {"--child", "claim", name}, ChildStreams::Null);
  ASSERT_TRUE(before.has_value()) << before.error().text;
  EXPECT_EQ(*before, 0) << "free before we claim it (the child's claim ended with it)";

  EXPECT_EQ(claimNamedMutex(name, ""), MutexClaim::Claimed);
  EXPECT_EQ(claimNamedMutex(name, ""), MutexClaim::AlreadyClaimed);
  auto other = runAndWait(selfPath(), {"--child", "claim", name}, ChildStreams::Null);
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(*other, 1);
}

// The lock follows the file, not its spelling: another letter case is the
// same file, shared in this process and refused to another one.
TEST(WindowsLock, AnotherSpellingIsTheSameFileAndAnotherProcessIsRefused) {
  TempFolder tmp;
  const std::string path = tmp / "State.bin.lock";
  auto before = runAndWait(selfPath(), {"--child", "lock", path}, ChildStreams::Null);
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(*before, 0);

  auto lock = lockFile(path);
  ASSERT_TRUE(lock.has_value()) << lock.error().text;
  auto again = lockFile(tmp / "STATE.BIN.LOCK");
  ASSERT_TRUE(again.has_value()) << again.error().text;
  EXPECT_EQ((*again)->identity(), (*lock)->identity());
  auto other = runAndWait(selfPath(), {"--child", "lock", tmp / "state.bin.lock"}, ChildStreams::Null);
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(*other, 1);

  lock->reset();
  again->reset();
  auto after = runAndWait(selfPath(), {"--child", "lock", path}, ChildStreams::Null);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(*after, 0);
}

TEST(WindowsRequests, AListenerAnswersUntilItStops) {
  const std::string name = "test-" + std::to_string(::GetCurrentProcessId());
  std::vector<std::string> heard;
  {
    auto listener = listenForRequests(name, [&](const std::string& word) { heard.push_back(word); });
    ASSERT_TRUE(listener.has_value()) << listener.error().text;
    EXPECT_FALSE(listenForRequests(name, [](const std::string&) {}).has_value());
    auto sent = sendRequest(name, "show", std::chrono::seconds(5));
    ASSERT_TRUE(sent.has_value()) << sent.error().text;
    ASSERT_TRUE(sendRequest(name, "show", std::chrono::seconds(5)).has_value());
    EXPECT_EQ(heard, (std::vector<std::string>{"show", "show"}));
  }
  EXPECT_FALSE(sendRequest(name, "show", std::chrono::seconds(1)).has_value());
}

// The icon's hidden window: a top-level one, or a message-only one where
// there is no desktop (Wine without a display).
HWND iconWindow() {
  HWND window = ::FindWindowW(L"ZivraNotificationIcon", nullptr);
  return window ? window : ::FindWindowExW(HWND_MESSAGE, nullptr, L"ZivraNotificationIcon", nullptr);
}

// Balloons come only from a living icon (the record shows what was handed
// to the shell, which Wine does not draw); a click on a balloon runs the
// icon's routine, a mouse passing over it does not; the icon's window goes
// with the icon.
TEST(WindowsNotificationIcon, BalloonsWhileTheIconLivesAndAClickOpens) {
  TempFolder tmp;
  const std::string record = tmp / "balloons.txt";
  ASSERT_TRUE(::SetEnvironmentVariableW(L"ZIVRA_NOTIFICATION_RECORD", pathOf(record).wstring().c_str()));
  showNotification("nobody", "no icon yet", nullptr);
  std::atomic<int> opened{0};
  {
    auto icon = showNotificationIcon("Zivra", [&] { ++opened; });
    ASSERT_TRUE(icon.has_value()) << icon.error().text;
    showNotification("wanda", "Новое сообщение", nullptr);
    HWND window = iconWindow();
    ASSERT_NE(window, nullptr);
    // The shell's report, as either form of its events reads it.
    ::SendMessageW(window, WM_APP + 1, 1, MAKELPARAM(WM_MOUSEMOVE, 0));
    ::SendMessageW(window, WM_APP + 1, 1, MAKELPARAM(NIN_BALLOONUSERCLICK, 0));
    EXPECT_EQ(opened, 1);
  }
  EXPECT_EQ(iconWindow(), nullptr);
  showNotification("nobody", "the icon is gone", nullptr);
  ::SetEnvironmentVariableW(L"ZIVRA_NOTIFICATION_RECORD", nullptr);
  auto shown = readWholeFile(record);
  ASSERT_TRUE(shown.has_value()) << shown.error().text;
  EXPECT_EQ(textOf(*shown), "wanda\tНовое сообщение\n");
}

TEST(WindowsProtection, RoundTripAndRefusals) {
  const Bytes secret = bytesOf("пароль-для-входа");
  auto sealed = protectForUser(secret);
  ASSERT_TRUE(sealed.has_value()) << sealed.error().text;
  EXPECT_NE(*sealed, secret);
  auto opened = unprotectForUser(*sealed);
  ASSERT_TRUE(opened.has_value()) << opened.error().text;
  EXPECT_EQ(*opened, secret);

  // Sealed for this user by some other program (no purpose of ours), plain
  // text, and a sealed blob with one byte changed: none opens.
  DATA_BLOB in{static_cast<DWORD>(secret.size()), const_cast<BYTE*>(secret.data())}, out{};
  ASSERT_TRUE(::CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out));
  Bytes foreign(out.pbData, out.pbData + out.cbData);
  ::LocalFree(out.pbData);
  Bytes tampered = *sealed;
  tampered[tampered.size() / 2] ^= 1;
  for (const Bytes& content : {foreign, secret, tampered}) {
    auto refused = unprotectForUser(content);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, ErrorKind::Damaged);
  }
}

TEST(WindowsProcess, ArgumentsArriveWordForWordAndExitCodesComeBack) {
  TempFolder tmp;
  const std::string record = tmp / "args.txt";
  const std::vector<std::string> args = {"--app=file:///C:/a%20b/open.html",
                                         "with space",
                                         "quote\"inside",
                                         "trailing\\",
                                         "back\\\\slashes\\\"quote",
                                         "",
                                         "кириллица"};
  std::vector<std::string> childArgs = {"--child", "record", record};
  childArgs.insert(childArgs.end(), args.begin(), args.end());
  auto code = runAndWait(selfPath(), childArgs, ChildStreams::Null);
  ASSERT_TRUE(code.has_value()) << code.error().text;
  EXPECT_EQ(*code, 0);
  std::ifstream in(pathOf(record), std::ios::binary);
  std::vector<std::string> got;
  for (std::string line; std::getline(in, line);) got.push_back(line);
  EXPECT_EQ(got, args);

  EXPECT_EQ(*runAndWait(selfPath(), {"--child", "exit", "7"}), 7);
}

TEST(WindowsProcess, TerminateEndsAWaitingProgram) {
  auto process = startProgram(selfPath(), {"--child", "sleep"}, ChildStreams::Null);
  ASSERT_TRUE(process.has_value()) << process.error().text;
  EXPECT_GT(process->id(), 0);
  process->terminate();
  auto code = process->wait();
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 143);
  EXPECT_FALSE(process->wait().has_value());
}

TEST(WindowsProcess, ProgramsAreFoundOnlyWhereTheyAre) {
  const std::string self = selfPath();
  EXPECT_EQ(findOnPath(self), self);
  const fs::path folder = pathOf(self).parent_path();
  EXPECT_EQ(findOnPath(folder.string()), "") << "a folder is no program";
  EXPECT_EQ(findOnPath("C:\\no\\such\\browser.exe"), "");
  // cmd is on every search path, found without its extension.
  EXPECT_FALSE(findOnPath("cmd").empty());
  auto missing = startProgram("C:\\no\\such\\browser.exe", {}, ChildStreams::Null);
  EXPECT_FALSE(missing.has_value());
  EXPECT_EQ(loadProgramModule("zivra-window").error().kind, ErrorKind::NotFound);
}

TEST(WindowsSystem, VersionsComeFromTheRegistry) {
  auto os = osVersionInfo();
  ASSERT_TRUE(os.has_value()) << os.error().text;
  EXPECT_FALSE(os->buildNumber.empty());

  // The user's own registration of the runtime is read, and a removed one
  // (0.0.0.0) is none.
  const wchar_t* key = L"SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
  const std::string before = webViewRuntimeVersion();
  if (!before.empty()) GTEST_SKIP() << "a machine-wide runtime is installed: " << before;
  for (const auto& [written, expected] : {std::pair{L"121.0.2277.83", "121.0.2277.83"}, {L"0.0.0.0", ""}}) {
    const DWORD bytes = static_cast<DWORD>((std::wcslen(written) + 1) * sizeof(wchar_t));
    ASSERT_EQ(::RegSetKeyValueW(HKEY_CURRENT_USER, key, L"pv", REG_SZ, written, bytes), ERROR_SUCCESS);
    EXPECT_EQ(webViewRuntimeVersion(), expected);
  }
  ::RegDeleteTreeW(HKEY_CURRENT_USER, key);
  EXPECT_EQ(webViewRuntimeVersion(), "");
}

TEST(WindowsNetwork, ProbeReachesAListenerAndNamesAClosedPort) {
  ASSERT_TRUE(startSockets());
  SOCKET listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  int len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);
  EXPECT_TRUE(tcpConnect("127.0.0.1", port, std::chrono::seconds(5)).has_value());
  ::closesocket(listener);
  auto refused = tcpConnect("127.0.0.1", port, std::chrono::seconds(5));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text.rfind("connect 127.0.0.1:" + std::to_string(port) + ": ", 0), 0u)
      << refused.error().text;
}

// ---- the second process ----

int runChild(int argc, char** argv) {
  const std::string what = argv[2];
  if (what == "exit") return std::atoi(argv[3]);
  if (what == "sleep") {
    std::this_thread::sleep_for(std::chrono::minutes(2));
    return 0;
  }
  if (what == "claim") return claimNamedMutex(argv[3], "") == MutexClaim::Claimed ? 0 : 1;
  if (what == "lock") return lockFile(argv[3]).has_value() ? 0 : 1;
  if (what == "record") {
    // The wide command line, so the arguments are checked as Windows gave them.
    int count = 0;
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    std::ofstream out(pathOf(argv[3]), std::ios::binary);
    for (int i = 4; i < count; ++i) {
      std::string text(std::wcslen(wide[i]) * 4, '\0');
      text.resize(static_cast<std::size_t>(::WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, text.data(),
                                                                 static_cast<int>(text.size()), nullptr, nullptr)));
      if (!text.empty()) text.pop_back();  // the terminating zero
      out << text << "\n";
    }
    ::LocalFree(wide);
    return 0;
  }
  (void)argc;
  return 2;
}

}  // namespace
}  // namespace zivra::platform

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "--child") return zivra::platform::runChild(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
