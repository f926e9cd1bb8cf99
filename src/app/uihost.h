// The window host: startUI picks the window kind from the window switch, opens
// it, falls back from one kind to the other, and returns when the window has
// closed. Here too are the embedded window's loopback routes (uiHandler) and
// browser mode's run (tryBrowserMode).
//
// Threads: startUI and tryBrowserMode run on the main thread, which becomes
// the embedded window's thread.
// Ownership: the Bridge given to startUI must outlive the program's window
// and servers; startUI tears down what it made before returning.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "app/command_line.h"
#include "ui/loopback_server.h"
#include "core/page_files.h"

namespace zivra {

class Bridge;

// zivraRpc's routine: reads (method, [args...]) from the call's arguments and
// answers with the Bridge's result text.
std::string callFromPage(Bridge& bridge, const std::string& argsJSON);

// The embedded window's server options: "/pickfile", "/savefile", "/attach"
// (these three only with the session key) and the page files, every path
// behind the loopback peer test as well as the same-site checks, refused as
// 403 "forbidden"; the server's usual limits.
LoopbackOptions uiHandler(Bridge& bridge, const std::vector<PageFile>& files);

// The browser profile folder for the vault at `statePath`: "browser" in the
// local data folder (localDataDir) for the default vault (or none given),
// else "browser-" and 16 hex digits derived from the vault's absolute path,
// so two copies of the program on two vaults get two browsers instead of one
// handing its window to the other. A profile an older version left in the
// data folder is moved there first (relocatedFolder); the folder is made.
std::string browserProfileDir(const std::string& statePath);

// Opens the page in a browser's application window, through a launch page
// in the data folder, and waits until that browser process ends: true then
// (a browser that ended at once is logged and reported to the user first);
// false when no window could be opened, which includes a browser that failed
// at once on a machine without a display (it had nowhere to draw).
bool tryBrowserMode(Bridge& bridge);
// A browser that ends sooner than this after its start never showed a window.
inline constexpr std::chrono::seconds kBrowserQuickExit{2};

// The program's window, from the log's start to the window's close, as the
// window and console switches ask. First it claims the vault (its lock, held
// to the end, and a listener for later starts of the program): when another
// copy holds it, that copy is asked to show its window and this one ends with
// 0, or, when it does not answer, tells the user and ends with
// kExitVaultHeld. Before any page is served it picks up the sign-in a quick
// sign-in vault kept (resumeSignIn). At the end it saves what the vault still
// lacks, tries once more after kExitSaveRetryDelay, and tells the user in a
// box when that fails too. Returns the program's exit code: 0, kExitVaultHeld,
// kExitNoDisplay when the machine has no display and browser mode could
// not stand in for it (the user is told so on standard error first), or
// kExitUnsaved when the changes could not be saved at the end.
int startUI(Bridge& bridge, const Options& options);
inline constexpr int kExitNoDisplay = 1;
inline constexpr int kExitVaultHeld = 3;
inline constexpr int kExitUnsaved = 4;
// How long a second start waits for the running copy to show its window.
inline constexpr std::chrono::milliseconds kShowRequestTimeout{3000};
inline constexpr std::chrono::milliseconds kExitSaveRetryDelay{1000};

// The message boxes' texts. Those that send the user to the log end where
// its real path (startupLogPath) follows.
inline constexpr std::string_view kNoWindowText =
    "Окно открыть негде: не найден ни Microsoft Edge, ни Google Chrome,\n"
    "и не установлен компонент WebView2.\n"
    "\n"
    "Установите Edge (он есть в Windows по умолчанию) или WebView2.\n"
    "Журнал: ";
// The same where the program has no embedded window at all: only a browser
// can help then.
inline constexpr std::string_view kNoBrowserText =
    "Окно открыть негде: не найден ни Microsoft Edge, ни Google Chrome.\n"
    "\n"
    "Установите Edge (он есть в Windows по умолчанию) или Chrome.\n"
    "Журнал: ";
// The log's one line when the window switch (or auto) would have the
// embedded window in a program that has none.
inline constexpr std::string_view kNoEmbeddedWindowLine =
    "встроенное окно в этой сборке недоступно, открываю в браузере";
// Followed by the save's error.
inline constexpr std::string_view kUnsavedAtExitText =
    "Zivra не удалось сохранить последние изменения перед выходом, они потеряны.\n"
    "\n"
    "Причина: ";
inline constexpr std::string_view kAlreadyRunningText =
    "Zivra уже запущен — окно открыто в другой копии.";
inline constexpr std::string_view kBrowserEndedText =
    "Браузер закрылся сразу после запуска, и окно Zivra не открылось.\n"
    "\n"
    "Возможно, браузер уже открыт с тем же профилем или не может запуститься.\n"
    "Подробности: ";
// Without a display (Linux only: Windows always has one) no box can be shown,
// so this goes to standard error as it is, followed by the log's real path.
inline constexpr std::string_view kNoDisplayText =
    "Zivra: нет дисплея — не заданы ни DISPLAY, ни WAYLAND_DISPLAY, и окно в браузере "
    "тоже не открылось.\n"
    "Запустите Zivra в графическом сеансе (X11 или Wayland).\n";
// Follows "Не удалось создать окно " and the runtime's name.
inline constexpr std::string_view kWindowFailedText =
    "\n"
    "Запустите Zivra с ключом -window=browser — окно откроется в Edge или Chrome.\n"
    "Подробности: ";

}  // namespace zivra
