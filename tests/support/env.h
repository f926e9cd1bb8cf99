// ScopedEnv sets or clears one environment variable for the life of the
// object and puts back what was there before, so a test that needs a given
// environment leaves the process as it found it.
//
// The environment is process-wide: use it only where no other thread reads
// or writes the environment meanwhile. Neither copyable nor movable.
#pragma once

#include <optional>
#include <string>

namespace zivra::testing {

class ScopedEnv {
 public:
  // `value` empty (std::nullopt) removes the variable.
  ScopedEnv(const char* name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace zivra::testing
