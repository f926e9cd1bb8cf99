// Browser mode: the event queue, the browser-mode window, the loopback
// server and the browser start.
#include "tvwindow.h"

#include <nlohmann/json.hpp>

namespace zivra {

// ---------------------------------------------------------------- events

void EventQueue::push(const std::string& name, const std::string& payloadJSON) {
  std::lock_guard lock(mu_);
  // Trim before the append: the page gets the newest 100 plus the new one.
  if (events_.size() > kEventQueueKeep) {
    events_.erase(events_.begin(), events_.end() - static_cast<std::ptrdiff_t>(kEventQueueKeep));
  }
  events_.push_back(Event{name, payloadJSON});
}

std::vector<Event> EventQueue::drain() {
  std::lock_guard lock(mu_);
  return std::exchange(events_, {});
}

EventQueue& eventQueue() {
  static EventQueue queue;
  return queue;
}

void pushEvent(const std::string& name, const std::string& payloadJSON) {
  eventQueue().push(name, payloadJSON);
}

std::vector<Event> drainEvents() { return eventQueue().drain(); }

std::string pollAnswer(const std::vector<Event>& events) {
  if (events.empty()) return "[]";
  // The payloads are JSON already: splice them in as they are, without a
  // round trip through the reader.
  std::string out = "[";
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (i > 0) out += ',';
    out += "{\"event\":";
    out += nlohmann::json(events[i].event)
               .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    out += ",\"payload\":";
    out += events[i].payload;
    out += '}';
  }
  out += "]\n";
  return out;
}

// ---------------------------------------------------------------- tvWindow

void tvWindow::Dispatch(std::function<void()> f) {
  if (f) f();
}

void tvWindow::Eval(const std::string&) {}

}  // namespace zivra
