// The platform layer on Linux: XDG folders, POSIX files, processes, locks and
// sockets, the program's own modules; message boxes and WebKitGTK's version
// through the window module, the keyring and notifications through the
// desktop module, each when it is installed beside the program.
#include "platform/platform.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/platform_linux_desktop.h"
#include "platform/platform_socket.h"
#include "platform/window_module.h"

extern char** environ;

namespace zivra::platform {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string envText(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

std::string errnoText(int err) { return std::system_category().message(err); }

// What a failed write tells the user: the causes a user can act on in their
// own words, the system's for the rest.
std::string writeErrorText(int err) {
  switch (err) {
    case ENOSPC:
    case EDQUOT: return "нет места на диске";
    case EROFS: return "папка только для чтения";
    case EACCES:
    case EPERM: return "нет доступа";
    default: return errnoText(err);
  }
}

mode_t folderMode(Access access) { return access == Access::OwnerOnly ? 0700 : 0755; }
mode_t fileMode(Access access) { return access == Access::OwnerOnly ? 0600 : 0644; }

// A file descriptor that closes itself.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  // Closes now so that a failing close can be reported.
  Status close() {
    int fd = release();
    if (fd >= 0 && ::close(fd) != 0) return fail(writeErrorText(errno));
    return {};
  }

 private:
  int fd_;
};

Status writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(writeErrorText(errno));
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

bool isExecutableFile(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

// ---- Folders and files ----

Result<std::string> userConfigDir() {
  std::string config = envText("XDG_CONFIG_HOME");
  // Relative values are invalid by the XDG rules and must be ignored.
  if (!config.empty() && config.front() == '/') return config;
  std::string home = envText("HOME");
  if (home.empty()) return fail("neither $XDG_CONFIG_HOME nor $HOME is defined");
  return (fs::path(home) / ".config").string();
}

Result<std::string> userLocalDataDir() { return userConfigDir(); }

Result<std::string> userHomeDir() {
  std::string home = envText("HOME");
  if (home.empty()) return fail("$HOME is not defined");
  return home;
}

Result<std::string> userDownloadsDir() {
  auto home = userHomeDir();
  if (!home) return home;
  return (fs::path(*home) / "Downloads").string();
}

Result<std::string> userRuntimeDir() {
  std::string dir = envText("XDG_RUNTIME_DIR");
  std::error_code ec;
  if (dir.empty() || !fs::is_directory(dir, ec)) return fail("$XDG_RUNTIME_DIR is not a folder");
  return dir;
}

Status createDirs(const std::string& path, Access access) {
  if (path.empty()) return fail("empty folder path");
  // Walk down from the top so that every folder we create gets the mode,
  // not only the last one.
  fs::path partial;
  for (const fs::path& part : fs::path(path)) {
    partial /= part;
    if (part.empty() || part == partial.root_path()) continue;
    if (::mkdir(partial.c_str(), folderMode(access)) == 0) continue;
    int err = errno;
    std::error_code ec;
    if (err == EEXIST && fs::is_directory(partial, ec)) continue;
    return fail(partial.string() + ": " + errnoText(err));
  }
  return {};
}

Status makeOwnerOnlyDir(const std::string& path) {
  if (auto made = createDirs(path, Access::OwnerOnly); !made) return made;
  // Through the folder itself, so the mode checked is the mode changed.
  Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) return fail(ErrorKind::Io, path + ": " + errnoText(errno));
  if (st.st_uid != ::geteuid()) return fail(ErrorKind::Io, path + ": папка принадлежит другому пользователю");
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0) {
    return fail(ErrorKind::Io, path + ": " + errnoText(errno));
  }
  return {};
}

Status moveFolder(const std::string& from, const std::string& to) {
  std::error_code ec;
  if (fs::exists(to, ec)) return fail(ErrorKind::Io, to + ": " + errnoText(EEXIST));
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  if (errno == EXDEV) return copyFolderThenRemove(from, to);
  return fail(ErrorKind::Io, from + ": " + errnoText(errno));
}

Status emptyDir(const std::string& path) {
  std::error_code ec;
  fs::directory_iterator it(path, ec);
  if (ec) return ec == std::errc::no_such_file_or_directory ? Status{} : fail(ErrorKind::Io, path + ": " + ec.message());
  for (const fs::directory_entry& entry : it) {
    // remove_all does not follow links: a link goes, its target stays.
    fs::remove_all(entry.path(), ec);
    if (ec) return fail(ErrorKind::Io, entry.path().string() + ": " + ec.message());
  }
  return {};
}

Status writeOwnerOnlyFile(const std::string& path, const Bytes& content) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (fd.get() < 0) return fail(path + ": " + errnoText(errno));
  // O_CREAT's mode only applies to a new file.
  if (::fchmod(fd.get(), 0600) != 0) return fail(path + ": " + errnoText(errno));
  std::string_view text(reinterpret_cast<const char*>(content.data()), content.size());
  if (auto written = writeAll(fd.get(), text); !written) return fail(path + ": " + written.error().text);
  if (auto closed = fd.close(); !closed) return fail(path + ": " + closed.error().text);
  return {};
}

Result<Bytes> readWholeFile(const std::string& path, std::size_t limit) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(ErrorKind::Io, path + ": " + errnoText(errno));
  Bytes data;
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) {
    data.reserve(std::min<std::size_t>(static_cast<std::size_t>(st.st_size), limit) + 1);
  }
  std::uint8_t chunk[1 << 16];
  while (data.size() <= limit) {
    const std::size_t want = std::min(sizeof chunk, limit + 1 - data.size());
    const ssize_t got = ::read(fd.get(), chunk, want);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(ErrorKind::Io, path + ": " + errnoText(errno));
    if (got == 0) break;
    data.insert(data.end(), chunk, chunk + got);
  }
  return data;
}

namespace {

Error fileError(const char* step, const std::string& path, int err) {
  return Error{std::string(step) + " " + path + ": " + writeErrorText(err), 0, ErrorKind::Io};
}

std::string folderOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// The rename itself must reach the disk too, or a power loss could bring
// back the old name.
Status syncFolderOf(const std::string& path) {
  const std::string folder = folderOf(path);
  Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(fileError("open", folder, errno));
  // Some file systems cannot sync a folder at all; the rename is then as
  // durable as they make it.
  if (::fsync(fd.get()) != 0 && errno != EINVAL) return std::unexpected(fileError("sync", folder, errno));
  return {};
}

// Everything up to the rename: owner-only mode, the content, on the disk.
Status writeToDisk(Fd& fd, const std::string& tmp, const Bytes& content) {
  // A .tmp left by an earlier run keeps its old mode through O_CREAT.
  if (::fchmod(fd.get(), 0600) != 0) return std::unexpected(fileError("chmod", tmp, errno));
  std::string_view text(reinterpret_cast<const char*>(content.data()), content.size());
  if (auto written = writeAll(fd.get(), text); !written) {
    return fail(ErrorKind::Io, "write " + tmp + ": " + written.error().text);
  }
  if (::fsync(fd.get()) != 0) return std::unexpected(fileError("sync", tmp, errno));
  if (auto closed = fd.close(); !closed) return fail(ErrorKind::Io, "close " + tmp + ": " + closed.error().text);
  return {};
}

// The second half of both replacements, once the temporary file is open:
// its content on the disk, the rename over the path, the folder synced.
Status moveIntoPlace(Fd& fd, const std::string& tmp, const std::string& path, const Bytes& content) {
  Status st = writeToDisk(fd, tmp, content);
  if (st && ::rename(tmp.c_str(), path.c_str()) != 0) st = std::unexpected(fileError("rename", tmp, errno));
  if (!st) {
    ::unlink(tmp.c_str());
    return st;
  }
  return syncFolderOf(path);
}

std::string randomHex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  std::size_t got = 0;
  while (got < raw.size()) {
    ssize_t n = ::getrandom(raw.data() + got, raw.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Failure("getrandom: " + errnoText(errno));
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// A new file no one else can have prepared: O_EXCL refuses any name that
// exists, a link included, and the random name makes a collision unlikely
// enough that a few tries settle it.
Result<Fd> createExclusiveBeside(const std::string& path, std::string& tmp) {
  const std::string folder = folderOf(path);
  for (int attempt = 0; attempt < 8; ++attempt) {
    tmp = folder + "/.zivra-" + randomHex(8) + ".tmp";
    Fd fd(::open(tmp.c_str(), O_CREAT | O_EXCL | O_NOFOLLOW | O_WRONLY | O_CLOEXEC, 0600));
    if (fd.get() >= 0) return fd;
    if (errno == ENOENT || errno == ENOTDIR) return fail(ErrorKind::Io, "папка не найдена: " + folder);
    if (errno != EEXIST) return std::unexpected(fileError("open", tmp, errno));
  }
  return std::unexpected(fileError("open", tmp, EEXIST));
}

}  // namespace

Status replaceFileDurably(const std::string& path, const Bytes& content) {
  const std::string tmp = path + ".tmp";
  Fd fd(::open(tmp.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600));
  if (fd.get() < 0) return std::unexpected(fileError("open", tmp, errno));
  return moveIntoPlace(fd, tmp, path, content);
}

Status replaceFileExclusively(const std::string& path, const Bytes& content) {
  std::string tmp;
  auto fd = createExclusiveBeside(path, tmp);
  if (!fd) return std::unexpected(fd.error());
  return moveIntoPlace(*fd, tmp, path, content);
}

Result<std::string> makeTempDir(const std::string& prefix) {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) return fail(ErrorKind::Io, ec.message());
  std::string name = (base / (prefix + "XXXXXX")).string();
  if (!::mkdtemp(name.data())) return std::unexpected(fileError("mkdir", name, errno));
  return name;
}

Result<AppendFile> AppendFile::open(const std::string& path, Access access) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, fileMode(access));
  if (fd < 0) return fail(path + ": " + errnoText(errno));
  return AppendFile(fd);
}

AppendFile::AppendFile(AppendFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

AppendFile::~AppendFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::uint64_t> AppendFile::size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return fail(errnoText(errno));
  return static_cast<std::uint64_t>(st.st_size);
}

Status AppendFile::truncate() {
  if (::ftruncate(fd_, 0) != 0) return fail(errnoText(errno));
  return {};
}

Status AppendFile::write(std::string_view text) { return writeAll(fd_, text); }

Status AppendFile::sync() {
  if (::fdatasync(fd_) != 0) return fail(ErrorKind::Io, writeErrorText(errno));
  return {};
}

std::string findOnPath(const std::string& name) {
  if (name.empty()) return "";
  if (name.find('/') != std::string::npos) return isExecutableFile(name) ? name : "";
  // Without a PATH at all, the system's default search path, as exec does.
  std::string path = std::getenv("PATH") ? envText("PATH") : "/bin:/usr/bin";
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    start = end + 1;
    // The shell reads an empty entry as ".": a program dropped in the
    // current folder must not stand in for the one the user installed.
    if (dir.empty() || dir.front() != '/') continue;
    fs::path candidate = fs::path(dir) / name;
    if (isExecutableFile(candidate)) return candidate.string();
  }
  return "";
}

// ---- The desktop module: keyring and notifications ----

namespace {

// The module's table, loading it on the first call; null when it is missing
// (a build without libsecret), does not load or speaks another version. The
// answer is kept: the keyring and notifications then simply stay unused.
const ZivraDesktopModule* desktopModule() {
  static std::once_flag once;
  static const ZivraDesktopModule* table = nullptr;
  std::call_once(once, [] {
    auto module = loadProgramModule(kDesktopModuleName);
    if (!module) return;
    auto entry = reinterpret_cast<ZivraDesktopModuleEntryFn>(module->symbol(kDesktopModuleEntry));
    const ZivraDesktopModule* answer = entry ? entry(kDesktopModuleVersion) : nullptr;
    if (answer && answer->version == kDesktopModuleVersion) table = answer;
  });
  return table;
}

Error unsealError(int answer) {
  switch (answer) {
    case kKeyringNoSecret:
      return Error{"ключ быстрого входа запечатан секретом из связки ключей, а его там больше нет", 0,
                   ErrorKind::NotFound};
    case kKeyringUnreachable:
      return Error{"ключ быстрого входа запечатан в связке ключей, но она сейчас недоступна", 0,
                   ErrorKind::Io};
    default:
      return Error{"ключ быстрого входа не открывается секретом из связки ключей", 0, ErrorKind::Damaged};
  }
}

}  // namespace

bool isProtectedForUser(const Bytes& content) {
  return content.size() >= kSealedKeyOverhead &&
         std::equal(kSealedKeyPrefix, kSealedKeyPrefix + kSealedKeyPrefixSize, content.begin());
}

Result<Bytes> protectForUser(const Bytes& secret) {
  const ZivraDesktopModule* module = desktopModule();
  if (!module) return secret;
  Bytes sealed(secret.size() + kSealedKeyOverhead);
  std::size_t written = 0;
  if (module->keyringSeal(secret.data(), secret.size(), sealed.data(), sealed.size(), &written) !=
      kKeyringDone) {
    return secret;  // no keyring: the owner-only file is all the protection there is
  }
  sealed.resize(written);
  return sealed;
}

Result<Bytes> unprotectForUser(const Bytes& content) {
  if (!isProtectedForUser(content)) return content;
  const ZivraDesktopModule* module = desktopModule();
  if (!module) return std::unexpected(unsealError(kKeyringUnreachable));
  Bytes opened(content.size());
  std::size_t written = 0;
  const int answer = module->keyringUnseal(content.data(), content.size(), opened.data(), opened.size(), &written);
  if (answer != kKeyringDone) return std::unexpected(unsealError(answer));
  opened.resize(written);
  return opened;
}

void showNotification(const std::string& summary, const std::string& body,
                      std::function<void()> onClick) {
  const ZivraDesktopModule* module = desktopModule();
  if (!module) return;
  auto* context = new std::function<void()>(std::move(onClick));
  module->notify(
      summary.c_str(), body.c_str(),
      [](void* c) {
        auto& run = *static_cast<std::function<void()>*>(c);
        if (run) run();
      },
      [](void* c) { delete static_cast<std::function<void()>*>(c); }, context);
}

// Notifications here stand alone: the program keeps no icon of its own in
// a panel, which many desktops no longer have.
NotificationIcon::~NotificationIcon() = default;

Result<std::unique_ptr<NotificationIcon>> showNotificationIcon(const std::string&, std::function<void()>) {
  return fail(ErrorKind::NotFound, "значок в области уведомлений здесь не показывается");
}

// ---- Processes ----

Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), ownGroup_(std::exchange(other.ownGroup_, false)) {}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    Process old(std::move(*this));
    pid_ = std::exchange(other.pid_, -1);
    ownGroup_ = std::exchange(other.ownGroup_, false);
  }
  return *this;
}

Process::~Process() {
  if (pid_ <= 0) return;
  int pid = pid_;
  try {
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the exit status stays uncollected until we end.
  }
}

Result<int> Process::wait() {
  if (pid_ <= 0) return fail("no process to wait for");
  int status = 0;
  pid_t done;
  while ((done = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
  }
  if (done < 0) return fail(errnoText(errno));
  pid_ = -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return fail("unexpected process status");
}

void Process::terminate() {
  if (pid_ <= 0) return;
  // The group reaches whatever the program started in turn (a browser's
  // helpers, a script's children) too.
  if (!ownGroup_ || ::kill(-pid_, SIGTERM) != 0) ::kill(pid_, SIGTERM);
}

namespace {

// rc is the result of the init call; the value is destroyed only when it
// was initialised.
struct SpawnActions {
  posix_spawn_file_actions_t value;
  int rc = ::posix_spawn_file_actions_init(&value);
  ~SpawnActions() {
    if (rc == 0) ::posix_spawn_file_actions_destroy(&value);
  }
};

struct SpawnAttr {
  posix_spawnattr_t value;
  int rc = ::posix_spawnattr_init(&value);
  ~SpawnAttr() {
    if (rc == 0) ::posix_spawnattr_destroy(&value);
  }
};

int nullStreams(posix_spawn_file_actions_t* actions) {
  int rc = ::posix_spawn_file_actions_addopen(actions, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = ::posix_spawn_file_actions_addopen(actions, 1, "/dev/null", O_WRONLY, 0);
  if (rc == 0) rc = ::posix_spawn_file_actions_addopen(actions, 2, "/dev/null", O_WRONLY, 0);
  return rc;
}

// The child starts with no blocked signals and SIGPIPE at its default, whatever
// this process's threads and servers have set up for themselves.
int cleanSignals(posix_spawnattr_t* attr) {
  sigset_t none, reset;
  sigemptyset(&none);
  sigemptyset(&reset);
  sigaddset(&reset, SIGPIPE);
  int rc = ::posix_spawnattr_setsigmask(attr, &none);
  if (rc == 0) rc = ::posix_spawnattr_setsigdefault(attr, &reset);
  if (rc == 0) rc = ::posix_spawnattr_setflags(attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  return rc;
}

// Between fork and exec only system calls: the other threads' locks were
// copied as they stood. The child leads a group of its own, asks for SIGTERM
// when our starting thread ends (checking that we did not end before that),
// and gets the signals as a fresh program would. Why exec failed comes back
// through the close-on-exec pipe; a closed pipe without a word means it ran.
[[noreturn]] void execTied(const char* path, char* const argv[], bool null, pid_t parent, int report) {
  ::setpgid(0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != parent) ::_exit(127);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dflt {};
  dflt.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &dflt, nullptr);
  if (null) {
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open("/dev/null", O_WRONLY);
    if (in < 0 || out < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) ::_exit(127);
  }
  ::execve(path, argv, environ);
  const int err = errno;
  (void)!::write(report, &err, sizeof err);
  ::_exit(127);
}

// fork and exec for a program tied to our life; 0 or the error number.
int startTied(const std::string& path, std::vector<char*>& argv, bool null, pid_t& pid) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return errno;
  const pid_t parent = ::getpid();
  pid = ::fork();
  if (pid == 0) execTied(path.c_str(), argv.data(), null, parent, report[1]);
  const int forkErr = errno;
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return forkErr;
  }
  // Set here too, so the group exists whichever of us runs first.
  ::setpgid(pid, pid);
  int err = 0;
  ssize_t n;
  while ((n = ::read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof err)) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return err;
  }
  return 0;
}

}  // namespace

Result<Process> startProgram(const std::string& program, const std::vector<std::string>& args,
                             ChildStreams streams, ChildTie tie) {
  std::vector<std::string> texts;
  texts.reserve(args.size() + 1);
  texts.push_back(program);
  texts.insert(texts.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& text : texts) argv.push_back(text.data());
  argv.push_back(nullptr);

  SpawnActions actions;
  SpawnAttr attr;
  int rc = actions.rc != 0 ? actions.rc : attr.rc;
  if (rc == 0 && streams == ChildStreams::Null) rc = nullStreams(&actions.value);
  if (rc == 0) rc = cleanSignals(&attr.value);
  // Our own lookup rather than posix_spawnp's, which would also try the
  // current folder for an empty entry of the search path.
  const std::string found = program.find('/') == std::string::npos ? findOnPath(program) : program;
  if (rc == 0 && found.empty()) rc = ENOENT;
  pid_t pid = -1;
  if (rc == 0 && tie == ChildTie::EndsWithProgram) {
    rc = startTied(found, argv, streams == ChildStreams::Null, pid);
    if (rc != 0) return fail(program + ": " + errnoText(rc));
    return Process(pid, nullptr, /*ownGroup=*/true);
  }
  if (rc == 0) rc = ::posix_spawn(&pid, found.c_str(), &actions.value, &attr.value, argv.data(), environ);
  if (rc != 0) return fail(program + ": " + errnoText(rc));
  return Process(pid);
}

Result<int> runAndWait(const std::string& program, const std::vector<std::string>& args,
                       ChildStreams streams) {
  auto process = startProgram(program, args, streams);
  if (!process) return std::unexpected(process.error());
  return process->wait();
}

void openURL(const std::string& address) {
  (void)startProgram("xdg-open", {address}, ChildStreams::Null);
}

// ---- Requests to end the program ----

namespace {

std::mutex endMu;                 // guards endRoutine and endRan; held while the routine runs
std::function<void()> endRoutine;  // guarded by endMu
bool endRan = false;              // guarded by endMu

sigset_t endSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

void endRequested(int signal) {
  std::lock_guard lock(endMu);
  if (!endRoutine || endRan) std::_Exit(128 + signal);
  endRan = true;
  endRoutine();
}

}  // namespace

void watchEndRequests() {
  static std::once_flag once;
  std::call_once(once, [] {
    const sigset_t set = endSignals();
    if (::pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return;
    try {
      std::thread([set] {
        for (;;) {
          int signal = 0;
          if (::sigwait(&set, &signal) == 0) endRequested(signal);
        }
      }).detach();
    } catch (const std::system_error&) {
      // No thread to wait with: the signals end the program as they would have.
      ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    }
  });
}

void onEndRequest(std::function<void()> end) {
  std::lock_guard lock(endMu);
  endRoutine = std::move(end);
  endRan = false;
}

// ---- Single instance ----

MutexClaim claimNamedMutex(const std::string& name, const std::string& dir) {
  std::string path = (fs::path(dir) / mutexFileName(name)).string();
  // Close-on-exec: a started browser must not keep the claim alive after us.
  Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (fd.get() < 0) return MutexClaim::Failed;
  int rc;
  while ((rc = ::flock(fd.get(), LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (rc != 0) return errno == EWOULDBLOCK ? MutexClaim::AlreadyClaimed : MutexClaim::Failed;
  // The claim lasts as long as the descriptor stays open: for the process's life.
  static std::mutex heldMu;
  static std::vector<int> held;
  std::lock_guard lock(heldMu);
  held.push_back(fd.release());
  return MutexClaim::Claimed;
}

// ---- One file, one process ----

namespace {

// The files this process holds locked, by identity: the descriptor that
// carries the lock and how many FileLocks share it. flock belongs to an open
// file, so a second descriptor of ours would be refused like a stranger's.
struct HeldFile {
  int fd = -1;
  int holders = 0;
};
std::mutex heldFilesMu;
std::map<std::string, HeldFile>& heldFiles() {
  static std::map<std::string, HeldFile> files;
  return files;
}

std::string identityOf(const struct stat& st) {
  return std::to_string(static_cast<unsigned long long>(st.st_dev)) + "-" +
         std::to_string(static_cast<unsigned long long>(st.st_ino));
}

}  // namespace

FileLock::~FileLock() {
  std::lock_guard lock(heldFilesMu);
  auto it = heldFiles().find(identity_);
  if (it == heldFiles().end() || --it->second.holders > 0) return;
  ::close(it->second.fd);
  heldFiles().erase(it);
}

Result<std::shared_ptr<FileLock>> lockFile(const std::string& path) {
  // One attempt at a time, so two of ours never race for the same lock.
  std::lock_guard lock(heldFilesMu);
  Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return fail(ErrorKind::Io, path + ": " + writeErrorText(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(ErrorKind::Io, path + ": " + errnoText(errno));
  std::string identity = identityOf(st);
  if (auto held = heldFiles().find(identity); held != heldFiles().end()) {
    ++held->second.holders;
    return std::shared_ptr<FileLock>(new FileLock(std::move(identity)));
  }
  int rc;
  while ((rc = ::flock(fd.get(), LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (rc != 0 && errno == EWOULDBLOCK) return fail(ErrorKind::Conflict, path + ": файл занят другим процессом");
  if (rc != 0) return fail(ErrorKind::Io, path + ": " + errnoText(errno));
  heldFiles()[identity] = HeldFile{fd.release(), 1};
  return std::shared_ptr<FileLock>(new FileLock(std::move(identity)));
}

Result<std::string> fileIdentity(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(ErrorKind::Io, path + ": " + errnoText(errno));
  return identityOf(st);
}

// ---- Requests from another copy of the program ----

namespace {

// An abstract socket: nothing on disk to clean up after a killed process,
// and the name is free again the moment its listener is gone. Abstract names
// are shared by every user of the machine, so the user id is part of the
// name and each side checks the other's credentials.
sockaddr_un requestAddress(const std::string& name, socklen_t& length) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string text = "zivra-" + std::to_string(::getuid()) + "-" + name;
  const std::size_t n = std::min(text.size(), sizeof addr.sun_path - 1);
  std::memcpy(addr.sun_path + 1, text.data(), n);
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
  return addr;
}

bool peerIsThisUser(int fd) {
  ucred cred{};
  socklen_t size = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) == 0 && cred.uid == ::getuid();
}

void setTimeouts(int fd, std::chrono::milliseconds limit) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// One line of at most `limit` bytes, without its line feed; empty when none
// came in time.
std::string readRequestLine(int fd, std::size_t limit) {
  std::string line;
  char c = 0;
  while (line.size() < limit) {
    const ssize_t n = ::recv(fd, &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') break;
    line += c;
  }
  return line;
}

// Never SIGPIPE: the other side may have given up waiting.
bool sendLine(int fd, const std::string& line) {
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

constexpr std::size_t kRequestLimit = 64;
constexpr auto kListenerWake = std::chrono::milliseconds(200);

}  // namespace

struct RequestListener::State {
  explicit State(int fd) : socket(fd) {}
  Fd socket;
  std::atomic<bool> stopping{false};
  std::function<void(const std::string&)> onRequest;
  std::thread thread;
};

RequestListener::~RequestListener() {
  state_->stopping = true;
  if (state_->thread.joinable()) state_->thread.join();
}

Result<std::unique_ptr<RequestListener>> listenForRequests(const std::string& name,
                                                           std::function<void(const std::string&)> onRequest) {
  auto state = std::make_shared<RequestListener::State>(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (state->socket.get() < 0) return fail(ErrorKind::Io, "socket: " + errnoText(errno));
  socklen_t length = 0;
  const sockaddr_un addr = requestAddress(name, length);
  if (::bind(state->socket.get(), reinterpret_cast<const sockaddr*>(&addr), length) != 0 ||
      ::listen(state->socket.get(), 4) != 0) {
    return fail(ErrorKind::Io, "listen " + name + ": " + errnoText(errno));
  }
  state->onRequest = std::move(onRequest);
  state->thread = std::thread([s = state.get()] {
    while (!s->stopping) {
      pollfd p{s->socket.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(kListenerWake.count())) <= 0) continue;
      Fd peer(::accept4(s->socket.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (peer.get() < 0 || !peerIsThisUser(peer.get())) continue;
      setTimeouts(peer.get(), std::chrono::seconds(2));
      const std::string word = readRequestLine(peer.get(), kRequestLimit);
      if (word.empty()) continue;
      s->onRequest(word);
      (void)sendLine(peer.get(), "ok\n");
    }
  });
  return std::unique_ptr<RequestListener>(new RequestListener(std::move(state)));
}

Status sendRequest(const std::string& name, const std::string& word, std::chrono::milliseconds timeout) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return fail(ErrorKind::Io, "socket: " + errnoText(errno));
  setTimeouts(fd.get(), timeout);
  socklen_t length = 0;
  const sockaddr_un addr = requestAddress(name, length);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), length) != 0) {
    return fail(ErrorKind::Io, "connect " + name + ": " + errnoText(errno));
  }
  // Someone else's listener under our name gets nothing from us.
  if (!peerIsThisUser(fd.get())) return fail(ErrorKind::Io, "connect " + name + ": чужой процесс");
  if (!sendLine(fd.get(), word + "\n")) return fail(ErrorKind::Io, "send " + name + ": " + errnoText(errno));
  if (readRequestLine(fd.get(), kRequestLimit) != "ok") return fail(ErrorKind::Io, name + ": нет ответа");
  return {};
}

// ---- Network ----

Result<std::vector<ResolvedAddress>> lookUpAddresses(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
  if (rc != 0) return fail(::gai_strerror(rc));
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(list, &::freeaddrinfo);
  return resolvedAddresses(list);
}

std::string socketErrorText(int err) { return errnoText(err); }

// ---- System information ----

namespace {

std::string kernelRelease() {
  utsname names{};
  if (::uname(&names) != 0) return "";
  return names.release;
}

}  // namespace

Result<OsVersionInfo> osVersionInfo() {
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream file(path, std::ios::binary);
    if (!file) continue;
    std::ostringstream text;
    text << file.rdbuf();
    OsVersionInfo info = parseOsRelease(text.str());
    info.buildNumber = kernelRelease();
    return info;
  }
  return fail("os-release cannot be read");
}

void attachConsole() {}

std::vector<std::string> commandLineArguments(int argc, char** argv) {
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

std::tm localTime(std::time_t t) {
  std::tm out{};
  ::localtime_r(&t, &out);
  return out;
}

// ---- Modules of the program's own ----

void* Module::symbol(const char* name) const { return ::dlsym(handle_, name); }

Result<std::string> programModulePath(const std::string& name) {
  std::error_code ec;
  const fs::path program = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !program.is_absolute()) {
    return fail(ErrorKind::Io, "/proc/self/exe: " + (ec ? ec.message() : program.string()));
  }
  return (program.parent_path() / (name + ".so")).string();
}

Result<Module> loadProgramModule(const std::string& name) {
  auto path = programModulePath(name);
  if (!path) return std::unexpected(path.error());
  if (::access(path->c_str(), F_OK) != 0) return fail(ErrorKind::NotFound, *path + ": " + errnoText(errno));
  // The path is absolute, so the loader takes it as it is; RTLD_LOCAL keeps
  // the module's symbols from standing in for anything else's.
  void* handle = ::dlopen(path->c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    return fail(ErrorKind::Damaged, why ? why : *path);
  }
  return Module(handle);
}

// glibc gives back only the top of a heap when memory is freed; what lies
// below a chunk still in use stays with the process until asked for.
void releaseFreedMemory() { ::malloc_trim(0); }

bool displayAvailable() { return !envText("DISPLAY").empty() || !envText("WAYLAND_DISPLAY").empty(); }

// ---- The window module's platform parts ----

namespace {

std::string versionFrom(const ZivraWindowModule* module) {
  char text[64];
  const std::size_t size = module->runtimeVersion(text, sizeof text);
  return size <= sizeof text ? std::string(text, size) : std::string();
}

// Reads what the child wrote until it closes its end, for at most `limit`.
std::string readChildAnswer(int fd, std::chrono::milliseconds limit) {
  std::string answer;
  const auto deadline = Clock::now() + limit;
  char buffer[64];
  while (answer.size() < 256) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  return answer;
}

// Loading the module maps the whole toolkit, tens of megabytes that would
// stay with us for good even in browser mode. So unless the module is here
// already, a forked copy of the process loads it, writes the version to a
// pipe and ends; only the answer comes back. The first ask comes at start-up,
// before any thread of ours runs, so the copy starts in a quiet state.
std::string askRuntimeVersionInChild() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "";
  Fd readEnd(fds[0]), writeEnd(fds[1]);
  const pid_t child = ::fork();
  if (child < 0) return "";
  if (child == 0) {
    if (auto table = openWindowModule()) {
      const std::string version = versionFrom(*table);
      (void)!::write(writeEnd.get(), version.data(), version.size());
    }
    ::_exit(0);  // nothing of the parent's (buffers, handlers, servers) may run here
  }
  ::close(writeEnd.release());  // the child's end only: its close ends our read
  std::string version = readChildAnswer(readEnd.get(), std::chrono::seconds(10));
  ::kill(child, SIGKILL);  // a copy that hangs in the toolkit's start must not outlive the ask
  while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  return version;
}

int defaultAnswer(int style) { return (style & 0xF) == kBoxYesNo ? kAnswerNo : kAnswerOk; }

}  // namespace

std::string_view webViewRuntimeName() { return "WebKitGTK"; }

std::string webViewRuntimeVersion() {
  if (!displayAvailable()) return "";
  if (const ZivraWindowModule* module = loadedWindowModule()) return versionFrom(module);
  static std::once_flag once;
  static std::string version;
  std::call_once(once, [] {
    if (windowModuleInstalled()) version = askRuntimeVersionInChild();
  });
  return version;
}

int messageBox(const std::string& text, const std::string& caption, int style) {
  if (displayAvailable()) {
    if (const ZivraWindowModule* module = windowModule()) {
      const int answer = module->messageBox(text.c_str(), caption.c_str(), style);
      if (answer >= 0) return answer;
    }
  }
  std::string shown = caption + "\n" + text + "\n";
  std::fwrite(shown.data(), 1, shown.size(), stderr);
  std::fflush(stderr);
  return defaultAnswer(style);
}

// The desktop's choosers come with the window module (window_module.h).
Result<std::string> chooseFileToOpen(const std::string&) {
  return fail(ErrorKind::NotFound, "нет системного диалога выбора файла");
}

Result<std::string> chooseFileToSave(const std::string&, const std::string&) {
  return fail(ErrorKind::NotFound, "нет системного диалога выбора файла");
}

}  // namespace zivra::platform
