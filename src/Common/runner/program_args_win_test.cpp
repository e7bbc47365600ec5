#include "Common/runner/program_args_win.h"
#include "Common/win/unique_any_win.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morvath::common::runner {
namespace {

TEST(ArgumentsOf, SkipsTheProgramNameAndSplitsTheRest) {
  struct Case {
    std::wstring line;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {L"m.exe", {}},
      {L"m.exe   ", {}},
      {L"m.exe run", {"run"}},
      {L"\"C:\\Program Files\\m.exe\" status -v", {"status", "-v"}},
      // How the service starts the agent through the command interpreter.
      {L"C:\\\\\"Program Files\"\\Talvern\\Morvath\\Morvath.exe run", {"run"}},
      {L"m.exe \"two words\" a\\\\\\\"b \"\"", {"two words", "a\\\"b", ""}},
      {L"m.exe C:\\D\u00e9p\u00f4t\\\u65e5\u672c.txt", {"C:\\D\xc3\xa9p\xc3\xb4t\\\xe6\x97\xa5\xe6\x9c\xac.txt"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ArgumentsOf(c.line), c.want) << morvath::common::win::Narrow(c.line);
}

}  // namespace
}  // namespace morvath::common::runner
