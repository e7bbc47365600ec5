/*
 * Exercises SystemLibrary against real system files: a load that binds a callable function and is
 * served from the table on a second load; failures that carry the library name and the system
 * error code; a planted library in the working folder that is not taken; and a system folder
 * setting that is not a full path. Each test restores any working folder or path setting it
 * changes before it asserts.
 */
#include "Common/win/system_library_win.h"

#include <windows.h>
#include <winver.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "Common/config/paths.h"
#include "Common/win/unique_any_win.h"

namespace morvath::common::win {
namespace {

// The path Load is expected to build, made by the same join from the same configured folder.
std::string SystemPath(std::string_view name) { return morvath::common::config::JoinPath({morvath::common::config::Paths().System32Dir, name}); }

TEST(SystemLibraryTest, BindsATypedFunctionFromTheSystemFolderOnce) {
  auto lib = SystemLibrary::Load("version.dll");
  ASSERT_TRUE(lib) << lib.error().Message();
  EXPECT_EQ(lib->Path(), SystemPath("version.dll"));
  // The handle matches the one the process has for that full path, so the file loaded is the one
  // in the system folder.
  EXPECT_EQ(lib->Module(), ::GetModuleHandleW(Wide(lib->Path()).c_str()));

  auto size = lib->Get<decltype(::GetFileVersionInfoSizeW)>("GetFileVersionInfoSizeW");
  ASSERT_TRUE(size) << size.error().Message();
  DWORD ignored = 0;
  const std::wstring kernel = Wide(SystemPath("kernel32.dll"));
  // Asking for the version-info size of kernel32.dll shows that the bound pointer runs.
  EXPECT_GT((*size)(kernel.c_str(), &ignored), 0u) << "the bound function is callable";

  // Later loads, in any case, come from the table.
  auto again = SystemLibrary::Load("VERSION.dll");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Module(), lib->Module());
  // The path string has the same address, so the second Load returned the table's entry rather
  // than a new one.
  EXPECT_EQ(&again->Path(), &lib->Path());

  decltype(::GetFileVersionInfoSizeW)* slot = nullptr;
  ASSERT_TRUE(again->Bind(slot, "GetFileVersionInfoSizeW"));
  EXPECT_EQ(slot, *size);
  auto one = BindSystemFunction<decltype(::GetFileVersionInfoSizeW)>("version.dll", "GetFileVersionInfoSizeW");
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, *size);
}

TEST(SystemLibraryTest, FailuresNameTheLibraryAndKeepTheSystemCode) {
  const std::string missing = SystemPath("morvath-no-such-library.dll");
  // Each case gives the expected start of the message and the code the error must carry: a missing
  // file gives ERROR_MOD_NOT_FOUND from the loader, a missing export gives ERROR_PROC_NOT_FOUND,
  // and a name refused before any load gives ERROR_INVALID_NAME.
  struct Case {
    std::string library, function;
    std::string prefix;
    uint32_t code;
  } cases[] = {
      {"morvath-no-such-library.dll", "F", "failed to load system library " + missing + ": ", ERROR_MOD_NOT_FOUND},
      {"version.dll", "MorvathNoSuchFunction",
       "failed to find function MorvathNoSuchFunction in " + SystemPath("version.dll") + ": ", ERROR_PROC_NOT_FOUND},
      // Only a bare name: nothing outside the system folder can be reached.
      {"..\\version.dll", "F", "failed to load system library \"..\\\\version.dll\": not a file name",
       ERROR_INVALID_NAME},
      {"C:version.dll", "F", "failed to load system library \"C:version.dll\": not a file name", ERROR_INVALID_NAME},
      {"sub/version.dll", "F", "failed to load system library \"sub/version.dll\": not a file name",
       ERROR_INVALID_NAME},
      {"", "F", "failed to load system library \"\": not a file name", ERROR_INVALID_NAME},
      {"..", "F", "failed to load system library \"..\": not a file name", ERROR_INVALID_NAME},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.library + " " + c.function);
    // void() is just some function type; no case gets far enough to call the result.
    auto fn = BindSystemFunction<void()>(c.library, c.function.c_str());
    ASSERT_FALSE(fn);
    // rfind at position 0 checks that the message starts with the prefix and leaves the system
    // text after it open.
    EXPECT_EQ(fn.error().Message().rfind(c.prefix, 0), 0u) << fn.error().Message();
    EXPECT_TRUE(fn.error().HasCode(c.code)) << fn.error().Message();
  }
}

// A library in the working folder (which the plain search order would find
// first) is never taken for a system library.
TEST(SystemLibraryTest, ALibraryOutsideTheSystemFolderIsNotLoaded) {
  // The process id in the folder name keeps concurrent runs of the test from sharing one folder.
  const auto dir = std::filesystem::temp_directory_path() /
                   ("morvath-planted-" + std::to_string(::GetCurrentProcessId()));
  std::filesystem::create_directories(dir);
  wchar_t self[MAX_PATH] = {};
  ASSERT_GT(::GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
  // The test executable is copied under a DLL name to serve as the planted file that the control
  // loads.
  std::filesystem::copy_file(self, dir / "morvathplanted.dll", std::filesystem::copy_options::overwrite_existing);
  const auto saved = std::filesystem::current_path();
  // The planted folder becomes the working folder, which the default search order looks in.
  std::filesystem::current_path(dir);

  {
    // The control: the default search order does find the planted file.
    UniqueModule planted(::LoadLibraryW(L"morvathplanted.dll"));
    EXPECT_TRUE(planted) << "error " << ::GetLastError();
  }
  auto lib = SystemLibrary::Load("morvathplanted.dll");
  // The working folder is restored and the folder removed before any assert, so a failing assert
  // leaves neither behind.
  std::filesystem::current_path(saved);
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);

  ASSERT_FALSE(lib);
  EXPECT_TRUE(lib.error().HasCode(ERROR_MOD_NOT_FOUND)) << lib.error().Message();
}

TEST(SystemLibraryTest, ASystemFolderThatIsNoFullPathIsRefused) {
  Result<SystemLibrary> lib = [] {
    // The override lasts only while the lambda runs, so the normal paths are back before the
    // result is checked.
    morvath::common::config::ScopedPaths relative([](morvath::common::config::PathValues& p) { p.System32Dir = "System32"; });  // "SystemRoot" unset
    return SystemLibrary::Load("version.dll");
  }();
  ASSERT_FALSE(lib);
  EXPECT_EQ(lib.error().Message(),
            "failed to load system library version.dll: the system folder \"System32\" is not a full path");
}

}  // namespace
}  // namespace morvath::common::win
