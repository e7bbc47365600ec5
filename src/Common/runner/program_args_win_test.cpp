#include "Common/runner/program_args_win.h"
#include "Common/runner/command_line.h"
#include "Common/win/unique_any_win.h"

#include <windows.h>
#include <shellapi.h>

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

TEST(ArgumentsOf, SplitsAsTheSystemSplitterDoes) {
  // The agent splits its line itself instead of loading the shell's library
  // at start: on every line the system's splitter must give the same words
  // (it takes its first word as a program name, so a stand-in goes first).
  const std::wstring lines[] = {
      L"",          L" run",          L"  a\tb   c  ",     L" \"two words\" x", L" \"\"",
      L" \"\" \"\"",  L" C:\\dir\\ x",  L" a\\\\\\\"b",     L" a\\\\\"b c\"",    L" \"C:\\dir\\\\\" x",
      L" \\\\\\\\", L" \"a\"\"b\"",     L" \"\"\"",          L" \"\"\"\"",         L" \"\"\"\"\"\" x",
      L" a\"\"b",     L" a\"b\"c d",     L" \"a b\tc",       L" \"a\\\"\" b\"",    L" \\\"\\\\\"\\ \"x\"\"\"y\"",
      L" \u00e9t\u00e9 \u65e5",
  };
  for (const std::wstring& rest : lines) {
    const std::wstring line = L"x" + rest;
    int argc = 0;
    const morvath::common::win::UniqueLocal owner(::CommandLineToArgvW(line.c_str(), &argc));
    const auto* argv = static_cast<wchar_t* const*>(owner.get());
    ASSERT_NE(argv, nullptr);
    std::vector<std::wstring> system;
    for (int i = 1; i < argc; ++i) system.emplace_back(argv[i]);
    EXPECT_EQ(SplitArguments(rest), system) << morvath::common::win::Narrow(line);
  }
}

}  // namespace
}  // namespace morvath::common::runner
