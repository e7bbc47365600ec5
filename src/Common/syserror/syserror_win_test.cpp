#include "Common/syserror/syserror_win.h"

#include <windows.h>

#include <map>

#include <gtest/gtest.h>

#include "Common/fs/path_error.h"

namespace morvath::common::syserror {
namespace {

bool UnderWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Wine's message table words every one of these differently from Windows
// ("File not found." for 2). What it says is kept here, so that under Wine
// the check still proves each standard text sits at the code the system
// gives that meaning; on an English Windows the texts must be the same.
const std::map<uint32_t, std::string_view> kWineTexts = {
    {kErrorInvalidFunction, "Invalid function."},
    {kErrorFileNotFound, "File not found."},
    {kErrorPathNotFound, "Path not found."},
    {kErrorAccessDenied, "Access denied."},
    {kErrorInvalidHandle, "Invalid handle."},
    {kErrorSharingViolation, "Sharing violation."},
    {kErrorNotSupported, "Request not supported."},
    {kErrorFileExists, "File exists."},
    {kErrorInvalidParameter, "Invalid parameter."},
    {kErrorInvalidName, "Invalid name."},
    {kErrorNegativeSeek, "Negative seek."},
    {kErrorDirNotEmpty, "Directory is not empty."},
    {kErrorAlreadyExists, "File already exists."},
    {kErrorDirectory, "Directory name invalid."},
    {kErrorServiceAlreadyRunning, "Service already running."},
    {kErrorServiceDisabled, "Service is disabled."},
    {kErrorServiceDoesNotExist, "Service does not exist."},
    {kErrorServiceNotActive, "Service not active."},
};

TEST(StandardTextsOnTheSystem, AreWhatTheSystemSaysForEachCode) {
  const bool wine = UnderWine();
  if (!wine && PRIMARYLANGID(::GetUserDefaultUILanguage()) != LANG_ENGLISH)
    GTEST_SKIP() << "the standard texts are the English ones";
  ASSERT_EQ(kWineTexts.size(), StandardTexts().size()) << "every standard text is checked";
  for (const auto& e : StandardTexts()) {
    SCOPED_TRACE(e.Code);
    const std::string system = SystemText(e.Code);
    if (wine) {
      ASSERT_TRUE(kWineTexts.contains(e.Code));
      EXPECT_EQ(system, kWineTexts.at(e.Code));
    } else {
      EXPECT_EQ(system, e.Text);
    }
  }
}

TEST(SystemText, HasNoLineEndAndFallsBackForUnknownCodes) {
  const std::string text = SystemText(ERROR_ACCESS_DENIED);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
  EXPECT_EQ(text.back(), '.') << "the full stop is the system's and stays";
  EXPECT_EQ(SystemText(0x2000FFFF), FallbackText(0x2000FFFF));

  // The message as the system gives it keeps its line end, and is empty
  // where the system has none.
  EXPECT_EQ(SystemMessage(ERROR_ACCESS_DENIED), text + "\r\n");
  EXPECT_EQ(SystemMessage(0x2000FFFF), "");
}

TEST(LastError, ReadsTheThreadsErrorOnce) {
  ::SetLastError(ERROR_PATH_NOT_FOUND);
  const Error e = LastError();
  EXPECT_EQ(e.Code(), static_cast<uint32_t>(ERROR_PATH_NOT_FOUND));
  EXPECT_EQ(e.Message(), SystemText(ERROR_PATH_NOT_FOUND));
  EXPECT_TRUE(e.IsNotExist());

  // A real failure, as every caller meets it.
  ASSERT_EQ(::GetFileAttributesW(L"C:\\morvath-no-such-folder\\x"), INVALID_FILE_ATTRIBUTES);
  const Error call = LastSyscallError("GetFileAttributesW");
  EXPECT_EQ(call.Message(), "GetFileAttributesW: " + SystemText(ERROR_PATH_NOT_FOUND));
  EXPECT_TRUE(morvath::common::fs::IsNotExistError(call));

  ::SetLastError(ERROR_ACCESS_DENIED);
  const Error denied = FromCode(ERROR_ACCESS_DENIED);
  EXPECT_FALSE(denied.IsNotExist());
  EXPECT_EQ(denied.Kind(), "syscall.Errno");
}

}  // namespace
}  // namespace morvath::common::syserror
