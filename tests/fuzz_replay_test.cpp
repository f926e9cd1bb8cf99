// Replays every saved fuzz input through its target's entry point: the seeds
// of fuzz/corpus/<target>/ and the crash inputs kept under
// fuzz/regressions/<target>/. A fault found once stays found: an input that
// crashed a target brings the test program down with it (and scripts/fuzz.sh
// runs the same inputs under the sanitizers).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz_target.h"

namespace zivra {
namespace {

namespace fs = std::filesystem;

std::vector<fs::path> inputsOf(const fs::path& dir) {
  std::vector<fs::path> out;
  if (!fs::is_directory(dir)) return out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.is_regular_file()) out.push_back(entry.path());
  }
  std::sort(out.begin(), out.end());  // the same order on every run
  return out;
}

std::string contentOf(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class FuzzReplay : public testing::TestWithParam<std::string> {};

TEST_P(FuzzReplay, EverySeedAndRegressionInputRunsClean) {
  const std::string target = GetParam();
  const auto& table = fuzz::targets();
  const auto entry = table.find(target);
  ASSERT_NE(entry, table.end()) << "target not linked in: " << target;

  const fs::path root = fs::path(ZIVRA_SOURCE_DIR) / "fuzz";
  const auto seeds = inputsOf(root / "corpus" / target);
  EXPECT_FALSE(seeds.empty()) << "no seeds for " << target;
  auto inputs = seeds;
  const auto regressions = inputsOf(root / "regressions" / target);
  inputs.insert(inputs.end(), regressions.begin(), regressions.end());
  for (const fs::path& file : inputs) {
    SCOPED_TRACE(file.string());
    const std::string data = contentOf(file);
    EXPECT_EQ(entry->second(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzReplay,
                         testing::Values("envelope", "payload", "vault", "rpc", "loopback", "api_answer",
                                         "devserver"),
                         [](const testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
}  // namespace zivra
