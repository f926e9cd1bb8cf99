// Stand-in until the self-test's checks are written: the switch must not look
// like it passed.
#include "selftest.h"

#include <cstdio>

namespace zivra {

int runSelfTest() {
  std::fputs("FAIL selftest not built\n", stdout);
  std::fflush(stdout);
  return 1;
}

}  // namespace zivra
