// Browser mode: the browser-mode window (BrowserWindow) with its own queue of
// events for the page's long poll, the routes of its loopback server ("/rpc",
// "/poll", "/attach"), the launch page that carries a launch key to the
// browser without a command line, and finding and starting the browser in
// application mode. The "/attach" route is the embedded window's too.
//
// Threads: a BrowserWindow's operations and every free function here are safe to
// call from any thread; route handlers reach the Bridge only through its
// thread-safe members.
// Ownership: the Bridge and the page files given to serveBrowserUI must outlive
// the server it starts; the routes share the BrowserWindow with the Bridge.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ui/loopback_server.h"
#include "core/page_files.h"
#include "platform/platform.h"
#include "core/result.h"
#include "bridge/webview.h"

namespace zivra {

class Bridge;

// ---- Events ----

// One event waiting for the page: its name and one JSON value as text, which
// is passed on unchanged and never re-parsed.
struct Event {
  std::string event;
  std::string payload;
};

// Events waiting for the page's long poll, oldest first. Bounded: the trim
// runs before the append, so at most kEventQueueKeep + 1 events wait.
class EventQueue {
 public:
  void push(const std::string& name, const std::string& payloadJSON);
  // Takes every queued event and leaves the queue empty.
  std::vector<Event> drain();
  // Waits up to `limit` for an event to be queued, returning as soon as one
  // is; takes nothing. True when events wait.
  bool waitForAny(std::chrono::milliseconds limit);

 private:
  std::mutex mu_;  // held only while the list is changed or taken; the last lock in any order
  std::condition_variable queued_;  // notified by push
  std::vector<Event> events_;
};
inline constexpr std::size_t kEventQueueKeep = 100;

// The poll answer: a JSON array of {"event","payload"} objects followed by a
// line feed; "[]" with no line feed when there are none.
std::string pollAnswer(const std::vector<Event>& events);

// ---- The browser-mode window ----

// The window of one browser-mode server on `port`. Emit queues the event for
// that server's "/poll"; Dispatch runs the routine at once on the caller's
// thread; Eval does nothing, since no script can be pushed into a browser's
// page.
class BrowserWindow : public WebView {
 public:
  explicit BrowserWindow(int port) : port_(port) {}
  void Dispatch(std::function<void()> f) override;
  void Eval(const std::string& script) override;
  void Emit(const std::string& name, const std::string& payloadJSON) override;
  int port() const { return port_; }
  // What "/poll" hands out.
  std::vector<Event> drainEvents() { return events_.drain(); }
  bool waitForEvents(std::chrono::milliseconds limit) { return events_.waitForAny(limit); }

 private:
  int port_;
  EventQueue events_;
};

// ---- The browser-mode server ----

struct BrowserRouteOptions {
  // How long "/poll" waits for an event before answering "[]".
  std::chrono::milliseconds pollDeadline = std::chrono::seconds(25);
  // How often a waiting poll checks whether its client left or the server
  // stops; an event answers it at once whatever this is.
  std::chrono::milliseconds pollInterval = std::chrono::milliseconds(250);
};

// "/attach?conv=..&seq=..": the decrypted attachment of one message. Only a
// PNG, JPEG, GIF or WebP body (by its first bytes, whatever the sender's
// label) goes out as that picture type; anything else is
// application/octet-stream with Content-Disposition "attachment". Every
// answer carries nosniff and Content-Security-Policy "default-src 'none';
// sandbox", so nothing a peer sends can run in the page's origin, and
// Cache-Control "no-store": a decrypted picture never lands in a browser's
// disk cache, where it would outlive the message.
Route attachRoute(Bridge& bridge, RouteRules rules);

// Polls waiting at once in one browser-mode server; one more is answered 503.
inline constexpr int kMaxPollWaiters = 4;

// The browser-mode server's options: "/rpc" (loopback peer only), "/poll"
// from the window's queue, "/attach" (all three only with the session
// key) and the page files; 403 answers carry
// {"ok":false,"error":"forbidden"}.
LoopbackOptions browserRoutes(Bridge& bridge, std::shared_ptr<BrowserWindow> window,
                            const std::vector<PageFile>& files, BrowserRouteOptions options = {});

struct BrowserUI {
  std::string address;                     // "http://127.0.0.1:PORT/"; empty on failure
  std::shared_ptr<LoopbackServer> server;  // hands out launch addresses; null on failure
  std::function<void()> stop;              // does nothing on failure
  bool ok = false;
};

// Starts the browser-mode server over the compiled-in page (or `files`),
// makes a BrowserWindow on its port the Bridge's window and logs the address
// (without the key).
// Failures are logged and leave the Bridge's window unchanged.
BrowserUI serveBrowserUI(Bridge& bridge, BrowserRouteOptions options = {});
BrowserUI serveBrowserUI(Bridge& bridge, const std::vector<PageFile>& files, BrowserRouteOptions options);

// ---- The launch page ----

// A small owner-only HTML file that sends the browser on to a launch
// address. Any local user can read a command line (/proc/PID/cmdline), so
// the browser is given this file's address instead of the key. The file is
// removed as soon as the page has traded its launch key, and at the latest
// when the LaunchPage is destroyed; removeStaleLaunchPages sweeps up after
// runs that were killed.
class LaunchPage {
 public:
  // Writes "open-<random>.html" into `folder`, for a new launch address of
  // `server`, which must outlive the LaunchPage.
  static Result<LaunchPage> write(const std::string& folder, LoopbackServer& server);
  LaunchPage(LaunchPage&& other) noexcept;
  LaunchPage& operator=(LaunchPage&&) = delete;
  LaunchPage(const LaunchPage&) = delete;
  LaunchPage& operator=(const LaunchPage&) = delete;
  ~LaunchPage();

  const std::string& path() const { return path_; }
  // The file's "file://" address, for the browser's --app=.
  std::string address() const;

 private:
  explicit LaunchPage(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// The launch page's HTML for the address.
std::string launchPageText(const std::string& launchAddress);

// A launch page this old belongs to a run that ended, or to one whose browser
// never came for it: a live run's page is gone within seconds.
inline constexpr std::chrono::seconds kStaleLaunchPageAge{60};
// Removes the "open-*.html" files in `folder` last written more than
// kStaleLaunchPageAge ago; what cannot be removed stays, silently.
void removeStaleLaunchPages(const std::string& folder);

// "file://" and the absolute path, every byte but letters, digits and
// "/-._~:" percent-encoded.
std::string fileAddress(const std::string& path);

// ---- The browser ----

// The browser's path: the fixed install places (on Windows), then "msedge",
// "chrome", "microsoft-edge", "google-chrome", "chromium" and
// "chromium-browser" on the search path; empty when none is found.
std::string findBrowser();

// The window class the app window carries on every run, so the desktop
// groups it under the program's entry and icon (the desktop entry's
// StartupWMClass says the same).
inline constexpr const char* kWindowClass = "zivra";

// The nine application-mode arguments for the page address and profile.
std::vector<std::string> appWindowArgs(const std::string& address, const std::string& profile);

// The profile's "Default/Preferences" as the app window needs it: the
// browser's own offers (saving the password just typed, translating the
// page) are off, whatever else the browser keeps there stays as it was.
// `existing` is the file's text, empty when there is none; what does not
// read as a JSON object is started afresh.
std::string appProfilePreferences(std::string_view existing);

// Writes appProfilePreferences into the profile (a folder that exists),
// and only when it changes anything: a browser still running on the
// profile keeps its file to itself.
Status prepareAppProfile(const std::string& profile);

// Creates and prepares the profile folder and starts the browser in
// application mode with no standard streams. nullopt, after logging why,
// when it cannot start.
std::optional<platform::Process> openAppWindow(const std::string& browser,
                                               const std::string& address,
                                               const std::string& profile);

}  // namespace zivra
