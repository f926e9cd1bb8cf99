// Browser mode's side of the program: the loopback HTTP server the page talks
// to (page files, "/rpc", "/poll", "/attach"), the program-wide event queue
// the page long-polls, the browser-mode window (tvWindow), and finding and
// starting the browser in application mode.
//
// Threads: the event queue and every free function here are safe to call
// from any thread. The server serves each connection on a task of its own;
// its handlers reach the Bridge only through its thread-safe members.
// Ownership: a PhoneServer owns its listener and its serving thread and stops
// both when stopped or destroyed.
#pragma once

#include <atomic>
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
#include "webview.h"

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
  std::mutex mu_;  // held only while the list is changed or taken
  std::vector<Event> events_;
};
inline constexpr std::size_t kEventQueueKeep = 100;

// The one program-wide queue.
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
  int port() const { return port_; }

 private:
  int port_;
};

}  // namespace zivra
