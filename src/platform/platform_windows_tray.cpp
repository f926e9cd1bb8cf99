// The program's icon in the Windows notification area and the balloons that
// tell of new messages. The icon belongs to a hidden window of its own,
// on a thread of its own: the shell reports clicks to that window's message
// loop, which must keep running however busy the rest of the program is.
#include "platform/platform.h"

// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <condition_variable>
#include <cwchar>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace zivra::platform {

namespace {

constexpr UINT kIconEvent = WM_APP + 1;   // the shell's reports about the icon
constexpr UINT kRemoveIcon = WM_APP + 2;  // the owner is done: the icon goes
constexpr UINT kIconId = 1;
constexpr WORD kProgramIconResource = 1;  // cmake/zivra.rc
constexpr const wchar_t* kWindowClass = L"ZivraNotificationIcon";

std::wstring wide(const std::string& text) {
  if (text.empty()) return {};
  const int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(size > 0 ? static_cast<std::size_t>(size) : 0, L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

std::string utf8(const wchar_t* text) {
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1) return {};
  std::string out(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  out.pop_back();  // the terminating zero
  return out;
}

std::string systemText(DWORD err) {
  wchar_t* text = nullptr;
  const DWORD size = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, err, 0,
      reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string out = size && text ? utf8(text) : "ошибка " + std::to_string(err);
  if (text) ::LocalFree(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
  return out;
}

// Copies as much of the text as the fixed field holds, always ended.
template <std::size_t N>
void fill(wchar_t (&field)[N], const std::wstring& text) {
  const std::size_t n = text.size() < N - 1 ? text.size() : N - 1;
  std::wmemcpy(field, text.data(), n);
  field[n] = L'\0';
}

HICON programIcon() {
  HICON icon = static_cast<HICON>(::LoadImageW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(kProgramIconResource),
                                               IMAGE_ICON, ::GetSystemMetrics(SM_CXSMICON),
                                               ::GetSystemMetrics(SM_CYSMICON), LR_DEFAULTCOLOR));
  return icon ? icon : ::LoadIconW(nullptr, IDI_APPLICATION);
}

// What the icon's thread and its owner share. The owner's object outlives
// the thread: it joins the thread before it goes.
struct TrayIcon {
  std::wstring tooltip;
  std::function<void()> onOpen;
  HICON icon = nullptr;
  HWND window = nullptr;  // set once the thread has made it; gone when the thread ends
  bool modernEvents = false;  // the shell took NOTIFYICON_VERSION_4
  std::thread thread;

  // The start's outcome, handed from the icon's thread to its creator.
  std::mutex startMu;
  std::condition_variable started;
  bool ready = false;
  std::string failure;

  NOTIFYICONDATAW data(UINT flags) const {
    NOTIFYICONDATAW d{};
    d.cbSize = sizeof d;
    d.hWnd = window;
    d.uID = kIconId;
    d.uFlags = flags;
    return d;
  }

  // Also after the shell itself has started again (Explorer restarted, or
  // started after us): its notification area then knows no icon of ours.
  void add() {
    NOTIFYICONDATAW d = data(NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP);
    d.uCallbackMessage = kIconEvent;
    d.hIcon = icon;
    fill(d.szTip, tooltip);
    if (!::Shell_NotifyIconW(NIM_ADD, &d)) return;
    d.uVersion = NOTIFYICON_VERSION_4;
    modernEvents = ::Shell_NotifyIconW(NIM_SETVERSION, &d) != 0;
  }

  void remove() {
    NOTIFYICONDATAW d = data(0);
    ::Shell_NotifyIconW(NIM_DELETE, &d);
  }

  // What counts as "the user clicked": a click or a keyboard choice on the
  // icon, or a click on a balloon. Older shells report the bare mouse message.
  bool isOpening(LPARAM report) const {
    const UINT event = modernEvents ? LOWORD(report) : static_cast<UINT>(report);
    if (event == NIN_BALLOONUSERCLICK || event == NIN_SELECT || event == NIN_KEYSELECT) return true;
    return !modernEvents && event == WM_LBUTTONUP;
  }
};

// The icon whose balloons new messages use; null while there is none.
// showNotification holds iconMu while it talks to the shell, so the icon
// cannot go away in the middle.
std::mutex iconMu;
std::shared_ptr<TrayIcon> currentIcon;  // guarded by iconMu

UINT taskbarCreated() {
  static const UINT message = ::RegisterWindowMessageW(L"TaskbarCreated");
  return message;
}

LRESULT CALLBACK iconWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
    ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* state = reinterpret_cast<TrayIcon*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
  if (!state) return ::DefWindowProcW(window, message, wParam, lParam);
  if (message == kIconEvent) {
    if (state->isOpening(lParam) && state->onOpen) state->onOpen();
    return 0;
  }
  if (message == kRemoveIcon) {
    state->remove();
    ::DestroyWindow(window);
    return 0;
  }
  if (message == WM_DESTROY) {
    ::PostQuitMessage(0);
    return 0;
  }
  if (message == taskbarCreated() && taskbarCreated() != 0) {
    state->add();
    return 0;
  }
  return ::DefWindowProcW(window, message, wParam, lParam);
}

// The icon's thread: makes the hidden window (a top-level one, never shown:
// a message-only window would not hear that the shell started again), adds
// the icon and runs the window's messages until the icon is removed.
void runIcon(TrayIcon* state) {
  const HINSTANCE self = ::GetModuleHandleW(nullptr);
  WNDCLASSEXW cls{};
  cls.cbSize = sizeof cls;
  cls.lpfnWndProc = iconWindowProc;
  cls.hInstance = self;
  cls.lpszClassName = kWindowClass;
  const bool registered = ::RegisterClassExW(&cls) != 0 || ::GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
  (void)taskbarCreated();
  HWND window = nullptr;
  if (registered) {
    window = ::CreateWindowExW(0, kWindowClass, L"Zivra", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr, self, state);
    // Without a desktop to put a window on (a service's session, Wine
    // without a display) a message-only window still hears the shell.
    if (!window) {
      window = ::CreateWindowExW(0, kWindowClass, L"Zivra", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, self, state);
    }
  }
  {
    std::lock_guard lock(state->startMu);
    if (window) {
      state->window = window;
      // A shell that is not up yet is no failure: it asks for the icon again
      // once it is (TaskbarCreated).
      state->add();
    } else {
      state->failure = "окно значка: " + systemText(::GetLastError());
    }
    state->ready = true;
  }
  state->started.notify_all();
  if (!window) return;
  MSG message;
  while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
}

// Appends "summary<TAB>body" to the file ZIVRA_NOTIFICATION_RECORD names, if any.
void recordBalloon(const std::string& summary, const std::string& body) {
  wchar_t path[MAX_PATH];
  const DWORD size = ::GetEnvironmentVariableW(L"ZIVRA_NOTIFICATION_RECORD", path, MAX_PATH);
  if (size == 0 || size >= MAX_PATH) return;
  auto file = AppendFile::open(utf8(path), Access::OwnerOnly);
  if (file) (void)file->write(summary + "\t" + body + "\n");
}

}  // namespace

struct NotificationIcon::State : TrayIcon {};

NotificationIcon::~NotificationIcon() {
  {
    std::lock_guard lock(iconMu);
    if (currentIcon == state_) currentIcon = nullptr;
  }
  if (state_->window) ::PostMessageW(state_->window, kRemoveIcon, 0, 0);
  if (state_->thread.joinable()) state_->thread.join();
  if (state_->icon) ::DestroyIcon(state_->icon);
}

Result<std::unique_ptr<NotificationIcon>> showNotificationIcon(const std::string& tooltip,
                                                               std::function<void()> onOpen) {
  auto state = std::make_shared<NotificationIcon::State>();
  state->tooltip = wide(tooltip);
  state->onOpen = std::move(onOpen);
  state->icon = programIcon();
  state->thread = std::thread(runIcon, state.get());
  std::string failure;
  {
    std::unique_lock lock(state->startMu);
    state->started.wait(lock, [&] { return state->ready; });
    failure = state->failure;
  }
  if (!failure.empty()) {
    state->thread.join();
    if (state->icon) ::DestroyIcon(state->icon);
    return fail(ErrorKind::Io, failure);
  }
  std::lock_guard lock(iconMu);
  currentIcon = state;  // a balloon for a new message needs an icon to come from
  return std::unique_ptr<NotificationIcon>(new NotificationIcon(std::move(state)));
}

void showNotification(const std::string& summary, const std::string& body, std::function<void()>) {
  std::lock_guard lock(iconMu);
  if (!currentIcon) return;
  NOTIFYICONDATAW d = currentIcon->data(NIF_INFO);
  fill(d.szInfoTitle, wide(summary));
  fill(d.szInfo, wide(body));
  d.dwInfoFlags = NIIF_INFO;
  ::Shell_NotifyIconW(NIM_MODIFY, &d);
  recordBalloon(summary, body);
}

}  // namespace zivra::platform
