// Request throttling for the dev server: a per-address request budget per
// second (RequestLimiter) and a per-login budget of failed sign-ins per
// minute (SignInLimiter). Both answer "too many requests" when spent.
//
// Both take the clock as a parameter (milliseconds since the epoch) and keep
// their counters in memory only. Each is safe to call from many threads: one
// internal mutex per object, never held while calling out.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

namespace zivra::devserver {

using Clock = std::function<std::int64_t()>;

class RequestLimiter {
 public:
  // perSecond 0 admits everything.
  RequestLimiter(int perSecond, Clock nowMs);
  bool admit(const std::string& address);

 private:
  const int perSecond_;
  const Clock nowMs_;
  std::mutex mu_;
  std::int64_t second_ = -1;  // the window the counts belong to
  std::unordered_map<std::string, int> counts_;
};

class SignInLimiter {
 public:
  SignInLimiter(int failuresPerWindow, std::int64_t windowMs, Clock nowMs);
  // True when the login has used up its failures for the current window.
  bool blocked(const std::string& login);
  void failed(const std::string& login);
  void succeeded(const std::string& login);

 private:
  struct Window {
    std::int64_t startMs = 0;
    int failures = 0;
  };
  void forgetOld(std::int64_t now);

  const int failuresPerWindow_;
  const std::int64_t windowMs_;
  const Clock nowMs_;
  std::mutex mu_;
  std::unordered_map<std::string, Window> windows_;
};

}  // namespace zivra::devserver
