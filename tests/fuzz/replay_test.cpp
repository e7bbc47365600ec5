// Replays a harness's seed corpus and regression inputs: every file of the
// folders named in MORVATH_FUZZ_INPUTS (separated by "|"; CTest sets it for
// each harness) goes through the harness entry point once. One object serves
// every harness's program.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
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
  const char* named = std::getenv("MORVATH_FUZZ_INPUTS");
  if (named == nullptr) {
    ADD_FAILURE() << "MORVATH_FUZZ_INPUTS names no input folders (CTest sets it; by hand, set it to the corpus and "
                     "regressions folders of the harness, separated by |)";
    return files;
  }
  std::stringstream dirs{std::string(named)};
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
