/*
 * Creates the suite's shared dev server before the first test and deletes it after the last.
 */
#include "shared_devserver.h"

namespace zivra::testing {

void SharedDevServerTest::SetUpTestSuite() {
  server = new DevServerProcess({"--pbkdf2-iterations", "1000"});
}

void SharedDevServerTest::TearDownTestSuite() {
  delete server;
  server = nullptr;
}

}  // namespace zivra::testing
