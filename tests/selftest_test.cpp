// The built program's self-test switch, run as a user would run it.
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using zivra::testing::TempDir;

struct Outcome {
  std::string output;
  int exitCode = -1;
};

// Runs the program with --selftest and TMPDIR set to tmpdir.
Outcome runSelfTest(const std::string& tmpdir) {
  std::string command = "TMPDIR='" + tmpdir + "' '" ZIVRA_PROGRAM "' --selftest";
  Outcome run;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return run;
  char buf[4096];
  for (std::size_t got; (got = fread(buf, 1, sizeof buf, pipe)) > 0;) run.output.append(buf, got);
  int status = pclose(pipe);
  if (WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
  return run;
}

class SelfTest : public ::testing::Test {
 protected:
  bool tmpIsEmpty() const { return fs::is_empty(tmp); }

  TempDir tmpDir{"selftest"};
  fs::path tmp = tmpDir.path();
};

TEST_F(SelfTest, PassesAndLeavesNothingBehind) {
  Outcome run = runSelfTest(tmp.string());
  EXPECT_EQ(run.output,
            "OK crypto: X3DH + Double Ratchet, otk = 4242\n"
            "OK vault: шифрование и проверка пароля\n"
            "OK envelope: round-trip JSON\n"
            "ВСЁ ОК\n");
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_TRUE(tmpIsEmpty());
}

// Without a usable temporary folder the vault checks cannot run: the run
// stops on its one failure line after the offline crypto checks.
TEST_F(SelfTest, FailsCleanlyWithoutATemporaryFolder) {
  Outcome run = runSelfTest((tmp / "missing").string());
  const std::string first = "OK crypto: X3DH + Double Ratchet, otk = 4242\n";
  ASSERT_EQ(run.output.substr(0, first.size()), first) << run.output;
  std::string rest = run.output.substr(first.size());
  EXPECT_EQ(rest.rfind("FAIL vault create: ", 0), 0u) << rest;
  EXPECT_EQ(rest.find('\n'), rest.size() - 1) << "exactly one failure line: " << rest;
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_TRUE(tmpIsEmpty());
}

}  // namespace
