// Browser mode's side of the program: the loopback HTTP server the page talks
// to (page files, "/rpc", "/poll", "/attach"), the program-wide event queue
// the page long-polls, the browser-mode window (tvWindow), and finding and
// starting the browser in application mode. The request pieces both loopback
// servers share (the loopback checks, "/attach", the page files) live here too.
//
// Threads: the event queue and every free function here are safe to call from
// any thread. A LoopbackServer serves each connection on a thread of its own;
// handlers reach the Bridge only through its thread-safe members.
// Ownership: a LoopbackServer owns its listener, its connections and their
// threads, and closes them all when stopped or destroyed. The Bridge and the
// page files given to a server must outlive it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "page_files.h"
#include "platform.h"
#include "result.h"
#include "webview.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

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

 private:
  std::mutex mu_;  // held only while the list is changed or taken; the last lock in any order
  std::vector<Event> events_;
};
inline constexpr std::size_t kEventQueueKeep = 100;

// The one program-wide queue, and its two operations as free functions.
EventQueue& eventQueue();
void pushEvent(const std::string& name, const std::string& payloadJSON);
std::vector<Event> drainEvents();

// The poll answer: a JSON array of {"event","payload"} objects followed by a
// line feed; "[]" with no line feed when there are none.
std::string pollAnswer(const std::vector<Event>& events);

// ---- The browser-mode window ----

// Runs dispatched routines at once on the caller's thread; Eval does nothing,
// because the browser page collects its events through "/poll".
class tvWindow : public WebView {
 public:
  explicit tvWindow(int port) : port_(port) {}
  void Dispatch(std::function<void()> f) override;
  void Eval(const std::string& script) override;
  void Emit(const std::string& name, const std::string& payloadJSON) override;
  int port() const { return port_; }

 private:
  int port_;
};

// ---- Request pieces shared by both loopback servers ----

// True when the connection's peer is exactly 127.0.0.1 or ::1.
bool peerIsLoopback(const httplib::Request& req);

// Whether a request may reach the handlers of the loopback server on `port`.
// Besides its own peer test, each server refuses what another site's page
// could send through the user's browser: a Host other than 127.0.0.1,
// localhost or [::1] with this port (a rebound name), an Origin other than
// this server's own, and Sec-Fetch-Site "cross-site".
bool sameOriginRequest(const httplib::Request& req, int port);

// A plain-text error answer: text/plain, nosniff, the text and a line feed.
void plainError(httplib::Response& res, int status, std::string_view text);

// "/attach?conv=..&seq=..": the decrypted attachment of one message.
void serveAttach(Bridge& bridge, const httplib::Request& req, httplib::Response& res);

// One page file from the compiled-in folder with Cache-Control "no-store":
// "/" is index.html, ".../index.html" is redirected to "./", anything the
// folder does not hold is 404.
void servePageFile(const std::vector<PageFile>& files, const httplib::Request& req,
                   httplib::Response& res);

// True when the request being served on this thread should be given up: its
// server is stopping or its client has closed the connection. Waits up to
// `interval` first, returning early when the server stops. Outside a
// LoopbackServer connection it only sleeps and answers false.
bool requestCancelledAfter(std::chrono::milliseconds interval);

// ---- Loopback server ----

// A running HTTP server on 127.0.0.1 at a port the system chose.
class LoopbackServer {
 public:
  // Installs the handlers; gets the chosen port before serving starts.
  using Routes = std::function<void(httplib::Server& server, int port)>;

  // Binds 127.0.0.1:0, installs the routes and serves on a thread of its
  // own. headerTimeout limits reading each request's line and headers; zero
  // means no limit. Nothing else has a time-out.
  static Result<std::unique_ptr<LoopbackServer>> start(const Routes& routes,
                                                       std::chrono::milliseconds headerTimeout);
  ~LoopbackServer();  // stops
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const;
  // "http://127.0.0.1:PORT/"
  std::string address() const;
  // Closes the listener and every open connection, wakes waiting polls and
  // returns when every connection's thread has ended. Idempotent.
  void stop();

  struct Impl;

 private:
  explicit LoopbackServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// ---- The browser-mode server ----

struct PhoneMuxOptions {
  // How long "/poll" waits for an event before answering "[]".
  std::chrono::milliseconds pollDeadline = std::chrono::seconds(25);
  // How often a waiting poll looks at the queue.
  std::chrono::milliseconds pollInterval = std::chrono::milliseconds(250);
};

// Installs the browser-mode routes for the server on `port`.
void newPhoneMux(httplib::Server& server, Bridge& bridge, const std::vector<PageFile>& files,
                 int port, PhoneMuxOptions options = {});

struct PhoneUI {
  std::string address;         // empty on failure
  std::function<void()> stop;  // does nothing on failure
  bool ok = false;
};

// Starts the browser-mode server over the compiled-in page (or `files`),
// makes a tvWindow on its port the Bridge's window and logs the address.
// Failures are logged and leave the Bridge's window unchanged.
PhoneUI servePhoneUI(Bridge& bridge, PhoneMuxOptions options = {});
PhoneUI servePhoneUI(Bridge& bridge, const std::vector<PageFile>& files, PhoneMuxOptions options);

// ---- The browser ----

// The browser's path: the fixed install places (on Windows), then "msedge",
// "chrome", "microsoft-edge", "google-chrome", "chromium" and
// "chromium-browser" on the search path; empty when none is found.
std::string findBrowser();

// The eight application-mode arguments for the page address and profile.
std::vector<std::string> appWindowArgs(const std::string& address, const std::string& profile);

// Creates the profile folder and starts the browser in application mode with
// no standard streams. nullopt, after logging why, when it cannot start.
std::optional<platform::Process> openAppWindow(const std::string& browser,
                                               const std::string& address,
                                               const std::string& profile);

}  // namespace zivra
