/*
 * Tests the jumbo-frames task against the fake runner and logger, with no process started.
 * Initialization accepts an empty input and refuses one with content, since the inputs have no
 * fields. Execute must hand the whole script to PowerShell on standard input, and each kind of run
 * outcome maps to a fixed task error and Error log line. The script text is checked two ways: for
 * the line layout that PowerShell's typed-input mode needs to run it whole, and for the commands,
 * values and report texts it must contain.
 */
#include "Agent/task/jumboframes/jumboframes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "Common/config/paths.h"
#include "TestSupport/fake_util.h"

namespace morvath::agent::task::jumboframes {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using morvath::testing::FakeRunner;
using morvath::testing::FakeUtil;
using types::LogKind;

using morvath::testing::Answer;

// Runs one fresh task; Execute ignores the previous status and stage, so Pending and PostReady are
// arbitrary.
Result<TaskStatus> Execute(FakeUtil& f) {
  JumboFrames task;
  return task.Execute(f.util, TaskStatus::Pending, Stage::PostReady);
}

// The empty input decodes into the field-less inputs and gives exactly one task; "[x]\n" has
// content the empty field list cannot take, so decoding fails and no task list comes back.
TEST(JumboFramesTest, ConstructorAndTable) {
  FakeUtil f;
  auto tasks = InitializeJumboFrames("", f.util);
  ASSERT_TRUE(tasks) << tasks.error().Message();
  ASSERT_EQ(tasks->size(), 1u);
  EXPECT_FALSE(InitializeJumboFrames("[x]\n", f.util));
}

// With nothing enqueued the fake runner answers with a successful run. The recorded Args begin
// with the program path itself, although Execute passes only kPowerShellArgs.
TEST(JumboFramesTest, RunsTheScriptThroughPowerShellsStandardInput) {
  FakeUtil f;
  auto status = Execute(f);
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_EQ(*status, TaskStatus::Success);
  auto runs = f.runner->CallsOf("RunInCli");
  ASSERT_EQ(runs.size(), 1u);
  const auto& paths = morvath::common::config::Paths();
  EXPECT_EQ(runs[0].Path, paths.PowerShellExe);
  // "-File -" makes PowerShell read the script from standard input, so Stdin must equal the built
  // script exactly.
  EXPECT_THAT(runs[0].Args, ElementsAre(paths.PowerShellExe, "-NonInteractive", "-NoProfile", "-File", "-"));
  EXPECT_EQ(runs[0].Stdin, JumboFramesScript(paths.NetshExe));
  EXPECT_THAT(f.logger->Messages(LogKind::kInfo),
              ElementsAre("Enabling jumbo frames.", "Successfully enabled jumbo frames."));
}

// Each case sets one runner answer and states the task error and the Error log line it should
// produce; an empty text means success or no log line.
TEST(JumboFramesTest, ScriptOutcomes) {
  struct Case {
    std::string name;
    FakeRunner::Response answer;
    std::string want;       // the task's error; empty: success
    std::string wantError;  // the Error log line; empty: none
  };
  // StartError stands for a process that never started, so there is no exit status or output.
  FakeRunner::Response cannotStart;
  cannotStart.StartError = Error("The system cannot find the file specified.");
  // Run error with standard error gives two things: the Error log line with both outputs, and the
  // run error wrapped with %w. Run error alone gives only the wrapped error. Exit 0 with standard
  // error fails with the outputs in the message. The expected texts show outputs trimmed: "out\n"
  // becomes "out" and "\nwarning text \n" becomes "warning text".
  const Case cases[] = {
      {"exit 0", Answer("  ok \r\n", "", 0), "", ""},
      {"exit 1 with standard error", Answer("", "Failed to set jumbo frames for the 'Ethernet' adapter.\n...", 1),
       "Failed to run script to set jumbo frames: exit status 1",
       "The script to set jumbo frames failed.\nStdOut: \nStdErr: Failed to set jumbo frames for the 'Ethernet' "
       "adapter.\n..."},
      {"exit 1 without output", Answer("", "", 1), "Failed to run script to set jumbo frames: exit status 1", ""},
      {"exit 0 with standard error", Answer("out\n", "\nwarning text \n", 0),
       "The script to set jumbo frames failed.\nStdOut: out\nStdErr: warning text", ""},
      {"start failure", cannotStart,
       "Failed to run script to set jumbo frames: The system cannot find the file specified.", ""},
  };
  for (const auto& c : cases) {
    // A new FakeUtil per case, so log lines and queued answers never carry over between cases.
    FakeUtil f;
    f.runner->Enqueue(c.answer);
    auto status = Execute(f);
    if (c.want.empty()) {
      ASSERT_TRUE(status) << c.name << ": " << status.error().Message();
      EXPECT_EQ(*status, TaskStatus::Success) << c.name;
    } else {
      ASSERT_FALSE(status) << c.name;
      EXPECT_EQ(status.error().Message(), c.want) << c.name;
      // No failing outcome may log the success message.
      EXPECT_FALSE(f.logger->Contains(LogKind::kInfo, "Successfully enabled jumbo frames.")) << c.name;
    }
    // Cases with an empty wantError must log no Error line at all, not just a different one.
    auto errors = f.logger->Messages(LogKind::kError);
    if (c.wantError.empty()) {
      EXPECT_TRUE(errors.empty()) << c.name;
    } else {
      EXPECT_THAT(errors, ElementsAre(c.wantError)) << c.name;
    }
  }
}

// PowerShell reads "-File -" input as if typed: a line that leaves a block
// open continues the statement, and the first empty line ends it. A script
// with an empty line inside a block, or a block not ended by one, runs as
// something else than what was written.
TEST(JumboFramesTest, TheScriptIsFedSoThatPowerShellRunsItWhole) {
  // Only the line structure is checked here, so any netsh path works.
  const std::string script = JumboFramesScript(R"(C:\Windows\System32\netsh.exe)");
  std::istringstream in(script);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_FALSE(lines.empty());

  // Counts open braces and parentheses outside quotes, ignoring the rest of a line after an
  // unquoted '#'. For example, "if ($Name.Contains('\"')) {" nets +1 because the double quote sits
  // inside single quotes.
  int depth = 0;
  bool blockOpened = false;  // a block spanning lines ends on the current line
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    // A blank line ends PowerShell's pending statement, so one is allowed only at depth 0.
    if (line.find_first_not_of(" \t") == std::string::npos) {
      EXPECT_EQ(depth, 0) << "empty line " << i + 1 << " inside a block";
      continue;
    }
    bool inSingle = false, inDouble = false;
    const int before = depth;
    for (char ch : line) {
      if (ch == '\'' && !inDouble) inSingle = !inSingle;
      else if (ch == '"' && !inSingle) inDouble = !inDouble;
      else if (ch == '#' && !inSingle && !inDouble) break;
      else if (!inSingle && !inDouble && (ch == '{' || ch == '(')) ++depth;
      else if (!inSingle && !inDouble && (ch == '}' || ch == ')')) --depth;
    }
    ASSERT_GE(depth, 0) << "line " << i + 1;
    // Traced on the script: "function Set-AdapterProperty(...) {" goes from 0 to 1 and marks a
    // block, "} catch {" stays at 2, and the function's final "}" brings 1 to 0.
    if (before == 0 && depth > 0) blockOpened = true;
    // When a block that began at depth 0 closes, the next line must be empty, or the typed-input
    // mode would keep reading the following statement into it.
    if (before > 0 && depth == 0 && blockOpened) {
      blockOpened = false;
      // Only "catch" may continue a try block on the next line.
      const bool continued = i + 1 < lines.size() && lines[i + 1].starts_with("} catch");
      if (!continued && line.find("} catch") == std::string::npos) {
        ASSERT_LT(i + 1, lines.size()) << "the script ends inside a block";
        EXPECT_EQ(lines[i + 1], "") << "the block ending on line " << i + 1 << " is not followed by an empty line";
      }
    }
  }
  // Every brace and parenthesis must be closed by the end.
  EXPECT_EQ(depth, 0);
  // Ending with an explicit Environment.Exit(0) sets the exit code in this mode, where the
  // overview of the script says "exit" may not.
  EXPECT_EQ(lines.back(), "[Environment]::Exit(0)") << "the exit code is set explicitly";
  EXPECT_THAT(script, HasSubstr("[Environment]::Exit(1)"));
  // The final newline ends the last statement, as a typed Enter would.
  EXPECT_THAT(script, ::testing::EndsWith("\n"));
}

TEST(JumboFramesTest, TheScriptsWaysAndTexts) {
  const std::string script = JumboFramesScript(R"(C:\Windows\System32\netsh.exe)");
  // Each fragment pins a command, a value tried in order or an error text that the task's error
  // message relies on.
  for (const char* part : {
           "$netsh = 'C:\\Windows\\System32\\netsh.exe'",
           "$ErrorActionPreference = 'Stop'",
           "$WarningPreference = 'Stop'",
           "Set-NetAdapterAdvancedProperty -Name $Name -RegistryKeyword $Keyword -RegistryValue $Value | Out-Null",
           "Get-NetAdapter -Physical",
           "Set-AdapterProperty $name '*JumboPacket' '9015'",
           "Set-AdapterProperty $name '*JumboPacket' '9014'",
           "Set-AdapterProperty $name 'MTU' '9001'",
           "'interface ipv4 set subinterface ' + $quoted + ' mtu=9001 store=persistent'",
           "$info.CreateNoWindow = $true",
           "\"Failed to set jumbo frames for the '$name' adapter.\"",
           "\"*JumboPacket (9015) error: $e1\"",
           "\"*JumboPacket (9014) error: $e2\"",
           "\"MTU error: $e3\"",
           "\"netsh.exe stdout: $($outputs[0])\"",
           "\"netsh.exe stderr: $($outputs[1])\"",
           "\"netsh.exe exception: $_\"",
           "if ($Name.Contains('\"')) {",
       }) {
    EXPECT_THAT(script, HasSubstr(part));
  }
  // The netsh path is a literal: quote marks in it are doubled.
  EXPECT_THAT(JumboFramesScript("C:\\it's\\netsh.exe"), ::testing::StartsWith("$netsh = 'C:\\it''s\\netsh.exe'\n"));
  // A multi-byte quote character is expected doubled as well, just like the ASCII apostrophe.
  EXPECT_THAT(JumboFramesScript("C:\\a\xE2\x80\x99" "b\\netsh.exe"),
              ::testing::StartsWith("$netsh = 'C:\\a\xE2\x80\x99\xE2\x80\x99" "b\\netsh.exe'\n"));
}

}  // namespace
}  // namespace morvath::agent::task::jumboframes
