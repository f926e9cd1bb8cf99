// A page that only listens: it records the events a bridge sends it, and
// runs whatever is dispatched to its thread at once. Safe to use from the
// bridge's threads and the test's together.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/webview.h"

namespace zivra::testing {

class EventLog : public WebView {
 public:
  void Dispatch(std::function<void()> f) override { f(); }
  void Eval(const std::string&) override {}
  void Emit(const std::string& name, const std::string& payload) override {
    std::lock_guard lock(mu_);
    events_.emplace_back(name, payload);
  }
  // The payloads of every event of that name, oldest first.
  std::vector<nlohmann::json> named(const std::string& name) const {
    std::lock_guard lock(mu_);
    std::vector<nlohmann::json> out;
    for (const auto& [n, payload] : events_) {
      if (n == name) out.push_back(nlohmann::json::parse(payload));
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> events_;
};

}  // namespace zivra::testing
