// A virtual X display (Xvfb) for the tests that open windows or choosers,
// started once per test program on the first ask and ended once the program
// has ended (never while its threads may still draw: a toolkit that loses its
// display ends the whole process with status 1). While it
// runs, DISPLAY names it and WAYLAND_DISPLAY is unset, so every toolkit in
// the process (and every program it starts) draws there; GSETTINGS_BACKEND
// is "memory", so what the toolkits remember never reaches the user's
// settings.
#pragma once

#include <sys/types.h>

#include <string>

namespace zivra::testing {

class VirtualDisplay {
 public:
  // The display, or null where Xvfb is missing or did not start.
  static VirtualDisplay* shared();
  const std::string& display() const { return display_; }

 private:
  VirtualDisplay();
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace zivra::testing
