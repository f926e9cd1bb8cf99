// Every operating-system facility the program uses, behind one interface.
// The rest of the program includes only this header for them; each operating
// system has its own platform_<os>.cpp, chosen at build time: Linux (XDG,
// POSIX) and Windows (wide-character Win32 calls, UTF-8 at this seam).
// platform_portable.cpp holds the parts that read the same on both.
//
// All routines are safe to call from any thread unless a comment says
// otherwise. Paths are UTF-8 text. Objects here own their handles and close
// them when destroyed; they can be moved, not copied.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/bytes.h"
#include "core/result.h"

namespace zivra::platform {

// ---- Folders and files ----

// A path from UTF-8 text, and a path's UTF-8 text. The standard library
// reads a plain string in the C library's locale on Windows, where a folder
// named in Cyrillic (a user's profile) would throw; these read and write
// UTF-8 on every system. Join and take paths apart with std::filesystem
// only through them.
std::filesystem::path pathOf(std::string_view utf8);
std::string textOfPath(const std::filesystem::path& path);


// The user's configuration folder (the roaming application data folder):
// on Linux $XDG_CONFIG_HOME when it is an absolute path, else $HOME/.config;
// on Windows the roaming AppData known folder. Fails when it cannot be formed.
Result<std::string> userConfigDir();

// The user's folder for what belongs to this machine alone (caches, a
// browser's profile): on Windows the local AppData known folder, which a
// roaming profile does not carry from machine to machine; on Linux, which
// makes no such difference, the configuration folder (userConfigDir).
Result<std::string> userLocalDataDir();

// The user's home folder: $HOME on Linux, the profile known folder on
// Windows. Fails when it cannot be found.
Result<std::string> userHomeDir();

// The user's downloads folder: the Downloads known folder on Windows,
// "Downloads" in the home folder on Linux. Whether it exists is the
// caller's to check.
Result<std::string> userDownloadsDir();

// The per-user folder for locks and other run-time files: $XDG_RUNTIME_DIR
// when it names a folder. Fails otherwise (always on Windows, whose named
// mutex needs no folder); callers pick their own fallback.
Result<std::string> userRuntimeDir();

// Who may read what the program creates, where the file system has
// permissions. Folders also get the matching "enter" right. On Windows files
// take the access rules of the folder they are made in (the user's profile
// is the user's own), so both values create alike.
enum class Access {
  OwnerOnly,   // folders 0700, files 0600
  OthersRead,  // folders 0755, files 0644
};

// Creates the folder and any missing parents with the given access. Folders
// that already exist keep their permissions.
Status createDirs(const std::string& path, Access access);

// Creates the folder (missing parents owner-only too) and leaves the folder
// itself owner-only even when it existed with wider permissions: where the
// program keeps what no other local user may read. A folder owned by
// someone else is refused (kind Io), not changed. On Windows, where the
// user's profile is the user's own, it only creates.
Status makeOwnerOnlyDir(const std::string& path);

// Moves the folder `from` to `to`, which must not exist yet: renamed where
// both are on one volume, else copied across (copyFolderThenRemove).
// Errors (kind Io) read "<path>: <reason>".
Status moveFolder(const std::string& from, const std::string& to);

// moveFolder's way across volumes, the same on every system: copies the
// folder's whole tree to `to`, then removes `from`. A copy that fails is
// removed again from `to`, leaving `from` whole; a removal that fails after
// a whole copy is an error too, with `to` complete and kept. Errors (kind
// Io) read "<path>: <reason>".
Status copyFolderThenRemove(const std::string& from, const std::string& to);

// Removes everything inside the folder, links as links (never what they
// point to), and keeps the folder itself. A missing folder is no error.
Status emptyDir(const std::string& path);

// Writes the whole file, creating or replacing its content, and leaves it
// readable by the owner only (even when it existed with wider permissions).
Status writeOwnerOnlyFile(const std::string& path, const Bytes& content);

// The file's whole content. With a limit, reading stops after limit + 1
// bytes, so a file over the limit is recognised without holding all of it.
// Errors (kind Io) read "<path>: <reason>".
Result<Bytes> readWholeFile(const std::string& path,
                            std::size_t limit = std::numeric_limits<std::size_t>::max() - 1);

// Replaces the file so that at every moment, a crash or a power loss
// included, the path holds either the whole old content or the whole new
// one: the content goes to path + ".tmp" (owner-only, even when a stale one
// had wider permissions), reaches the disk, is renamed over the path, and
// the folder is synced so the rename lasts. A failure before the rename
// removes the temporary file again. Errors (kind Io) read
// "<step> <file>: <reason>", the step being open, chmod, write, sync, close
// or rename; the reason is "нет места на диске" for a full disk or quota,
// "папка только для чтения" for a read-only file system and "нет доступа"
// for denied permission, the system's words otherwise.
// On Windows, where another program (a virus scanner, a backup, a sync
// client) can hold the target so that it cannot be replaced, the rename is
// tried again for about two seconds; every step's error names the path, not
// the temporary file, and a rename still refused reads
// "не удалось заменить <path>: <reason>".
Status replaceFileDurably(const std::string& path, const Bytes& content);

// Puts a new owner-only file holding `content` at `path`, for places where
// something else may have prepared the path: the content goes to a file that
// is freshly created under a random name in the same folder (never an
// existing file or link), reaches the disk and is renamed over the path.
// Whatever stood at the path is replaced as a name only: a link is not
// followed, and a file it was is neither truncated nor changed in mode, so
// its other names keep the old content. A failure removes the temporary file.
// Errors have kind Io: "папка не найдена: <folder>" when the folder does not
// exist, else "<step> <file>: <reason>" as above (and on Windows as above).
Status replaceFileExclusively(const std::string& path, const Bytes& content);

// A new, empty, owner-only folder in the system's temporary folder ($TMPDIR,
// else /tmp; the user's temporary folder on Windows), named `prefix` and six random characters. The caller removes
// it. Errors have kind Io.
Result<std::string> makeTempDir(const std::string& prefix);

// A file opened for appending, created when missing. Every write goes to the
// file's current end in one system call. Not synchronised: callers that share
// one serialise their writes.
class AppendFile {
 public:
  static Result<AppendFile> open(const std::string& path, Access access);
  AppendFile(AppendFile&& other) noexcept;
  AppendFile& operator=(AppendFile&& other) noexcept;
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;
  ~AppendFile();

  Result<std::uint64_t> size() const;
  Status truncate();  // to length zero; later writes start at the beginning
  Status write(std::string_view text);
  Status sync();  // what was written reaches the disk before this returns

 private:
  explicit AppendFile(int fd) : fd_(fd) {}
  int fd_ = -1;  // on Windows a C runtime descriptor wrapping the file's handle
};

// The program named, looked up on the search path unless it holds a "/"
// (on Windows also a backslash or a drive; a name without an extension is tried
// with each of %PATHEXT%); empty when there is none, or when a path names a
// folder. Only absolute entries of the search path count: an empty or
// relative one would pick a program out of whatever folder we were started in.
std::string findOnPath(const std::string& name);

// ---- Per-user protection of a secret kept in a file ----
//
// The key file's content for the current user. On Linux, where a Secret
// Service (GNOME Keyring, KWallet) answers on the session bus, the secret is
// sealed (AES-256-GCM) under a random per-user secret kept in that keyring,
// made on first use; elsewhere the content is the secret as it is, the file
// itself being owner-only inside the owner-only data folder. The keyring is
// reached through the desktop module, loaded on the first call. On Windows
// it is sealed with the user's data protection (DPAPI).
//
// Unprotecting accepts both Linux forms: a plain content comes back
// unchanged, a sealed one opened. A sealed content fails when its keyring
// secret is gone (kind NotFound) or no keyring answers now (kind Io), or when
// it does not open (kind Damaged). On Windows content sealed by another user,
// or not sealed at all, fails (kind Damaged).
Result<Bytes> protectForUser(const Bytes& secret);
Result<Bytes> unprotectForUser(const Bytes& content);
// Whether the content is in the sealed form protectForUser makes where a
// keyring answers; a plain content never is.
bool isProtectedForUser(const Bytes& content);

// ---- Desktop notifications ----

// Shows a notification with the summary and body through the desktop's
// notification service (org.freedesktop.Notifications on the session bus)
// and returns at once. onClick runs, on a thread of its own, if the user
// clicks it. Without a bus, a service or the desktop module nothing is
// shown, and that is no error.
//
// On Windows the notification is a balloon (NIIF_INFO) of the program's
// notification-area icon, shown only while a NotificationIcon lives; a click
// on it does what a click on the icon does, and onClick is not used. When
// the environment names a file in ZIVRA_NOTIFICATION_RECORD, each balloon's
// summary and body are also appended to it as one line, separated by a tab:
// where the shell shows no balloons (a server core, Wine) one can still see
// what was shown.
void showNotification(const std::string& summary, const std::string& body,
                      std::function<void()> onClick);

// The program's icon in the notification area (Shell_NotifyIconW), with the
// tooltip, from its creation to its destruction; it goes at once when this
// object is destroyed. onOpen runs, on the icon's own thread, when the user
// clicks the icon or one of its balloons. Fails (kind NotFound) on systems
// whose program has no such icon (Linux, where notifications stand alone),
// kind Io when the shell refuses it.
class NotificationIcon {
 public:
  NotificationIcon(const NotificationIcon&) = delete;
  NotificationIcon& operator=(const NotificationIcon&) = delete;
  ~NotificationIcon();

 private:
  friend Result<std::unique_ptr<NotificationIcon>> showNotificationIcon(const std::string&,
                                                                        std::function<void()>);
  struct State;
  explicit NotificationIcon(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};
Result<std::unique_ptr<NotificationIcon>> showNotificationIcon(const std::string& tooltip,
                                                               std::function<void()> onOpen);

// ---- Processes ----

// What a started program gets as standard input, output and error.
enum class ChildStreams { Inherit, Null };

// How long a started program may outlive us.
enum class ChildTie {
  None,  // it runs on after we end, however we end
  // It runs in a process group of its own (terminate() ends the whole group)
  // and is ended with this process, a killed one included: on Linux it gets
  // SIGTERM when the thread that started it ends (start it from a thread that
  // lives as long as the program: the main thread, or a long-lived service
  // thread); on Windows it goes into a job that ends with our last handle
  // (where the system refuses the job, it runs untied).
  EndsWithProgram,
};

// A started program. Destroying it without wait() leaves the program running
// and collects its exit status in the background, so no zombie stays behind.
class Process {
 public:
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  int id() const { return pid_; }
  // Waits for the end; the exit code, or 128 plus the signal that ended it
  // (on Windows the exit code; terminate() ends it with 143, as SIGTERM would).
  Result<int> wait();
  // Asks the program to end (SIGTERM, to its whole process group when it
  // has one of its own; on Windows it is ended at once); the status is still
  // collected by wait().
  void terminate();

 private:
  friend Result<Process> startProgram(const std::string&, const std::vector<std::string>&,
                                      ChildStreams, ChildTie);
  explicit Process(int pid, void* handle = nullptr, bool ownGroup = false)
      : pid_(pid), handle_(handle), ownGroup_(ownGroup) {}
  int pid_ = -1;
  void* handle_ = nullptr;  // Windows: the process handle, closed with the object
  bool ownGroup_ = false;   // Linux: the program leads a process group of its own
};

// Starts the program (looked up as findOnPath does unless it holds a "/")
// with the given arguments after its name, the environment and the current
// folder of this process. Fails when it cannot be started.
Result<Process> startProgram(const std::string& program, const std::vector<std::string>& args,
                             ChildStreams streams, ChildTie tie = ChildTie::None);

// startProgram, then wait(): the exit code.
Result<int> runAndWait(const std::string& program, const std::vector<std::string>& args,
                       ChildStreams streams = ChildStreams::Inherit);

// Asks the desktop to open the address (xdg-open; ShellExecuteW on Windows),
// not waiting for it.
// Failures are ignored.
void openURL(const std::string& address);

// ---- Requests to end the program ----
//
// The system's ways of asking a program to end (SIGTERM, SIGINT and SIGHUP on
// Linux; Ctrl+C, Ctrl+Break and the console's close on Windows) are taken
// over so the program can end the way closing its window ends it.

// Takes the requests over: on Linux the three signals are blocked in every
// thread started afterwards and awaited on a thread of its own. Call once,
// from the main thread, before any other thread starts; later calls do
// nothing. Started programs get the signals back at their defaults.
void watchEndRequests();

// The routine a request runs (on the watching thread): it should only start
// the orderly end and return. Without one, or at a second request once it
// has run, the process ends at once with 128 plus the signal's number.
// Setting null withdraws it; the call waits for a running routine to return,
// so whatever the routine reaches may be released afterwards.
void onEndRequest(std::function<void()> end);

// ---- Single instance ----

enum class MutexClaim { Claimed, AlreadyClaimed, Failed };

// Claims the per-user named mutex: on Linux an exclusive lock on a file in
// the folder `dir`, named after `name`; on Windows the kernel's named mutex
// `name` itself (`dir` is not used). A successful claim lasts until the
// process ends; a second claim of the same name (and folder), from this
// process or another, reports AlreadyClaimed.
MutexClaim claimNamedMutex(const std::string& name, const std::string& dir);

// The file name claimNamedMutex uses for `name`: characters other than
// letters, digits, ".", "-" and "_" become "_".
std::string mutexFileName(const std::string& name);

// ---- One file, one process ----

// A held lock on a file, shared by every holder in this process. The first
// lockFile of a file in this process takes the operating system's exclusive
// lock (flock on Linux, LockFileEx on Windows) on a descriptor kept open for
// the purpose; later ones from this process, however the path is spelled,
// share it; the lock goes with the last FileLock of that file, or with the
// process, a killed one included. Descriptors are never inherited by started
// programs, so a browser cannot keep a lock alive after us.
class FileLock {
 public:
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();
  // Names the file whatever path reached it (fileIdentity's text).
  const std::string& identity() const { return identity_; }

 private:
  friend Result<std::shared_ptr<FileLock>> lockFile(const std::string& path);
  explicit FileLock(std::string identity) : identity_(std::move(identity)) {}
  std::string identity_;
};

// Locks `path`, creating it (owner-only) when missing; a link there is not
// followed. Errors: kind Conflict when another process holds the lock, kind
// Io when the file cannot be opened or locked at all.
Result<std::shared_ptr<FileLock>> lockFile(const std::string& path);

// A short text naming the file itself rather than its path: device and
// inode on Linux, volume serial and file index on Windows. Errors have kind Io.
Result<std::string> fileIdentity(const std::string& path);

// ---- Requests from another copy of the program ----

// Listens, on a thread of its own, for one-line requests from processes of
// the same user addressed to `name` (an abstract Unix socket on Linux; on
// Windows a named pipe), and runs onRequest with each request's word on that
// thread before answering. Requests from another user are refused unread.
// Stops when destroyed. Fails (kind Io) when the name is taken or cannot be
// listened on.
class RequestListener {
 public:
  RequestListener(const RequestListener&) = delete;
  RequestListener& operator=(const RequestListener&) = delete;
  ~RequestListener();

 private:
  friend Result<std::unique_ptr<RequestListener>> listenForRequests(
      const std::string&, std::function<void(const std::string&)>);
  struct State;
  explicit RequestListener(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};
Result<std::unique_ptr<RequestListener>> listenForRequests(const std::string& name,
                                                           std::function<void(const std::string&)> onRequest);

// Sends the word to the listener at `name` and waits up to `timeout` for it
// to be handled. Fails when no listener of this user answers in time.
Status sendRequest(const std::string& name, const std::string& word, std::chrono::milliseconds timeout);

// ---- Network ----

// Opens a TCP connection to host:port and closes it at once. The time-out
// covers the name lookup too. The error text says why it failed.
Status tcpConnect(const std::string& host, int port, std::chrono::milliseconds timeout);

// ---- System information ----

// On Windows the registry's ProductName, DisplayVersion and
// CurrentBuildNumber of the current version.
struct OsVersionInfo {
  std::string productName;     // NAME of os-release
  std::string displayVersion;  // VERSION_ID of os-release
  std::string buildNumber;     // the kernel release
};

// Reads /etc/os-release (else /usr/lib/os-release) and the kernel release;
// on Windows the registry. Fails when none can be read.
Result<OsVersionInfo> osVersionInfo();

// NAME and VERSION_ID of an os-release text, with shell quoting undone.
OsVersionInfo parseOsRelease(std::string_view text);

// On Windows: the WebView2 runtime's version as its updater registers it
// ("pv" of its client key, machine-wide or the user's own), empty when it is
// not installed. The Windows program shows its page in a browser either way.
//
// On Linux: the version of the embedded web view's runtime (WebKitGTK), or empty when
// the window module is missing (a build without WebKitGTK, or not installed
// beside the program), cannot load, or no display is available to show it
// (displayAvailable): any of these and no embedded window can be opened.
// Asking does not bring the toolkit into this process: until the window
// module is loaded here, a short-lived copy of the process asks it. The
// first answer is kept for the life of the process.
std::string webViewRuntimeVersion();

// The name the banner and the log give that runtime: "WebView2" on Windows,
// "WebKitGTK" on Linux.
std::string_view webViewRuntimeName();

// The parent's console: on Linux the standard streams are inherited already,
// so there is nothing to attach. On Windows a program started from a console
// writes to it (as UTF-8) unless its streams were redirected.
void attachConsole();

// The program's arguments after its name, as UTF-8: argv itself on Linux;
// on Windows the wide command line (argv there is in the ANSI code page).
std::vector<std::string> commandLineArguments(int argc, char** argv);

// The local calendar time of `t`.
std::tm localTime(std::time_t t);

// ---- Modules of the program's own ----

// A shared module that ships with the program. Loaded modules stay for the
// life of the process: a toolkit's types, threads and handlers, once made,
// cannot be taken back, so there is no unloading.
class Module {
 public:
  // The exported symbol's address, or null when the module has none.
  void* symbol(const char* name) const;

 private:
  friend Result<Module> loadProgramModule(const std::string&);
  explicit Module(void* handle) : handle_(handle) {}
  void* handle_ = nullptr;
};

// Where the program's module `name` lives: in the running program's own
// folder (as the system reports it, not as the program was started), with
// the system's module suffix ("zivra-window" is zivra-window.so on Linux,
// zivra-window.dll on Windows). Never
// the current folder or a search path, which others may have laid out.
// Fails when the folder cannot be found.
Result<std::string> programModulePath(const std::string& name);

// Loads the program's module `name` from programModulePath. Fails with kind
// NotFound when there is no such file, Damaged when the file does not load
// (the loader's words follow).
Result<Module> loadProgramModule(const std::string& name);

// Hands memory that the program has freed back to the system where the
// allocator kept it for reuse (malloc_trim; HeapCompact on Windows): after a large short-lived working set (a
// vault read whole and parsed) the idle program should not go on holding it.
void releaseFreedMemory();

// Whether a graphical display is named for this session ($DISPLAY or
// $WAYLAND_DISPLAY set; always on Windows): without one no window or dialog
// can be shown.
bool displayAvailable();

// ---- Dialogs ----

// The system's own file dialogs, where the system has them without the
// window module: on Windows the common item dialogs, each shown on a thread
// of its own (COM initialised there for it) while the caller waits. They
// open in `folder`; the save dialog suggests `suggestedName` and asks before
// an existing file is replaced. The chosen file's full path, or empty when
// the user cancelled. Fails with kind NotFound where the system offers none
// (Linux, whose choosers come with the window module), Io when the dialog
// could not be shown.
Result<std::string> chooseFileToOpen(const std::string& folder);
Result<std::string> chooseFileToSave(const std::string& folder, const std::string& suggestedName);

// Message box styles, as the program's dialogs name them.
inline constexpr int kBoxOk = 0x0;
inline constexpr int kBoxYesNo = 0x4;
inline constexpr int kBoxError = 0x10;
inline constexpr int kBoxQuestion = 0x20;
inline constexpr int kBoxInformation = 0x40;
// Answers.
inline constexpr int kAnswerOk = 1;
inline constexpr int kAnswerYes = 6;
inline constexpr int kAnswerNo = 7;

// Shows a modal message box and returns the button pressed (MessageBoxW on
// Windows, whose style and answer values these are). On Linux, without a
// graphical toolkit (the window module, loaded for the box) or a display, the
// caption and text go to standard error and the box's default answer is
// returned: No for Yes/No, else OK. Call it from the main thread only.
int messageBox(const std::string& text, const std::string& caption, int style);

}  // namespace zivra::platform
