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

// Whether a test's source file lies directly in src/<folder>. The compiler's
// path may be absolute or relative, with either kind of slash.
bool InFolder(std::string file, std::string_view folder) {
  for (char& c : file)
    if (c == '\\') c = '/';
  const size_t slash = file.rfind('/');
  if (slash == std::string::npos) return false;
  const std::string dir = file.substr(0, slash);
  const std::string want = "src/" + std::string(folder);
  if (dir.size() < want.size() || dir.compare(dir.size() - want.size(), want.size(), want) != 0) return false;
  return dir.size() == want.size() || dir[dir.size() - want.size() - 1] == '/';
}

std::string Join(const std::vector<std::string>& patterns) {
  std::string out;
  for (const std::string& p : patterns) out += (out.empty() ? "" : ":") + p;
  return out;
}

// The filter that runs the folder's tests: their names (whole suites where
// they can be), or, when the user gave a filter, that filter with every test
// outside the folder added to its negative part.
std::string FolderFilter(std::string_view folder, const std::string& userFilter, int& chosen) {
  std::vector<std::string> inside, outside;
  chosen = 0;
  const ::testing::UnitTest& all = *::testing::UnitTest::GetInstance();
  for (int i = 0; i < all.total_test_suite_count(); ++i) {
    const ::testing::TestSuite& suite = *all.GetTestSuite(i);
    std::vector<std::string> in, out;
    for (int j = 0; j < suite.total_test_count(); ++j) {
      const ::testing::TestInfo& test = *suite.GetTestInfo(j);
      (InFolder(test.file(), folder) ? in : out).push_back(std::string(suite.name()) + "." + test.name());
    }
    chosen += static_cast<int>(in.size());
    const std::string whole = std::string(suite.name()) + ".*";
    if (out.empty()) {
      inside.push_back(whole);
    } else if (in.empty()) {
      outside.push_back(whole);
    } else {
      inside.insert(inside.end(), in.begin(), in.end());
      outside.insert(outside.end(), out.begin(), out.end());
    }
  }
  if (userFilter == "*") return Join(inside);
  if (outside.empty()) return userFilter;
  return userFilter + (userFilter.find('-') == std::string::npos ? "-" : ":") + Join(outside);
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
    const std::string filter = FolderFilter(folder, GTEST_FLAG_GET(filter), chosen);
    // A folder that names no test is a mistake in the build, not a pass.
    if (chosen == 0) {
      std::fprintf(stderr, "no test of this program lies in src/%s\n", folder.c_str());
      return 1;
    }
    GTEST_FLAG_SET(filter, filter);
  }
  return RUN_ALL_TESTS();
}
