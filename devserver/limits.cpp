/*
 * Counts requests and failed sign-ins in memory under one mutex per object, and reads time only
 * through the injected clock. RequestLimiter uses a single one-second bucket shared by all
 * addresses. SignInLimiter keeps a window per login that opens at its first failure. blocked
 * checks that window, and succeeded or its age past windowMs drops it.
 */
#include "limits.h"

#include <iterator>

namespace zivra::devserver {
namespace {

// Past this many tracked logins, stale windows are swept so that a stream of
// made-up logins cannot grow the table without bound.
constexpr std::size_t kSweepAbove = 10000;

}  // namespace

RequestLimiter::RequestLimiter(int perSecond, Clock nowMs) : perSecond_(perSecond), nowMs_(std::move(nowMs)) {}

bool RequestLimiter::admit(const std::string& address) {
  if (perSecond_ <= 0) return true;
  // Integer division puts 1000 ms and 1999 ms in the same second, 1; the first call in a new
  // second clears every address's count.
  std::int64_t second = nowMs_() / 1000;
  std::lock_guard lock(mu_);
  if (second != second_) {
    second_ = second;
    counts_.clear();
  }
  return ++counts_[address] <= perSecond_;
}

SignInLimiter::SignInLimiter(int failuresPerWindow, std::int64_t windowMs, Clock nowMs)
    : failuresPerWindow_(failuresPerWindow), windowMs_(windowMs), nowMs_(std::move(nowMs)) {}

bool SignInLimiter::blocked(const std::string& login) {
  std::int64_t now = nowMs_();
  std::lock_guard lock(mu_);
  auto it = windows_.find(login);
  if (it == windows_.end()) return false;
  if (now - it->second.startMs >= windowMs_) {
    windows_.erase(it);
    return false;
  }
  return it->second.failures >= failuresPerWindow_;
}

void SignInLimiter::failed(const std::string& login) {
  std::int64_t now = nowMs_();
  std::lock_guard lock(mu_);
  if (windows_.size() > kSweepAbove) forgetOld(now);
  Window& w = windows_[login];
  // A fresh or expired window restarts at now. With windowMs 60000, a failure at 61000 after one
  // at 0 counts as the first again.
  if (w.failures == 0 || now - w.startMs >= windowMs_) w = Window{now, 0};
  ++w.failures;
}

void SignInLimiter::succeeded(const std::string& login) {
  std::lock_guard lock(mu_);
  windows_.erase(login);
}

void SignInLimiter::forgetOld(std::int64_t now) {
  for (auto it = windows_.begin(); it != windows_.end();) {
    it = now - it->second.startMs >= windowMs_ ? windows_.erase(it) : std::next(it);
  }
}

}  // namespace zivra::devserver
