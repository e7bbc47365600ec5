// The main of the unit test programs. One program holds the tests of a whole
// layer (test_agent: every *_test.cpp under src/Agent); CTest runs it once per
// folder, and --morvath_test_folder=Agent/disk then runs only the tests whose
// source file lies in src/Agent/disk itself, so each folder's tests still run
// in a process of their own. A --gtest_filter given as well narrows them
// further. Without the option the program runs all of its tests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::string_view kFolderFlag = "--morvath_test_folder=";

// The folder under src/ that a test's source file lies in. The compiler
// writes the path as it was given: absolute or relative (a file compiled
// alone and one compiled in a batch differ), with either kind of slash.
std::string FolderOf(std::string file) {
  for (char& c : file)
    if (c == '\\') c = '/';
  const size_t slash = file.rfind('/');
  file = slash == std::string::npos ? std::string() : file.substr(0, slash);
  const size_t src = file.rfind("/src/");
  if (src != std::string::npos) return file.substr(src + 5);
  return file.starts_with("src/") ? file.substr(4) : file;
}

std::string Join(const std::vector<std::string>& patterns) {
  std::string out;
  for (const std::string& p : patterns) out += (out.empty() ? "" : ":") + p;
  return out;
}

// The filter that runs the folder's tests: their suites, or, when the user
// gave a filter, that filter with every suite outside the folder added to its
// negative part. A suite whose tests lie in two folders is refused in every
// folder's run: GoogleTest keys a suite by its name alone, so two folders that
// each name a fixture alike (each in its own namespace) clash once linked into
// one program, and otherwise only one of the two folders' runs would fail.
bool FolderFilter(std::string_view folder, const std::string& userFilter, std::string& filter, int& chosen) {
  std::vector<std::string> inside, outside;
  chosen = 0;
  bool clash = false;
  const ::testing::UnitTest& all = *::testing::UnitTest::GetInstance();
  for (int i = 0; i < all.total_test_suite_count(); ++i) {
    const ::testing::TestSuite& suite = *all.GetTestSuite(i);
    const std::string first = FolderOf(suite.GetTestInfo(0)->file());
    int in = 0;
    for (int j = 0; j < suite.total_test_count(); ++j) {
      const ::testing::TestInfo& test = *suite.GetTestInfo(j);
      if (FolderOf(test.file()) == folder) ++in;
      if (FolderOf(test.file()) != first) {
        std::fprintf(stderr, "test suite %s is defined in src/%s and in src/%s: give one of them another name\n",
                     suite.name(), first.c_str(), FolderOf(test.file()).c_str());
        clash = true;
        break;
      }
    }
    chosen += in;
    (in > 0 ? inside : outside).push_back(std::string(suite.name()) + ".*");
  }
  if (clash) return false;
  if (userFilter == "*") filter = Join(inside);
  else if (outside.empty()) filter = userFilter;
  else filter = userFilter + (userFilter.find('-') == std::string::npos ? "-" : ":") + Join(outside);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleMock(&argc, argv);
  std::string folder;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], kFolderFlag.data(), kFolderFlag.size()) == 0) folder = argv[i] + kFolderFlag.size();
  }
  if (!folder.empty()) {
    int chosen = 0;
    std::string filter;
    if (!FolderFilter(folder, GTEST_FLAG_GET(filter), filter, chosen)) return 1;
    // A folder that names no test is a mistake in the build, not a pass.
    if (chosen == 0) {
      std::fprintf(stderr, "no test of this program lies in src/%s\n", folder.c_str());
      return 1;
    }
    GTEST_FLAG_SET(filter, filter);
  }
  return RUN_ALL_TESTS();
}
