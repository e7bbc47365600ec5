// Replays a harness's seed corpus and regression inputs: every file of the
// folders named at build time goes through the harness entry point once.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz.h"

namespace morvath::fuzz {
namespace {

std::string g_current;

std::vector<std::filesystem::path> InputFiles() {
  std::vector<std::filesystem::path> files;
  std::stringstream dirs(MORVATH_FUZZ_INPUT_DIRS);
  for (std::string dir; std::getline(dirs, dir, '|');) {
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      if (entry.is_regular_file() && !entry.path().filename().string().starts_with('.')) files.push_back(entry.path());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

TEST(FuzzReplay, EveryInputKeepsTheReadersProperties) {
  SetFailureHandler([](std::string_view what) { ADD_FAILURE() << g_current << ": " << what; });
  const auto files = InputFiles();
  EXPECT_FALSE(files.empty());
  for (const auto& file : files) {
    g_current = file.string();
    // A sanitizer report ends the program: the last name printed is the input.
    std::fprintf(stderr, "replaying %s\n", g_current.c_str());
    std::ifstream in(file, std::ios::binary);
    std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    ASSERT_TRUE(in.good() || in.eof()) << g_current;
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
}

}  // namespace
}  // namespace morvath::fuzz
