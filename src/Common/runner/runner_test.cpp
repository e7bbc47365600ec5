#include <gtest/gtest.h>

#include <set>

#include "Common/runner/command_line.h"
#include "Common/runner/ps_markers.h"
#include "Common/runner/real_runner.h"
#include "Types/runner.h"

namespace morvath::common::runner {
namespace {

// How a Windows program splits the arguments after its name (the rule of the
// C runtime and CommandLineToArgvW).
std::vector<std::string> SplitArgs(std::string_view line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    std::string arg;
    bool quoted = false;
    while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
      size_t slashes = 0;
      while (i < line.size() && line[i] == '\\') ++slashes, ++i;
      if (i < line.size() && line[i] == '"') {
        arg.append(slashes / 2, '\\');
        if (slashes % 2) {
          arg += '"';
        } else if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          arg += '"';
          ++i;
        } else {
          quoted = !quoted;
        }
        ++i;
      } else {
        arg.append(slashes, '\\');
        if (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) arg += line[i++];
      }
    }
    out.push_back(std::move(arg));
  }
  return out;
}

TEST(QuoteArg, Table) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain", "plain"},
      {"C:\\Windows\\System32", "C:\\Windows\\System32"},  // backslashes alone change nothing
      {"two words", R"("two words")"},
      {"tab\there", "\"tab\there\""},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(a"b)", R"(a\"b)"},
      {R"(a\"b)", R"(a\\\"b)"},            // a backslash before a quote is doubled
      {R"(a\\"b)", R"(a\\\\\"b)"},
      {R"(C:\dir with blank\)", R"("C:\dir with blank\\")"},    // trailing run doubled before the closing quote
      {R"(C:\dir with blank\\)", R"("C:\dir with blank\\\\")"},
      {R"(C:\nodir\)", R"(C:\nodir\)"},    // not enclosed: the trailing backslash stays single
      {R"(\)", R"(\)"},
      {R"(")", R"(\")"},
      {R"(" ")", R"("\" \"")"},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteArg(c.in), c.want) << c.in;
}

TEST(QuoteArg, EveryArgumentSurvivesTheSplit) {
  const std::vector<std::string> args = {
      "prog",   "",        " ",        "\t",        "\"",     "\\",          "\\\\",     "a b\\",
      "a\\\"b", "\\\"",    "x\\\\ y",  "\"\"",      "a  b",   "end\\\\\\",   "é ü",      "-Command",
      ". '",    "C:\\Program Files\\x\\", "exit $LASTEXITCODE", "a\\\\\"\\\\ b\\"};
  const std::string line = *ComposeCommandLine(args);
  EXPECT_EQ(SplitArgs(line), args) << line;
  for (const auto& a : args) EXPECT_EQ(SplitArgs(QuoteArg(a)), std::vector<std::string>{a}) << a;
}

// By the argument rule every argument is quoted for the program's splitter;
// by the interpreter rule the words after /C are quoted for the interpreter,
// which takes off the outer pair and then reads each word as one quoted
// piece, so none of ( ) & ^ ; , = ! in a path splits it. A NUL anywhere is
// refused: the system would read the line only up to it.
TEST(ComposeCommandLine, Table) {
  using Rule = types::CommandLineRule;
  const std::string cmd = R"(C:\Windows\system32\cmd.exe)";
  struct Case {
    std::vector<std::string> args;
    Rule rule;
    std::string want;  // the line, or "error: " and the error's text
  };
  const Case cases[] = {
      {{R"(C:\Windows\System32\route.exe)", "ADD", "198.51.100.0", "MASK", "255.255.255.0"}, Rule::kArguments,
       R"(C:\Windows\System32\route.exe ADD 198.51.100.0 MASK 255.255.255.0)"},
      {{R"(C:\Program Files\p.exe)", "", "x"}, Rule::kArguments, R"("C:\Program Files\p.exe" "" x)"},
      // The argument rule leaves a command text for the interpreter as it is.
      {{cmd, "/C", "echo a& echo b"}, Rule::kArguments, cmd + R"( /C "echo a& echo b")"},
      {{cmd, "/V:OFF", "/S", "/C", R"(C:\T\a&b\UserScript.bat)"}, Rule::kInterpreter,
       cmd + R"( /V:OFF /S /C ""C:\T\a&b\UserScript.bat"")"},
      {{cmd, "/c", R"(C:\A B\x (1)^;,=!\s.bat)", "arg two"}, Rule::kInterpreter,
       cmd + R"( /c ""C:\A B\x (1)^;,=!\s.bat" "arg two"")"},
      // Nothing after /C, or no /C at all: switches only.
      {{cmd, "/S", "/C"}, Rule::kInterpreter, cmd + " /S /C"},
      {{cmd, "/?"}, Rule::kInterpreter, cmd + " /?"},
      {{cmd, "/C", R"(C:\50%\x.bat)"}, Rule::kInterpreter,
       R"(error: "C:\\50%\\x.bat" cannot be passed to the command interpreter unchanged)"},
      {{cmd, "/C", R"(C:\a"b.bat)"}, Rule::kInterpreter,
       R"(error: "C:\\a\"b.bat" cannot be passed to the command interpreter unchanged)"},
      {{"p.exe", std::string("a\0b", 3), "c"}, Rule::kArguments, "error: exec: argument contains NUL"},
      {{cmd, std::string("/C\0", 3), "c"}, Rule::kInterpreter, "error: exec: argument contains NUL"},
      {{cmd, "/C", std::string("C:\\x\0.bat", 9)}, Rule::kInterpreter, "error: exec: argument contains NUL"},
  };
  for (const auto& c : cases) {
    auto line = ComposeCommandLine(c.args, c.rule);
    EXPECT_EQ(line ? *line : "error: " + line.error().Message(), c.want) << c.want;
  }
}

TEST(QuotePathForCmd, QuotesOwnPathsAndRefusesWhatTheInterpreterWouldChange) {
  EXPECT_EQ(*QuotePathForCmd(R"(C:\Users\A B\Temp\Morvath1\UserScript.bat)"),
            R"("C:\Users\A B\Temp\Morvath1\UserScript.bat")");
  EXPECT_EQ(*QuotePathForCmd(R"(C:\a&b^c\x.bat)"), R"("C:\a&b^c\x.bat")");
  for (std::string_view bad : {R"(C:\a"b\x.bat)", R"(C:\50%\x.bat)", "C:\\a\nb"}) {
    auto q = QuotePathForCmd(bad);
    ASSERT_FALSE(q) << bad;
    EXPECT_NE(q.error().Message().find("cannot be passed to the command interpreter unchanged"), std::string::npos)
        << bad;
  }
}

TEST(ProgramNameLength, EndsAtTheFirstBlankOutsideQuotes) {
  struct Case {
    std::wstring line;
    size_t want;
  };
  const Case cases[] = {
      {L"", 0},
      {L"m.exe", 5},
      {L"m.exe run", 5},
      {L"m.exe\trun", 5},
      {L"\"C:\\Program Files\\m.exe\" run", 24},
      // The service's line: quotes around a folder in the middle of the name.
      {L"C:\\\\\"Program Files\"\\Talvern\\Morvath\\Morvath.exe run", 47},
      // A backslash before a quote escapes nothing in the name.
      {L"\"C:\\dir\\\" x", 9},
      // An unclosed quote takes the rest of the line.
      {L"\"C:\\a b", 7},
      {L" m.exe", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(ProgramNameLength(c.line), c.want) << c.line.size();
}

// The arguments after the program name by the system splitter's rule
// (program_args_win_test.cpp holds such lines against the splitter itself).
TEST(SplitArguments, FollowsTheSystemSplittersRule) {
  const std::pair<std::wstring, std::vector<std::wstring>> cases[] = {
      {L"", {}},
      {L"   \t ", {}},
      {L" run", {L"run"}},
      {L"  a\tb   c  ", {L"a", L"b", L"c"}},
      {L" \"two words\" x", {L"two words", L"x"}},
      {L" \"\"", {L""}},
      {L" \"\" \"\"", {L"", L""}},
      // Backslashes escape only before a quote: 2n give n and a quoted part,
      // 2n+1 give n and a literal quote.
      {L" C:\\dir\\ x", {L"C:\\dir\\", L"x"}},
      {L" a\\\\\\\"b", {L"a\\\"b"}},
      {L" a\\\\\"b c\"", {L"a\\b c"}},
      {L" \"C:\\dir\\\\\" x", {L"C:\\dir\\", L"x"}},
      {L" \\\\\\\\", {L"\\\\\\\\"}},
      // Quotes in a row: a doubled quote inside a quoted part is a literal quote.
      {L" \"a\"\"b\"", {L"a\"b"}},
      {L" \"\"\"", {L"\""}},
      {L" \"\"\"\"", {L"\""}},
      {L" \"\"\"\"\"\" x", {L"\"\"", L"x"}},
      {L" a\"\"b", {L"ab"}},
      {L" a\"b\"c d", {L"abc", L"d"}},
      // An unclosed quote takes the rest of the line.
      {L" \"a b\tc", {L"a b\tc"}},
      {L" \u00e9t\u00e9 \u65e5", {L"\u00e9t\u00e9", L"\u65e5"}},
  };
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(SplitArguments(cases[i].first), cases[i].second) << "case " << i;
}

TEST(MergeEnv, LaterEntryReplacesSameNameWithoutRegardToCase) {
  auto env = MergeEnv({"Path=C:\\a", "=C:=C:\\dir", "Morvath_Execution_Mode=detached", "TEMP=C:\\t"},
                      {"MORVATH_EXECUTION_MODE=attached", "NEW=1"});
  ASSERT_TRUE(env) << env.error().Message();
  EXPECT_EQ(*env, (std::vector<std::string>{"Path=C:\\a", "=C:=C:\\dir", "TEMP=C:\\t",
                                            "MORVATH_EXECUTION_MODE=attached", "NEW=1"}));
  auto bad = MergeEnv({}, {std::string("A=b\0c", 5)});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "exec: environment variable contains NUL");
}

TEST(LookPath, SearchesOnlyAbsoluteFoldersWithTheProgramExtensions) {
  std::vector<std::string> probed;
  const std::set<std::string> files = {"C:\\tools\\prog.exe", "C:\\bin\\other.cmd", "C:\\bin\\named.ps1"};
  auto isFile = [&](const std::string& p) {
    probed.push_back(p);
    return files.contains(p);
  };
  const std::string path = "relative;.;C:\\empty\\;\"C:\\tools\";C:\\bin";
  auto found = LookPath("prog", path, ".COM;.EXE", isFile);
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(*found, "C:\\tools\\prog.exe");
  for (const auto& p : probed) EXPECT_TRUE(p.starts_with("C:\\")) << "probed " << p;

  EXPECT_EQ(LookPath("other", path, "", isFile).value_or(""), "C:\\bin\\other.cmd");  // default extensions
  EXPECT_EQ(LookPath("named.ps1", path, ".EXE", isFile).value_or(""), "C:\\bin\\named.ps1");
  EXPECT_EQ(LookPath("C:\\x\\y.exe", path, ".EXE", isFile).value_or(""), "C:\\x\\y.exe");
  EXPECT_EQ(LookPath(".\\y.exe", path, ".EXE", isFile).value_or(""), ".\\y.exe");

  auto missing = LookPath("nothere", path, ".EXE", isFile);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "exec: \"nothere\": executable file not found in %PATH%");
  EXPECT_TRUE(missing.error().IsNotExist());
}

TEST(PsMarkers, CommandLineAndMarkers) {
  EXPECT_EQ(FormatPsCommand("Get-Thing -Name 'x'", "$gorillaA$", "$gorillaB$"),
            "Get-Thing -Name 'x'; echo '$gorillaA$'; [Console]::Error.WriteLine('$gorillaB$')\r\n");
  const std::string a = MakeEndMarker(), b = MakeEndMarker();
  for (const auto& m : {a, b}) {
    ASSERT_EQ(m.size(), 8u + 24u + 1u) << m;
    EXPECT_TRUE(m.starts_with("$gorilla") && m.ends_with("$")) << m;
  }
  EXPECT_NE(a, b);
}

TEST(PsMarkers, ReaderKeepsEverythingBeforeTheMarkerLine) {
  struct Case {
    std::vector<std::string> chunks;
    bool done;
    std::string output;
  };
  const Case cases[] = {
      {{"$gorillaX$\r\n"}, true, ""},
      {{"  a\r\n", "b \r\n$gor", "illaX", "$\r", "\n"}, true, "  a\r\nb \r\n"},
      {{"$gorillaX$"}, false, ""},                 // the line is not complete yet
      {{"text $gorillaX$ more\r\n"}, false, ""},   // the marker must end the stream
      {{"$gorillaX$\n"}, false, ""},               // a bare line feed is not the end
  };
  for (const auto& c : cases) {
    MarkerReader r("$gorillaX$");
    bool done = false;
    for (const auto& ch : c.chunks) done = r.Add(ch);
    EXPECT_EQ(done, c.done) << c.chunks.front();
    if (c.done) {
      EXPECT_EQ(r.Output(), c.output);
    }
  }
}

TEST(PsMarkers, ReaderErrors) {
  EXPECT_FALSE(JoinReaderErrors(std::nullopt, std::nullopt));
  EXPECT_EQ(JoinReaderErrors(Error("EOF"), std::nullopt)->Message(), "error getting stdout: EOF");
  EXPECT_EQ(JoinReaderErrors(std::nullopt, Error("EOF"))->Message(), "error getting stderr: EOF");
  auto both = JoinReaderErrors(Error("broken"), Error("EOF"));
  EXPECT_EQ(both->Message(), "error getting stdout: broken; error getting stderr: EOF");
}

TEST(CreateRandomString, HexOfTheRequestedLength) {
  std::set<std::string> seen;
  for (size_t n : {0u, 1u, 12u, 64u}) {
    const std::string s = types::CreateRandomString(n);
    EXPECT_EQ(s.size(), 2 * n);
    EXPECT_EQ(s.find_first_not_of("0123456789abcdef"), std::string::npos) << s;
    seen.insert(s);
  }
  EXPECT_EQ(seen.size(), 4u);
}

TEST(ExitErrors, CodesAndStates) {
  types::ProcessState state;
  state.Pid = 12;
  state.ExitCode = 3010;
  const Error exitErr = types::NewExitError(state, "bad things\r\n");
  EXPECT_EQ(exitErr.Message(), "exit status 3010");
  EXPECT_EQ(exitErr.Kind(), types::kExitErrorKind);
  EXPECT_EQ(types::ExitErrorStderr(exitErr), "bad things\r\n");
  EXPECT_EQ(types::ErrorExitCode(exitErr), 3010);

  const Error wrapper = types::NewExitErrorWrapper(exitErr, "failed to wait for command: exit status 3010");
  EXPECT_EQ(wrapper.Message(), "failed to wait for command: exit status 3010");
  EXPECT_EQ(wrapper.Kind(), types::kExitErrorWrapperKind);
  EXPECT_EQ(types::ErrorExitCode(wrapper), 3010);
  ASSERT_TRUE(types::ErrorProcessState(wrapper));
  EXPECT_EQ(types::ErrorProcessState(wrapper)->ExitCode, 3010);

  // A wrapper for a run that exited with 0 but could not close a file.
  const Error noExit = types::NewExitErrorWrapper(std::nullopt, "failed to close output file: invalid argument");
  EXPECT_EQ(types::ErrorExitCode(noExit), -1);
  EXPECT_FALSE(types::ErrorProcessState(noExit));

  const Error plain("boom");
  EXPECT_EQ(types::ErrorExitCode(plain), -1);
  ASSERT_FALSE(types::ErrorProcessState(plain));
  EXPECT_EQ(types::ErrorProcessState(plain).error().Message(),
            "expected error of type '*exec.ExitError' or '*cmd.ExitErrorWrapper' but got '*errors.errorString'");
  // Only the error itself counts, not one that wraps it.
  EXPECT_EQ(types::ErrorExitCode(Error::Wrap("outer: exit status 3010", exitErr)), -1);

  EXPECT_EQ(types::ProcessExitCode(std::nullopt), 1);
  EXPECT_EQ(types::ProcessExitCode(state), 3010);
  EXPECT_FALSE(types::IsProcessSuccessful(std::nullopt));
  EXPECT_FALSE(types::IsProcessSuccessful(state));
  EXPECT_TRUE(types::IsProcessSuccessful(types::ProcessState{}));
}

TEST(TrimSpace, RemovesSurroundingWhiteSpaceOnly) {
  EXPECT_EQ(TrimSpace("  word\r\n"), "word");
  EXPECT_EQ(TrimSpace("\t a b \n"), "a b");
  EXPECT_EQ(TrimSpace(" \r\n"), "");
}

}  // namespace
}  // namespace morvath::common::runner
