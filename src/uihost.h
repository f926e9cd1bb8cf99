// The window host: startUI picks the window kind from the window switch, opens
// it, falls back from one kind to the other, and returns when the window has
// closed. Here too are the embedded window's interface (wvWindow), its adapter
// for the Bridge (wvAdapter), the embedded window's loopback routes
// (uiHandler) and browser mode's run (tryBrowserMode).
//
// Threads: startUI and tryBrowserMode run on the main thread, which becomes
// the embedded window's thread. wvWindow's Dispatch may be called from any
// thread; its other operations only from the window's thread.
// Ownership: the Bridge given to startUI must outlive the program's window
// and servers; startUI tears down what it made before returning.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "page_files.h"
#include "result.h"
#include "webview.h"

namespace httplib {
class Server;
}  // namespace httplib

namespace zivra {

class Bridge;

// The embedded web-view window as the program uses it.
class wvWindow {
 public:
  // A routine bound into the page: it gets the call's arguments as a JSON
  // array and gives back the text that the page's promise resolves to.
  using Bound = std::function<std::string(const std::string& argsJSON)>;

  virtual ~wvWindow() = default;
  // Makes the global function `name` in every page loaded afterwards. Bound
  // routines run off the window's thread, so a slow one never freezes it.
  virtual Status Bind(const std::string& name, Bound routine) = 0;
  // Closes the window and releases it; later calls do nothing.
  virtual void Destroy() = 0;
  // Queues f to run on the window's thread; callable from any thread. After
  // Destroy the routine is dropped.
  virtual void Dispatch(std::function<void()> f) = 0;
  virtual void Eval(const std::string& script) = 0;
  virtual void Navigate(const std::string& url) = 0;
  // Runs the window's message loop until the window is closed.
  virtual void Run() = 0;
};

// The embedded window as the Bridge sees it.
class wvAdapter : public WebView {
 public:
  explicit wvAdapter(std::shared_ptr<wvWindow> window) : window_(std::move(window)) {}
  void Dispatch(std::function<void()> f) override { window_->Dispatch(std::move(f)); }
  void Eval(const std::string& script) override { window_->Eval(script); }
  void Emit(const std::string& name, const std::string& payloadJSON) override;

 private:
  std::shared_ptr<wvWindow> window_;
};

// The embedded window (430 by 900, centred, titled "Zivra", without developer
// tools or the default context menu), or null when it cannot be created: a
// build without WebKitGTK, or no display.
std::shared_ptr<wvWindow> newWebView();

// zivraRpc's routine: reads (method, [args...]) from the call's arguments and
// answers with the Bridge's result text.
std::string callFromPage(Bridge& bridge, const std::string& argsJSON);

// Installs the embedded window's routes on `server` (listening on `port`):
// "/pickfile", "/savefile", "/attach" and the page files, each behind the
// peer test and the same-origin checks, refused as 403 "forbidden".
void uiHandler(httplib::Server& server, Bridge& bridge, const std::vector<PageFile>& files,
               int port);

// Opens the page in a browser's application window and waits until that
// browser process ends: true then; false when no window could be opened.
bool tryBrowserMode(Bridge& bridge);

// The program's window, from the log's start to the window's close.
void startUI(Bridge& bridge);

// The message boxes' texts.
inline constexpr std::string_view kNoWindowText =
    "Окно открыть негде: не найден ни Microsoft Edge, ни Google Chrome,\n"
    "и не установлен компонент WebView2.\n"
    "\n"
    "Установите Edge (он есть в Windows по умолчанию) или WebView2.\n"
    "Журнал: %APPDATA%\\Zivra\\startup.log";
inline constexpr std::string_view kAlreadyRunningText =
    "Zivra уже запущен — окно открыто в другой копии.";
inline constexpr std::string_view kWindowFailedText =
    "Не удалось создать окно WebView2.\n"
    "\n"
    "Запустите Zivra с ключом -window=browser — окно откроется в Edge или Chrome.\n"
    "Подробности: %APPDATA%\\Zivra\\startup.log";

}  // namespace zivra
