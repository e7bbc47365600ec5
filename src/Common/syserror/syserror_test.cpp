/*
 * Checks the built-in text table and the errors built from codes: the table's order and form, the
 * fallback texts, and that code, kind and the not-exist mark survive wrapping in SyscallError.
 */
#include "Common/syserror/syserror.h"

#include <gtest/gtest.h>

#include "Common/fs/path_error.h"

namespace morvath::common::syserror {
namespace {

TEST(StandardTexts, AreSortedUniqueAndEndAsTheSystemsDo) {
  // Starting at 0 and requiring each code to be strictly above the last proves the order and
  // uniqueness that the binary search in StandardText relies on.
  uint32_t previous = 0;
  for (const auto& e : StandardTexts()) {
    EXPECT_GT(e.Code, previous) << "sorted by code, each once";
    previous = e.Code;
    ASSERT_FALSE(e.Text.empty()) << e.Code;
    EXPECT_EQ(e.Text.back(), '.') << e.Code << ": the message table's full stop stays";
    EXPECT_EQ(e.Text.find_first_of("\r\n"), std::string_view::npos) << e.Code;
    EXPECT_EQ(StandardText(e.Code), e.Text);
  }
  EXPECT_EQ(StandardText(kErrorFileNotFound), "The system cannot find the file specified.");
  EXPECT_EQ(StandardText(kErrorAccessDenied), "Access is denied.");
}

TEST(StandardTexts, CodesWithoutOneGetAFallback) {
  EXPECT_EQ(StandardText(112), "Windows error 112.");
  EXPECT_EQ(FallbackText(0x80041002), "Windows error 0x80041002.");
  // 0xFFFF is the largest code still written in decimal; one more switches to hex.
  EXPECT_EQ(FallbackText(0xFFFF), "Windows error 65535.");
}

TEST(SystemErrors, CarryTheCodeAndWhetherTheObjectIsMissing) {
  struct Case {
    uint32_t code;
    bool notExist;
  } cases[] = {{kErrorFileNotFound, true}, {kErrorPathNotFound, true}, {kErrorAccessDenied, false},
               {kErrorInvalidName, false}, {1060, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    const Error e = StandardError(c.code);
    EXPECT_EQ(e.Message(), StandardText(c.code));
    EXPECT_EQ(e.Code(), c.code);
    EXPECT_EQ(e.IsNotExist(), c.notExist);
    EXPECT_EQ(e.Kind(), "syscall.Errno");
    EXPECT_EQ(morvath::common::fs::IsNotExistError(e), c.notExist);

    const Error call = SyscallError("CreatePipe", e);
    EXPECT_EQ(call.Message(), "CreatePipe: " + StandardText(c.code));
    EXPECT_TRUE(call.HasCode(c.code));
    // IsNotExistError must find the mark through the SyscallError wrapper, whose own setup never
    // calls SetNotExist.
    EXPECT_EQ(morvath::common::fs::IsNotExistError(call), c.notExist) << "one level deep, as a path error";
  }
  EXPECT_EQ(SystemError(5, "denied by policy").Message(), "denied by policy");
}

}  // namespace
}  // namespace morvath::common::syserror
