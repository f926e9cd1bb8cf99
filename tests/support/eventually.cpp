/*
 * Polls `done` on the caller's thread every 5 ms until it holds or sixty seconds pass.
 */
#include "eventually.h"

#include <chrono>
#include <thread>

namespace zivra::testing {

bool eventually(const std::function<bool()>& done) {
  using namespace std::chrono_literals;
  const auto limit = std::chrono::steady_clock::now() + 60s;
  while (!done()) {
    // Only reached after a failed check, so `done` is always tried at least once.
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

}  // namespace zivra::testing
