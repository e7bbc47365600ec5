// The input types' Windows side: paths resolved by the file system for the
// protected-root test, and the version query.
#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Agent/task/inputs.h"
#include "Common/fs/standard_file.h"
#include "Common/process/env.h"
#include "Common/win/unique_any_win.h"

namespace morvath::agent::task {
namespace {

// Each test gets its own folder under the temp directory, named with a random suffix. Inside it is
// the protected root with a "sub" folder, and a sibling whose name begins with the root's name.
class SafePathWinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = morvath::common::win::Narrow(std::filesystem::temp_directory_path().wstring()) + "\\morvath-safepath-" +
            std::to_string(std::random_device{}());
    root_ = base_ + "\\ProtectedLongFolderName";
    ASSERT_TRUE(files_.MkdirAll(root_ + "\\sub", 0700));
    ASSERT_TRUE(files_.MkdirAll(base_ + "\\ProtectedLongFolderNameApps", 0700));
  }
  void TearDown() override { EXPECT_TRUE(files_.RemoveAll(base_)); }

  // Returns true only when CheckSafePath refuses, and then also checks that the message names the
  // root as given. A path that is allowed returns false, so the caller's EXPECT_TRUE fails.
  bool Refused(const std::string& path) {
    auto st = CheckSafePath(path, {root_});
    if (st) return false;
    EXPECT_EQ(st.error().Message(), "can't use '" + root_ + "' in path") << path;
    return true;
  }

  morvath::common::fs::StandardFile files_;
  std::string base_;
  std::string root_;
};

TEST_F(SafePathWinTest, ResolvesTheWaysOneFolderCanBeWritten) {
  std::wstring shortName(MAX_PATH, L'\0');
  // The root exists after SetUp, so the file system can give its short form. On a volume without
  // 8.3 names this form equals root_.
  DWORD n = ::GetShortPathNameW(morvath::common::win::Wide(root_).c_str(), shortName.data(), MAX_PATH);
  ASSERT_GT(n, 0u);
  shortName.resize(n);
  const std::string shortRoot = morvath::common::win::Narrow(shortName);

  EXPECT_TRUE(Refused(root_ + "\\x.txt"));
  // Nothing below "sub" exists. Normalization resolves the longest existing head, root_\sub, and
  // keeps "\new\x.txt" as written.
  EXPECT_TRUE(Refused(root_ + "\\sub\\new\\x.txt")) << "a path not created yet";
  EXPECT_TRUE(Refused(root_));
  // The "\\?\" and "\\.\" device prefixes are stripped before the path is made full.
  EXPECT_TRUE(Refused("\\\\?\\" + root_ + "\\x.txt"));
  EXPECT_TRUE(Refused("\\\\.\\" + root_ + "\\x.txt"));
  // Resolving an existing folder gives back its stored case, so different letter case still
  // matches the root.
  EXPECT_TRUE(Refused(base_ + "\\PROTECTEDLONGFOLDERNAME\\x.txt"));
  // GetFullPathName removes "other\.." before resolution. Forward slashes on the next line become
  // backslashes in the same step.
  EXPECT_TRUE(Refused(base_ + "\\other\\..\\ProtectedLongFolderName\\x.txt"));
  EXPECT_TRUE(Refused(base_ + "/ProtectedLongFolderName/x.txt"));
  // Volumes without 8.3 names give the long name back.
  std::printf("short form of the root: %s\n", shortRoot.c_str());
  if (shortRoot != root_) {
    EXPECT_TRUE(Refused(shortRoot + "\\x.txt")) << shortRoot;
    EXPECT_TRUE(Refused(shortRoot + "\\sub\\x.txt")) << shortRoot;
  }
  // A folder whose name begins with the root's, by its own name and by its
  // short one.
  EXPECT_TRUE(Refused(base_ + "\\ProtectedLongFolderNameApps\\x.txt"));
  std::wstring appsShort(MAX_PATH, L'\0');
  n = ::GetShortPathNameW(morvath::common::win::Wide(base_ + "\\ProtectedLongFolderNameApps").c_str(), appsShort.data(),
                          MAX_PATH);
  ASSERT_GT(n, 0u);
  appsShort.resize(n);
  // The sibling's short name resolves to its long name, which again begins with the root's.
  EXPECT_TRUE(Refused(morvath::common::win::Narrow(appsShort) + "\\x.txt"));
  // Paths beside the root, or in a folder named by only part of the root's name, are allowed.
  EXPECT_TRUE(CheckSafePath(base_ + "\\x.txt", {root_}));
  EXPECT_TRUE(CheckSafePath(base_ + "\\ProtectedLong\\x.txt", {root_}));

  // A relative path is taken against the working folder.
  std::wstring cwd(MAX_PATH, L'\0');
  cwd.resize(::GetCurrentDirectoryW(MAX_PATH, cwd.data()));
  // A relative path is made full against the working folder, so the working folder is changed
  // here. The results are kept in variables and checked only after the old folder is put back.
  ASSERT_TRUE(::SetCurrentDirectoryW(morvath::common::win::Wide(base_).c_str()));
  const bool relativeRefused = Refused("ProtectedLongFolderName\\x.txt");
  const bool siblingRefused = Refused("ProtectedLongFolderNameApps\\x.txt");
  const bool otherAllowed = static_cast<bool>(CheckSafePath("x.txt", {root_}));
  ::SetCurrentDirectoryW(cwd.c_str());
  EXPECT_TRUE(relativeRefused);
  EXPECT_TRUE(siblingRefused);
  EXPECT_TRUE(otherAllowed);
}

// The same checks, using the real Windows folder as the root.
TEST_F(SafePathWinTest, TheWindowsFolderItself) {
  std::wstring windir(MAX_PATH, L'\0');
  windir.resize(::GetWindowsDirectoryW(windir.data(), MAX_PATH));
  const std::string root = morvath::common::win::Narrow(windir);
  EXPECT_FALSE(CheckSafePath(root + "\\Temp\\a.txt", {root}));
  EXPECT_FALSE(CheckSafePath("\\\\?\\" + root + "\\x", {root}));
  // Appending "Apps" or "2" to the root's text is refused even though neither folder exists.
  EXPECT_FALSE(CheckSafePath(root + "Apps\\x", {root}));
  EXPECT_FALSE(CheckSafePath(root + "2\\x", {root}));
  // Dropping the root's last character changes the text, e.g. "C:\Windows" becomes "C:\Window\x",
  // so that path is allowed.
  EXPECT_TRUE(CheckSafePath(root.substr(0, root.size() - 1) + "\\x", {root}));
}

// The version must read as three dot-separated numbers, and the major version must be at least 6.
TEST(WindowsVersionWin, ReadsTheRunningSystem) {
  auto version = GetWindowsVersion();
  ASSERT_TRUE(version) << version.error().Message();
  EXPECT_THAT(*version, ::testing::MatchesRegex("\\d+\\.\\d+\\.\\d+"));
  auto mm = GetWindowsMajorAndMinorVersion();
  ASSERT_TRUE(mm);
  EXPECT_GE(mm->Major, 6);
}

TEST(ProcessEnvironmentWin, ListsEveryVariable) {
  auto entries = [] {
    // The value "a=b" itself contains '=', and the listed entry must still keep it whole after the
    // name.
    morvath::common::process::ScopedEnvVar variable("Morvath_Env_List_Test", "a=b");
    return morvath::common::process::EnvironmentEntries();
  }();
  EXPECT_THAT(entries, ::testing::Contains("Morvath_Env_List_Test=a=b"));
}

}  // namespace
}  // namespace morvath::agent::task
