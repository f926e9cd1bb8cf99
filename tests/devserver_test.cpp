#include <sys/wait.h>

#include <httplib.h>
#include <gtest/gtest.h>

#include "devserver_process.h"
#include "result.h"

namespace zivra {
namespace {

TEST(DevServerProcess, StartsServesAndStopsOnSigterm) {
  DevServerProcess srv;
  EXPECT_TRUE(srv.url().starts_with("http://127.0.0.1:"));
  EXPECT_GT(srv.port(), 0);
  httplib::Client http(srv.url());
  auto res = http.Get("/v1/health");
  ASSERT_TRUE(res);
  int status = srv.stop();
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(DevServerProcess, FailsWhenTheProgramRejectsItsArguments) {
  EXPECT_THROW(DevServerProcess({"--no-such-switch", "x"}), Failure);
}

}  // namespace
}  // namespace zivra
