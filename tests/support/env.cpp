/*
 * Sets or clears one environment variable for the object's life, keeping any earlier value so the
 * destructor restores it or removes the variable.
 */
#include "env.h"

#include <stdlib.h>

namespace zivra::testing {

namespace {

void put(const char* name, const std::optional<std::string>& value) {
  if (value) ::setenv(name, value->c_str(), 1);
  else ::unsetenv(name);
}

}  // namespace

ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
  if (const char* old = ::getenv(name)) old_ = old;
  put(name, value);
}

ScopedEnv::~ScopedEnv() { put(name_, old_); }

}  // namespace zivra::testing
