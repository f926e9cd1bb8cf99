// The platform layer on Windows: known folders, Win32 files, processes and
// the named mutex, DPAPI for the key file, the registry for the system's and
// WebView2's versions, Winsock for the reachability probe, message boxes.
// Every call is the wide-character form; text crosses the seam as UTF-8.
#include "platform/platform.h"

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <bcrypt.h>
#include <knownfolders.h>
#include <shellapi.h>
#include <shlobj.h>
#include <wincrypt.h>
// clang-format on

#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/platform_socket.h"

namespace zivra::platform {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::wstring widen(std::string_view text) {
  if (text.empty()) return {};
  const int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

std::string narrow(std::wstring_view text) {
  if (text.empty()) return {};
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                         nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr,
                        nullptr);
  return out;
}

// The system's words for an error code, without the line break it ends with.
std::string errorText(DWORD err) {
  wchar_t* buffer = nullptr;
  const DWORD size = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, err,
      0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text(buffer ? buffer : L"", size);
  if (buffer) ::LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ' ||
                           text.back() == L'.')) {
    text.pop_back();
  }
  return text.empty() ? "error " + std::to_string(err) : narrow(text);
}


std::string lastErrorText() { return errorText(::GetLastError()); }

std::string envText(const wchar_t* name) {
  const wchar_t* value = ::_wgetenv(name);
  return value ? narrow(value) : "";
}

// A kernel handle that closes itself.
class Handle {
 public:
  explicit Handle(HANDLE h = INVALID_HANDLE_VALUE) : h_(h) {}
  Handle(Handle&& other) noexcept : h_(std::exchange(other.h_, INVALID_HANDLE_VALUE)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      (void)close();
      h_ = other.release();
    }
    return *this;
  }
  ~Handle() { (void)close(); }
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  HANDLE release() { return std::exchange(h_, INVALID_HANDLE_VALUE); }
  bool close() {
    HANDLE h = release();
    return h == INVALID_HANDLE_VALUE || h == nullptr || ::CloseHandle(h);
  }

 private:
  HANDLE h_;
};

Result<std::string> knownFolder(REFKNOWNFOLDERID id, const char* what) {
  wchar_t* path = nullptr;
  const HRESULT hr = ::SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path);
  std::string out = SUCCEEDED(hr) && path ? narrow(path) : "";
  ::CoTaskMemFree(path);
  if (out.empty()) return fail(std::string(what) + " folder is not known");
  return out;
}

std::string writeErrorText(DWORD err);

Status writeAll(HANDLE file, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(file, data, chunk, &written, nullptr)) return fail(writeErrorText(::GetLastError()));
    data += written;
    size -= written;
  }
  return {};
}

Status writeAll(HANDLE file, const Bytes& content) { return writeAll(file, content.data(), content.size()); }

bool isFile(const fs::path& path) {
  const DWORD attributes = ::GetFileAttributesW(path.wstring().c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::string randomHex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, raw.data(), static_cast<ULONG>(raw.size()),
                                        BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
    throw Failure("BCryptGenRandom failed");
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

}  // namespace

// ---- Folders and files ----

Result<std::string> userConfigDir() {
  auto roaming = knownFolder(FOLDERID_RoamingAppData, "AppData");
  if (roaming) return roaming;
  std::string appData = envText(L"APPDATA");
  if (appData.empty()) return roaming;
  return appData;
}

Result<std::string> userLocalDataDir() {
  auto local = knownFolder(FOLDERID_LocalAppData, "LocalAppData");
  if (local) return local;
  std::string localAppData = envText(L"LOCALAPPDATA");
  if (localAppData.empty()) return local;
  return localAppData;
}

Result<std::string> userHomeDir() {
  auto profile = knownFolder(FOLDERID_Profile, "profile");
  if (profile) return profile;
  std::string home = envText(L"USERPROFILE");
  if (home.empty()) return fail("%USERPROFILE% is not defined");
  return home;
}

Result<std::string> userDownloadsDir() { return knownFolder(FOLDERID_Downloads, "Downloads"); }

Result<std::string> userRuntimeDir() { return fail("no run-time folder on Windows"); }

Status createDirs(const std::string& path, Access) {
  if (path.empty()) return fail("empty folder path");
  fs::path partial;
  for (const fs::path& part : pathOf(path)) {
    partial /= part;
    if (part.empty() || partial == partial.root_path() || partial == partial.root_name()) continue;
    if (::CreateDirectoryW(partial.wstring().c_str(), nullptr)) continue;
    const DWORD err = ::GetLastError();
    std::error_code ec;
    if (err == ERROR_ALREADY_EXISTS && fs::is_directory(partial, ec)) continue;
    return fail(textOfPath(partial) + ": " + errorText(err));
  }
  return {};
}

// The user's profile, where the data folder lives, is the user's own: the
// folder takes its access rules and there is no mode to tighten.
Status makeOwnerOnlyDir(const std::string& path) { return createDirs(path, Access::OwnerOnly); }

Status moveFolder(const std::string& from, const std::string& to) {
  // Without MOVEFILE_REPLACE_EXISTING a folder already at `to` is refused.
  if (::MoveFileExW(pathOf(from).wstring().c_str(), pathOf(to).wstring().c_str(), MOVEFILE_WRITE_THROUGH)) return {};
  const DWORD err = ::GetLastError();
  // MoveFileExW renames folders within one volume only.
  if (err == ERROR_NOT_SAME_DEVICE) return copyFolderThenRemove(from, to);
  return fail(ErrorKind::Io, from + ": " + errorText(err));
}

Status emptyDir(const std::string& path) {
  std::error_code ec;
  fs::directory_iterator it(pathOf(path), ec);
  if (ec) return ec == std::errc::no_such_file_or_directory ? Status{} : fail(ErrorKind::Io, path + ": " + ec.message());
  for (const fs::directory_entry& entry : it) {
    fs::remove_all(entry.path(), ec);
    if (ec) return fail(ErrorKind::Io, textOfPath(entry.path()) + ": " + ec.message());
  }
  return {};
}

namespace {

Handle openForWriting(const std::string& path, DWORD disposition) {
  return Handle(::CreateFileW(widen(path).c_str(), GENERIC_WRITE, 0, nullptr, disposition,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
}

}  // namespace

Status writeOwnerOnlyFile(const std::string& path, const Bytes& content) {
  Handle file = openForWriting(path, CREATE_ALWAYS);
  if (!file.valid()) return fail(path + ": " + lastErrorText());
  if (auto written = writeAll(file.get(), content); !written) return fail(path + ": " + written.error().text);
  if (!file.close()) return fail(path + ": " + lastErrorText());
  return {};
}

Result<Bytes> readWholeFile(const std::string& path, std::size_t limit) {
  Handle file(::CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return fail(ErrorKind::Io, path + ": " + lastErrorText());
  Bytes data;
  LARGE_INTEGER size{};
  if (::GetFileSizeEx(file.get(), &size) && size.QuadPart > 0) {
    data.reserve(std::min<std::size_t>(static_cast<std::size_t>(size.QuadPart), limit) + 1);
  }
  std::uint8_t chunk[1 << 16];
  while (data.size() <= limit) {
    const DWORD want = static_cast<DWORD>(std::min(sizeof chunk, limit + 1 - data.size()));
    DWORD got = 0;
    if (!::ReadFile(file.get(), chunk, want, &got, nullptr)) return fail(ErrorKind::Io, path + ": " + lastErrorText());
    if (got == 0) break;
    data.insert(data.end(), chunk, chunk + got);
  }
  return data;
}

namespace {

// What a failed write tells the user: the causes a user can act on in their
// own words, the system's for the rest.
std::string writeErrorText(DWORD err) {
  switch (err) {
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return "нет места на диске";
    case ERROR_WRITE_PROTECT: return "папка только для чтения";
    case ERROR_ACCESS_DENIED: return "нет доступа";
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION: return "файл занят другой программой";
    default: return errorText(err);
  }
}

Error fileError(const char* step, const std::string& path, DWORD err) {
  return Error{std::string(step) + " " + path + ": " + writeErrorText(err), 0, ErrorKind::Io};
}

std::string folderOf(const std::string& path) {
  auto slash = path.find_last_of("/\\");
  return slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
}

bool isFolder(const std::string& path) {
  const DWORD attributes = ::GetFileAttributesW(widen(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// A virus scanner, a backup or a sync client opens the file for a moment
// without sharing its deletion, and while it does the system refuses to
// replace it. Such holds pass quickly: the rename is tried again for about
// two seconds in all before the save is given up.
constexpr DWORD kRenameBackOffMs[] = {50, 100, 150, 200, 300, 500, 700};

bool renameOver(const std::string& tmp, const std::string& path, DWORD& err) {
  const std::wstring from = widen(tmp), to = widen(path);
  for (std::size_t attempt = 0;; ++attempt) {
    if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return true;
    err = ::GetLastError();
    const bool held = err == ERROR_SHARING_VIOLATION || (err == ERROR_ACCESS_DENIED && !isFolder(path));
    if (!held || attempt == std::size(kRenameBackOffMs)) return false;
    ::Sleep(kRenameBackOffMs[attempt]);
  }
}

// A replace refused after the wait: the user learns which file and why, in
// words that point at the holder; the temporary file is ours to know about.
Error renameError(const std::string& path, DWORD err) {
  std::string reason = writeErrorText(err);
  if (err == ERROR_ACCESS_DENIED && !isFolder(path)) reason = "файл занят другой программой или защищён от записи";
  return Error{"не удалось заменить " + path + ": " + reason, 0, ErrorKind::Io};
}

// The content, on the disk, then the rename over the path; write-through
// makes the rename itself reach the disk before the call returns, which is
// what the folder sync does on Linux. Errors name the path the caller gave,
// never the temporary file beside it.
Status moveIntoPlace(Handle& file, const std::string& tmp, const std::string& path, const Bytes& content) {
  Status st;
  DWORD err = 0;
  if (auto written = writeAll(file.get(), content); !written) {
    st = fail(ErrorKind::Io, "write " + path + ": " + written.error().text);
  } else if (!::FlushFileBuffers(file.get())) {
    st = std::unexpected(fileError("sync", path, ::GetLastError()));
  } else if (!file.close()) {
    st = std::unexpected(fileError("close", path, ::GetLastError()));
  } else if (!renameOver(tmp, path, err)) {
    st = std::unexpected(renameError(path, err));
  }
  if (!st) {
    (void)file.close();
    ::DeleteFileW(widen(tmp).c_str());
  }
  return st;
}

// A new file no one else can have prepared: CREATE_NEW refuses any name
// that exists, and the random name makes a collision unlikely enough that a
// few tries settle it.
Result<Handle> createExclusiveBeside(const std::string& path, std::string& tmp) {
  const std::string folder = folderOf(path);
  for (int attempt = 0; attempt < 8; ++attempt) {
    tmp = folder + "\\.zivra-" + randomHex(8) + ".tmp";
    Handle file = openForWriting(tmp, CREATE_NEW);
    if (file.valid()) return file;
    const DWORD err = ::GetLastError();
    if (err == ERROR_PATH_NOT_FOUND || err == ERROR_DIRECTORY) return fail(ErrorKind::Io, "папка не найдена: " + folder);
    if (err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS) return std::unexpected(fileError("open", path, err));
  }
  return std::unexpected(fileError("open", path, ERROR_FILE_EXISTS));
}

}  // namespace

Status replaceFileDurably(const std::string& path, const Bytes& content) {
  const std::string tmp = path + ".tmp";
  Handle file = openForWriting(tmp, CREATE_ALWAYS);
  if (!file.valid()) return std::unexpected(fileError("open", tmp, ::GetLastError()));
  return moveIntoPlace(file, tmp, path, content);
}

Status replaceFileExclusively(const std::string& path, const Bytes& content) {
  std::string tmp;
  auto file = createExclusiveBeside(path, tmp);
  if (!file) return std::unexpected(file.error());
  return moveIntoPlace(*file, tmp, path, content);
}

Result<std::string> makeTempDir(const std::string& prefix) {
  wchar_t base[MAX_PATH + 1];
  const DWORD size = ::GetTempPathW(MAX_PATH + 1, base);
  if (size == 0 || size > MAX_PATH) return fail(ErrorKind::Io, "temporary folder: " + lastErrorText());
  for (int attempt = 0; attempt < 8; ++attempt) {
    const std::string name = narrow(base) + prefix + randomHex(3);
    if (::CreateDirectoryW(widen(name).c_str(), nullptr)) return name;
    if (::GetLastError() != ERROR_ALREADY_EXISTS) return std::unexpected(fileError("mkdir", name, ::GetLastError()));
  }
  return fail(ErrorKind::Io, "mkdir: " + errorText(ERROR_ALREADY_EXISTS));
}

// The handle lives inside a C runtime descriptor, so the class keeps one
// int on both systems; _get_osfhandle gives it back for the Win32 calls.
Result<AppendFile> AppendFile::open(const std::string& path, Access) {
  HANDLE file = ::CreateFileW(widen(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return fail(path + ": " + lastErrorText());
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(file), _O_BINARY);
  if (fd < 0) {
    ::CloseHandle(file);
    return fail(path + ": no descriptor left");
  }
  return AppendFile(fd);
}

AppendFile::AppendFile(AppendFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::_close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

AppendFile::~AppendFile() {
  if (fd_ >= 0) ::_close(fd_);
}

namespace {
HANDLE handleOf(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }
}  // namespace

Result<std::uint64_t> AppendFile::size() const {
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(handleOf(fd_), &size)) return fail(lastErrorText());
  return static_cast<std::uint64_t>(size.QuadPart);
}

Status AppendFile::truncate() {
  const HANDLE file = handleOf(fd_);
  LARGE_INTEGER zero{};
  if (!::SetFilePointerEx(file, zero, nullptr, FILE_BEGIN) || !::SetEndOfFile(file)) return fail(lastErrorText());
  return {};
}

// An offset of all ones asks the system to write at the file's end as part
// of the one call, as O_APPEND does.
Status AppendFile::write(std::string_view text) {
  const HANDLE file = handleOf(fd_);
  while (!text.empty()) {
    OVERLAPPED at{};
    at.Offset = 0xFFFFFFFF;
    at.OffsetHigh = 0xFFFFFFFF;
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size(), 1u << 30));
    if (!::WriteFile(file, text.data(), chunk, &written, &at)) return fail(lastErrorText());
    text.remove_prefix(written);
  }
  return {};
}

Status AppendFile::sync() {
  if (!::FlushFileBuffers(handleOf(fd_))) return fail(ErrorKind::Io, writeErrorText(::GetLastError()));
  return {};
}

namespace {

bool namesPath(const std::string& name) {
  return name.find_first_of("/\\") != std::string::npos || (name.size() >= 2 && name[1] == ':');
}

// The names to try for `name`: as it is when it has an extension, else with
// each executable extension of %PATHEXT%.
std::vector<std::string> executableNames(const std::string& name) {
  if (pathOf(name).has_extension()) return {name};
  std::string exts = envText(L"PATHEXT");
  if (exts.empty()) exts = ".COM;.EXE;.BAT;.CMD";
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= exts.size()) {
    std::size_t end = exts.find(';', start);
    if (end == std::string::npos) end = exts.size();
    if (end > start) out.push_back(name + exts.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace

std::string findOnPath(const std::string& name) {
  if (name.empty()) return "";
  if (namesPath(name)) return isFile(pathOf(name)) ? name : "";
  const std::string path = envText(L"PATH");
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(';', start);
    if (end == std::string::npos) end = path.size();
    const fs::path dir = pathOf(path.substr(start, end - start));
    start = end + 1;
    // A relative entry would pick a program out of the current folder.
    if (!dir.is_absolute()) continue;
    for (const std::string& candidate : executableNames(name)) {
      const fs::path full = dir / pathOf(candidate);
      if (isFile(full)) return textOfPath(full);
    }
  }
  return "";
}

// ---- Per-user protection ----

namespace {

// Ties the sealed key to this program: a blob another program sealed for the
// same user does not open here by accident.
const char kProtectionPurpose[] = "Zivra quick sign-in key";

DATA_BLOB blobOf(const void* data, std::size_t size) {
  return DATA_BLOB{static_cast<DWORD>(size), static_cast<BYTE*>(const_cast<void*>(data))};
}

Bytes takeBlob(DATA_BLOB& blob) {
  Bytes out(blob.pbData, blob.pbData + blob.cbData);
  ::SecureZeroMemory(blob.pbData, blob.cbData);
  ::LocalFree(blob.pbData);
  return out;
}

}  // namespace

Result<Bytes> protectForUser(const Bytes& secret) {
  DATA_BLOB in = blobOf(secret.data(), secret.size());
  DATA_BLOB entropy = blobOf(kProtectionPurpose, sizeof kProtectionPurpose - 1);
  DATA_BLOB out{};
  if (!::CryptProtectData(&in, L"Zivra", &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    return fail(ErrorKind::Io, "CryptProtectData: " + lastErrorText());
  }
  return takeBlob(out);
}

Result<Bytes> unprotectForUser(const Bytes& content) {
  DATA_BLOB in = blobOf(content.data(), content.size());
  DATA_BLOB entropy = blobOf(kProtectionPurpose, sizeof kProtectionPurpose - 1);
  DATA_BLOB out{};
  if (!::CryptUnprotectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    return fail(ErrorKind::Damaged, "CryptUnprotectData: " + lastErrorText());
  }
  return takeBlob(out);
}

// Every key file written here is sealed; one that unseals for this user is.
bool isProtectedForUser(const Bytes& content) { return unprotectForUser(content).has_value(); }

// Desktop notifications are balloons of the notification-area icon:
// platform_windows_tray.cpp.

// ---- Processes ----

Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), handle_(std::exchange(other.handle_, nullptr)) {}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    Process old(std::move(*this));
    pid_ = std::exchange(other.pid_, -1);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

// Windows keeps no zombies: closing our handle is all the collecting there is.
Process::~Process() {
  if (handle_) ::CloseHandle(handle_);
}

Result<int> Process::wait() {
  if (!handle_) return fail("no process to wait for");
  if (::WaitForSingleObject(handle_, INFINITE) != WAIT_OBJECT_0) return fail(lastErrorText());
  DWORD code = 0;
  if (!::GetExitCodeProcess(handle_, &code)) return fail(lastErrorText());
  ::CloseHandle(std::exchange(handle_, nullptr));
  pid_ = -1;
  return static_cast<int>(code);
}

void Process::terminate() {
  if (handle_) ::TerminateProcess(handle_, 128 + 15);
}

namespace {

// One argument as the C runtime's command-line parser reads it back:
// quoted when it holds a blank or a quote, backslashes doubled only where
// they come before a quote.
void appendQuoted(std::wstring& line, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') line.append(backslashes * 2 + 1, L'\\');
    else line.append(backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

std::wstring commandLine(const std::string& program, const std::vector<std::string>& args) {
  std::wstring line;
  appendQuoted(line, widen(program));
  for (const std::string& arg : args) {
    line += L' ';
    appendQuoted(line, widen(arg));
  }
  return line;
}

// The three standard handles the child gets, each an inheritable handle of
// our own: the null device, or a copy of ours (the null device when ours is
// missing).
struct ChildHandles {
  Handle in, out, err;

  static Result<ChildHandles> make(ChildStreams streams) {
    ChildHandles h;
    const DWORD ids[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    Handle* slots[3] = {&h.in, &h.out, &h.err};
    for (int i = 0; i < 3; ++i) {
      HANDLE copy = nullptr;
      const HANDLE ours = ::GetStdHandle(ids[i]);
      if (streams == ChildStreams::Inherit && ours && ours != INVALID_HANDLE_VALUE &&
          ::DuplicateHandle(::GetCurrentProcess(), ours, ::GetCurrentProcess(), &copy, 0, TRUE,
                            DUPLICATE_SAME_ACCESS)) {
        *slots[i] = Handle(copy);
        continue;
      }
      SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
      *slots[i] = Handle(::CreateFileW(L"NUL", i == 0 ? GENERIC_READ : GENERIC_WRITE,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr));
      if (!slots[i]->valid()) return fail("NUL: " + lastErrorText());
    }
    return h;
  }
};

// The child inherits exactly its three standard handles and nothing else of
// ours: not the loopback server's sockets, not the mutex, not a log file.
class InheritList {
 public:
  explicit InheritList(const ChildHandles& h) : handles_{h.in.get(), h.out.get(), h.err.get()} {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    ok_ = ::InitializeProcThreadAttributeList(list_, 1, 0, &size) &&
          ::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_, sizeof handles_,
                                      nullptr, nullptr);
  }
  ~InheritList() {
    if (list_) ::DeleteProcThreadAttributeList(list_);
  }
  bool ok() const { return ok_; }
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  HANDLE handles_[3];
  std::vector<unsigned char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
  bool ok_ = false;
};

}  // namespace

namespace {

// The job every program tied to our life joins. Its handle is never closed
// by us: the system closes it when this process ends, however it ends, and
// the job's processes end with it.
HANDLE lifeJob() {
  static const HANDLE job = [] {
    HANDLE made = ::CreateJobObjectW(nullptr, nullptr);
    if (!made) return HANDLE{nullptr};
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!::SetInformationJobObject(made, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
      ::CloseHandle(made);
      return HANDLE{nullptr};
    }
    return made;
  }();
  return job;
}

}  // namespace

Result<Process> startProgram(const std::string& program, const std::vector<std::string>& args,
                             ChildStreams streams, ChildTie tie) {
  const std::string found = namesPath(program) ? program : findOnPath(program);
  if (found.empty() || !isFile(pathOf(found))) return fail(program + ": " + errorText(ERROR_FILE_NOT_FOUND));
  auto handles = ChildHandles::make(streams);
  if (!handles) return fail(program + ": " + handles.error().text);
  InheritList inherit(*handles);
  if (!inherit.ok()) return fail(program + ": " + lastErrorText());

  STARTUPINFOEXW info{};
  info.StartupInfo.cb = sizeof info;
  info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  info.StartupInfo.hStdInput = handles->in.get();
  info.StartupInfo.hStdOutput = handles->out.get();
  info.StartupInfo.hStdError = handles->err.get();
  info.lpAttributeList = inherit.get();
  std::wstring line = commandLine(found, args);
  PROCESS_INFORMATION started{};
  const bool tied = tie == ChildTie::EndsWithProgram;
  // A tied program starts suspended, so it is in the job before it can start
  // anything of its own.
  const DWORD flags = EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT |
                      (tied ? CREATE_SUSPENDED | CREATE_NEW_PROCESS_GROUP : 0);
  if (!::CreateProcessW(widen(found).c_str(), line.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                        &info.StartupInfo, &started)) {
    return fail(program + ": " + lastErrorText());
  }
  if (tied) {
    // Where the system refuses the job (a parent's job that allows no
    // other), the program still runs: a window the user can close beats
    // none at all, and terminate() still reaches it.
    const HANDLE job = lifeJob();
    if (job) (void)::AssignProcessToJobObject(job, started.hProcess);
    ::ResumeThread(started.hThread);
  }
  ::CloseHandle(started.hThread);
  return Process(static_cast<int>(started.dwProcessId), started.hProcess);
}

Result<int> runAndWait(const std::string& program, const std::vector<std::string>& args,
                       ChildStreams streams) {
  auto process = startProgram(program, args, streams);
  if (!process) return std::unexpected(process.error());
  return process->wait();
}

void openURL(const std::string& address) {
  (void)::ShellExecuteW(nullptr, L"open", widen(address).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

// ---- Requests to end the program ----

namespace {

std::mutex endMu;                 // guards endRoutine and endRan; held while the routine runs
std::function<void()> endRoutine;  // guarded by endMu
bool endRan = false;              // guarded by endMu

// Runs on a thread the system starts for the event.
BOOL WINAPI onConsoleEvent(DWORD event) {
  std::lock_guard lock(endMu);
  // Ctrl+C and Ctrl+Break read as SIGINT, the rest (the console closed, the
  // user logging off) as SIGTERM.
  const int code = 128 + (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT ? 2 : 15);
  if (!endRoutine || endRan) std::_Exit(code);
  endRan = true;
  endRoutine();
  return TRUE;
}

}  // namespace

void watchEndRequests() {
  static std::once_flag once;
  std::call_once(once, [] { (void)::SetConsoleCtrlHandler(onConsoleEvent, TRUE); });
}

void onEndRequest(std::function<void()> end) {
  std::lock_guard lock(endMu);
  endRoutine = std::move(end);
  endRan = false;
}

// ---- Single instance ----

// The kernel's named mutex is the claim itself; the folder is a Linux need.
MutexClaim claimNamedMutex(const std::string& name, const std::string&) {
  HANDLE mutex = ::CreateMutexW(nullptr, FALSE, widen(name).c_str());
  if (!mutex) return ::GetLastError() == ERROR_ACCESS_DENIED ? MutexClaim::AlreadyClaimed : MutexClaim::Failed;
  if (::GetLastError() == ERROR_ALREADY_EXISTS) {
    ::CloseHandle(mutex);
    return MutexClaim::AlreadyClaimed;
  }
  // Never closed: the claim lasts as long as the process.
  return MutexClaim::Claimed;
}

// ---- One file, one process ----

namespace {

// The files this process holds locked, by identity: the handle that carries
// the lock and how many FileLocks share it. LockFileEx belongs to a handle,
// so a second handle of ours would be refused like a stranger's.
struct HeldFile {
  HANDLE handle = INVALID_HANDLE_VALUE;
  int holders = 0;
};
std::mutex heldFilesMu;
std::map<std::string, HeldFile>& heldFiles() {
  static std::map<std::string, HeldFile> files;
  return files;
}

// The volume and the file index name the file however its path is spelled
// (letter case, short names, links).
Result<std::string> identityOfHandle(HANDLE file, const std::string& path) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file, &info)) return fail(ErrorKind::Io, path + ": " + lastErrorText());
  return std::to_string(info.dwVolumeSerialNumber) + "-" + std::to_string(info.nFileIndexHigh) + "-" +
         std::to_string(info.nFileIndexLow);
}

// Open for everyone, so that a second copy can still read the identity and
// the lock alone decides.
Handle openShared(const std::string& path, DWORD disposition) {
  return Handle(::CreateFileW(widen(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, disposition,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
}

}  // namespace

FileLock::~FileLock() {
  std::lock_guard lock(heldFilesMu);
  auto it = heldFiles().find(identity_);
  if (it == heldFiles().end() || --it->second.holders > 0) return;
  ::CloseHandle(it->second.handle);
  heldFiles().erase(it);
}

Result<std::shared_ptr<FileLock>> lockFile(const std::string& path) {
  std::lock_guard lock(heldFilesMu);
  Handle file = openShared(path, OPEN_ALWAYS);
  if (!file.valid()) return fail(ErrorKind::Io, path + ": " + writeErrorText(::GetLastError()));
  auto identity = identityOfHandle(file.get(), path);
  if (!identity) return std::unexpected(identity.error());
  if (auto held = heldFiles().find(*identity); held != heldFiles().end()) {
    ++held->second.holders;
    return std::shared_ptr<FileLock>(new FileLock(std::move(*identity)));
  }
  OVERLAPPED at{};
  if (!::LockFileEx(file.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING) {
      return fail(ErrorKind::Conflict, path + ": файл занят другим процессом");
    }
    return fail(ErrorKind::Io, path + ": " + errorText(err));
  }
  heldFiles()[*identity] = HeldFile{file.release(), 1};
  return std::shared_ptr<FileLock>(new FileLock(std::move(*identity)));
}

Result<std::string> fileIdentity(const std::string& path) {
  Handle file = openShared(path, OPEN_EXISTING);
  if (!file.valid()) return fail(ErrorKind::Io, path + ": " + lastErrorText());
  return identityOfHandle(file.get(), path);
}

// ---- Requests from another copy of the program ----

namespace {

// A pipe's default security lets only its creator (and the system and
// administrators) write to it, so another user can neither ask nor answer;
// the user's name in the pipe's name keeps two users' copies apart.
std::wstring requestPipeName(const std::string& name) {
  wchar_t user[257] = {};
  DWORD size = 257;
  const std::wstring who = ::GetUserNameW(user, &size) ? std::wstring(user) : std::wstring(L"user");
  return L"\\\\.\\pipe\\zivra-" + who + L"-" + widen(name);
}

constexpr DWORD kRequestLimit = 64;
constexpr DWORD kListenerWakeMs = 200;

HANDLE newPipeInstance(const std::wstring& name, bool first) {
  const DWORD openMode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
  return ::CreateNamedPipeW(name.c_str(), openMode, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                            PIPE_UNLIMITED_INSTANCES, kRequestLimit, kRequestLimit, 0, nullptr);
}

// Waits for an overlapped operation started on `file`; false when it failed
// or did not end within `ms` (it is cancelled then).
bool finishIo(HANDLE file, OVERLAPPED& io, BOOL started, DWORD ms, DWORD& bytes) {
  if (!started && ::GetLastError() != ERROR_IO_PENDING) return false;
  if (!started && ::WaitForSingleObject(io.hEvent, ms) != WAIT_OBJECT_0) {
    ::CancelIo(file);
    ::GetOverlappedResult(file, &io, &bytes, TRUE);
    return false;
  }
  return ::GetOverlappedResult(file, &io, &bytes, FALSE) != 0;
}

// One line of at most kRequestLimit bytes from an overlapped handle,
// without its line feed; empty when none came within `ms`.
std::string readLineFrom(HANDLE file, HANDLE event, DWORD ms) {
  std::string line;
  char buffer[kRequestLimit];
  while (line.size() < kRequestLimit) {
    OVERLAPPED io{};
    io.hEvent = event;
    DWORD got = 0;
    const BOOL started = ::ReadFile(file, buffer, kRequestLimit - static_cast<DWORD>(line.size()), &got, &io);
    if (!finishIo(file, io, started, ms, got) || got == 0) break;
    line.append(buffer, got);
    if (auto end = line.find('\n'); end != std::string::npos) return line.substr(0, end);
  }
  return line.find('\n') == std::string::npos ? std::string() : line;
}

bool writeLineTo(HANDLE file, HANDLE event, const std::string& line, DWORD ms) {
  OVERLAPPED io{};
  io.hEvent = event;
  DWORD put = 0;
  const BOOL started = ::WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &put, &io);
  return finishIo(file, io, started, ms, put) && put == line.size();
}

}  // namespace

struct RequestListener::State {
  std::wstring name;
  Handle pipe;   // the instance waiting for the next client
  Handle event;  // signals the overlapped operations of that instance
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
  auto state = std::make_shared<RequestListener::State>();
  state->name = requestPipeName(name);
  // The first instance claims the name: a second listener is refused here
  // (asked first as well, for systems that let a first instance be made twice).
  if (::WaitNamedPipeW(state->name.c_str(), 1) || ::GetLastError() != ERROR_FILE_NOT_FOUND) {
    return fail(ErrorKind::Io, "listen " + name + ": " + errorText(ERROR_PIPE_BUSY));
  }
  state->pipe = Handle(newPipeInstance(state->name, true));
  if (!state->pipe.valid()) return fail(ErrorKind::Io, "listen " + name + ": " + lastErrorText());
  state->event = Handle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!state->event.valid()) return fail(ErrorKind::Io, "listen " + name + ": " + lastErrorText());
  state->onRequest = std::move(onRequest);
  state->thread = std::thread([s = state.get()] {
    while (!s->stopping) {
      if (!s->pipe.valid()) s->pipe = Handle(newPipeInstance(s->name, false));
      if (!s->pipe.valid()) return;
      OVERLAPPED io{};
      io.hEvent = s->event.get();
      ::ResetEvent(io.hEvent);
      BOOL connected = ::ConnectNamedPipe(s->pipe.get(), &io);
      if (!connected && ::GetLastError() == ERROR_PIPE_CONNECTED) {
        connected = TRUE;
      } else if (!connected && ::GetLastError() == ERROR_IO_PENDING) {
        while (!s->stopping && ::WaitForSingleObject(io.hEvent, kListenerWakeMs) == WAIT_TIMEOUT) {
        }
        DWORD ignored = 0;
        if (s->stopping) {
          ::CancelIo(s->pipe.get());
          ::GetOverlappedResult(s->pipe.get(), &io, &ignored, TRUE);
          return;
        }
        connected = ::GetOverlappedResult(s->pipe.get(), &io, &ignored, FALSE);
      }
      // The next instance is there before this one goes, so that a client
      // never finds the name missing between two requests.
      Handle next(newPipeInstance(s->name, false));
      if (connected) {
        const std::string word = readLineFrom(s->pipe.get(), s->event.get(), 2000);
        if (!word.empty()) {
          s->onRequest(word);
          (void)writeLineTo(s->pipe.get(), s->event.get(), "ok\n", 2000);
          ::FlushFileBuffers(s->pipe.get());
        }
        ::DisconnectNamedPipe(s->pipe.get());
      }
      s->pipe = std::move(next);
    }
  });
  return std::unique_ptr<RequestListener>(new RequestListener(std::move(state)));
}

Status sendRequest(const std::string& name, const std::string& word, std::chrono::milliseconds timeout) {
  const std::wstring pipeName = requestPipeName(name);
  const DWORD ms = static_cast<DWORD>(timeout.count());
  auto open = [&] {
    return Handle(::CreateFileW(pipeName.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OVERLAPPED, nullptr));
  };
  Handle pipe = open();
  // Every instance busy with another client: wait for one to be free.
  if (!pipe.valid() && ::GetLastError() == ERROR_PIPE_BUSY && ::WaitNamedPipeW(pipeName.c_str(), ms)) pipe = open();
  if (!pipe.valid()) return fail(ErrorKind::Io, "connect " + name + ": " + lastErrorText());
  Handle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event.valid()) return fail(ErrorKind::Io, "connect " + name + ": " + lastErrorText());
  if (!writeLineTo(pipe.get(), event.get(), word + "\n", ms)) return fail(ErrorKind::Io, "send " + name + ": " + lastErrorText());
  if (readLineFrom(pipe.get(), event.get(), ms) != "ok") return fail(ErrorKind::Io, name + ": нет ответа");
  return {};
}

// ---- Network ----

Result<std::vector<ResolvedAddress>> lookUpAddresses(const std::string& host, int port) {
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  ADDRINFOW* list = nullptr;
  const int rc = ::GetAddrInfoW(widen(host).c_str(), std::to_wstring(port).c_str(), &hints, &list);
  if (rc != 0) return fail(errorText(static_cast<DWORD>(rc)));
  const std::unique_ptr<ADDRINFOW, decltype(&::FreeAddrInfoW)> owned(list, &::FreeAddrInfoW);
  return resolvedAddresses(list);
}

std::string socketErrorText(int err) { return errorText(static_cast<DWORD>(err)); }

// ---- System information ----

namespace {

// A text value of the registry; empty when it is missing or not text.
std::string registryText(HKEY root, const wchar_t* key, const wchar_t* name, DWORD flags = 0) {
  DWORD size = 0;
  const DWORD types = RRF_RT_REG_SZ | flags;
  if (::RegGetValueW(root, key, name, types, nullptr, nullptr, &size) != ERROR_SUCCESS || size == 0) return "";
  std::wstring value(size / sizeof(wchar_t), L'\0');
  if (::RegGetValueW(root, key, name, types, nullptr, value.data(), &size) != ERROR_SUCCESS) return "";
  value.resize(::wcsnlen(value.c_str(), value.size()));
  return narrow(value);
}

constexpr const wchar_t* kCurrentVersion = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

}  // namespace

Result<OsVersionInfo> osVersionInfo() {
  OsVersionInfo info;
  info.productName = registryText(HKEY_LOCAL_MACHINE, kCurrentVersion, L"ProductName");
  info.displayVersion = registryText(HKEY_LOCAL_MACHINE, kCurrentVersion, L"DisplayVersion");
  // Before 20H2 the release had only its older name.
  if (info.displayVersion.empty()) info.displayVersion = registryText(HKEY_LOCAL_MACHINE, kCurrentVersion, L"ReleaseId");
  info.buildNumber = registryText(HKEY_LOCAL_MACHINE, kCurrentVersion, L"CurrentBuildNumber");
  if (info.productName.empty() && info.buildNumber.empty()) return fail("the Windows version is not in the registry");
  return info;
}

std::string_view webViewRuntimeName() { return "WebView2"; }

std::string webViewRuntimeVersion() {
  // The Evergreen runtime's client key: machine-wide installs register under
  // the 32-bit view, per-user installs under the user's own hive.
  static constexpr const wchar_t* kClient =
      L"SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
  const std::pair<HKEY, DWORD> places[] = {
      {HKEY_LOCAL_MACHINE, RRF_SUBKEY_WOW6432KEY},
      {HKEY_LOCAL_MACHINE, RRF_SUBKEY_WOW6464KEY},
      {HKEY_CURRENT_USER, 0},
  };
  for (const auto& [root, view] : places) {
    std::string version = registryText(root, kClient, L"pv", view);
    // The updater leaves 0.0.0.0 behind when the runtime was removed.
    if (!version.empty() && version != "0.0.0.0") return version;
  }
  return "";
}

namespace {

// A stream of ours still goes nowhere when the program was started without
// one (a GUI program from Explorer, or from a console that gave it none).
bool streamMissing(DWORD id) {
  const HANDLE h = ::GetStdHandle(id);
  return h == nullptr || h == INVALID_HANDLE_VALUE;
}

}  // namespace

void attachConsole() {
  const bool outMissing = streamMissing(STD_OUTPUT_HANDLE), errMissing = streamMissing(STD_ERROR_HANDLE);
  if ((outMissing || errMissing) && ::AttachConsole(ATTACH_PARENT_PROCESS)) {
    // Streams redirected by the caller stay where they were sent.
    if (outMissing) (void)std::freopen("CONOUT$", "w", stdout);
    if (errMissing) (void)std::freopen("CONOUT$", "w", stderr);
  }
  // Our texts are UTF-8; the console shows them as such only when told.
  ::SetConsoleOutputCP(CP_UTF8);
}

std::vector<std::string> commandLineArguments(int, char**) {
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::vector<std::string> out;
  for (int i = 1; wide && i < count; ++i) out.push_back(narrow(wide[i]));
  if (wide) ::LocalFree(wide);
  return out;
}

std::tm localTime(std::time_t t) {
  std::tm out{};
  ::localtime_s(&out, &t);
  return out;
}

// ---- Modules of the program's own ----

void* Module::symbol(const char* name) const {
  return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(handle_), name));
}

Result<std::string> programModulePath(const std::string& name) {
  std::wstring program(MAX_PATH, L'\0');
  for (;;) {
    const DWORD size = ::GetModuleFileNameW(nullptr, program.data(), static_cast<DWORD>(program.size()));
    if (size == 0) return fail(ErrorKind::Io, "GetModuleFileNameW: " + lastErrorText());
    if (size < program.size()) {
      program.resize(size);
      break;
    }
    program.resize(program.size() * 2);
  }
  return textOfPath(fs::path(program).parent_path() / pathOf(name + ".dll"));
}

Result<Module> loadProgramModule(const std::string& name) {
  auto path = programModulePath(name);
  if (!path) return std::unexpected(path.error());
  if (!isFile(pathOf(*path))) return fail(ErrorKind::NotFound, *path + ": " + errorText(ERROR_FILE_NOT_FOUND));
  // The path is absolute; the module's own imports are looked up beside it
  // first, not in the current folder.
  HMODULE handle = ::LoadLibraryExW(widen(*path).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!handle) return fail(ErrorKind::Damaged, *path + ": " + lastErrorText());
  return Module(handle);
}

void releaseFreedMemory() { (void)::HeapCompact(::GetProcessHeap(), 0); }

bool displayAvailable() { return true; }

// ---- Dialogs ----

int messageBox(const std::string& text, const std::string& caption, int style) {
  return ::MessageBoxW(nullptr, widen(text).c_str(), widen(caption).c_str(), static_cast<UINT>(style));
}

}  // namespace zivra::platform
