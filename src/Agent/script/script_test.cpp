/*
 * Unit tests for the script module that start no real process. They pin the exact PowerShell and
 * interpreter texts, the argument lists each strategy hands to its run function, the status
 * mapping of computeTaskResult, and the order of checks inside Run. A scoped path set fixes the
 * interpreter, PowerShell and temporary folder, so every expected string can be written out in
 * full. Run is driven through a stub strategy that writes chosen error output and returns a chosen
 * result over the fixture's file system and logger, which the tests then inspect.
 */
#include "Agent/script/script.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Common/config/paths.h"
#include "TestSupport/script_timeline.h"

namespace morvath::agent::script {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Raw strings keep the backslashes literal; every expected command line below starts with one of
// these two program paths.
constexpr const char* kCmd = R"(C:\Windows\system32\cmd.exe)";
constexpr const char* kPs = R"(C:\Windows\system32\WindowsPowerShell\v1.0\powershell.exe)";

class ScriptTest : public ::testing::Test {
 protected:
  // Overrides the configured paths for each test's lifetime; the temporary folder set here is the
  // prefix of the script folder that WritesTheScriptAndHandsItToTheStrategy expects.
  morvath::common::config::ScopedPaths paths_{[](morvath::common::config::PathValues& p) {
    p.CmdExe = kCmd;
    p.PowerShellExe = kPs;
    p.LocalTempDir = R"(C:\Windows\system32\config\systemprofile\AppData\Local\Temp)";
  }};
};

// ---------------------------------------------------------------- command texts

TEST_F(ScriptTest, PowerShellCommandForTheInterpreter) {
  const std::string script = R"(C:\Temp dir\Morvath1\UserScript.ps1)";
  const std::string ps = std::string("\"") + kPs + "\"";
  // Each case pairs PowerShell's own arguments with the whole expected line: the quoted program,
  // then every word wrapped in ^", with the inner command last. The first case shows the default
  // pair added for an empty list; the second shows that a given list replaces it.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, ps + R"( ^"-ExecutionPolicy^" ^"Unrestricted^" ^"$env:Morvath_Execution_Mode = 'attached'; . 'C:\Temp dir\Morvath1\UserScript.ps1'; exit $LASTEXITCODE^")"},
      {{"-NoProfile"}, ps + R"( ^"-NoProfile^" ^"$env:Morvath_Execution_Mode = 'attached'; . 'C:\Temp dir\Morvath1\UserScript.ps1'; exit $LASTEXITCODE^")"},
      // Each argument stays one argument; nothing in it reaches the interpreter.
      {{"-ExecutionPolicy Bypass", "", "a&b", "50%"},
       ps + R"( ^"-ExecutionPolicy Bypass^" ^"^" ^"a^&b^" ^"50^"%^"^" ^"$env:Morvath_Execution_Mode = 'attached'; . 'C:\Temp dir\Morvath1\UserScript.ps1'; exit $LASTEXITCODE^")"},
  };
  // All three lines are built as awaited runs, so each inner command sets 'attached'.
  for (const auto& [args, want] : cases) EXPECT_EQ(*buildPsCommand(script, false, args), want);

  // A single quote in the path is doubled inside the single-quoted literal, and detach switches
  // the mode to 'detached'.
  EXPECT_EQ(PsInnerCommand(R"(C:\O'Brien\UserScript.ps1)", true),
            R"($env:Morvath_Execution_Mode = 'detached'; . 'C:\O''Brien\UserScript.ps1'; exit $LASTEXITCODE)");
  // A line break cannot be escaped for the interpreter, so the whole build fails instead of
  // returning a line.
  EXPECT_FALSE(buildPsCommand(script, false, {"two\nlines"}));
}

TEST_F(ScriptTest, AdministratorCommandLines) {
  // The blank in the folder name forces quoting of every path in the lines below.
  const std::string dir = R"(C:\Users\A B\Temp\Morvath1)";
  const std::string out = dir + R"(\output.tmp)", err = dir + R"(\err.tmp)";
  // Batch arguments are ignored entirely: "a&b" never appears in the line.
  EXPECT_EQ(*constructBatchAdminCmd(false, dir + R"(\UserScript.bat)", {"ignored", "a&b"}, out, err),
            R"("C:\Windows\system32\cmd.exe" /V:OFF /S /C "(set Morvath_Execution_Mode=attached)&& "C:\Users\A B\Temp\Morvath1\UserScript.bat" 1> "C:\Users\A B\Temp\Morvath1\output.tmp" 2> "C:\Users\A B\Temp\Morvath1\err.tmp"")");
  EXPECT_EQ(*constructBatchAdminCmd(true, dir + R"(\UserScript.bat)", {}, out, err),
            R"("C:\Windows\system32\cmd.exe" /V:OFF /S /C "(set Morvath_Execution_Mode=detached)&& "C:\Users\A B\Temp\Morvath1\UserScript.bat" 1> "C:\Users\A B\Temp\Morvath1\output.tmp" 2> "C:\Users\A B\Temp\Morvath1\err.tmp"")");
  // The PowerShell line is the buildPsCommand line nested inside the interpreter's /C quotes,
  // which is why it opens and closes with two double quotes in a row.
  EXPECT_EQ(*constructPsAdminCmd(false, dir + R"(\UserScript.ps1)", {"-NoProfile"}, out, err),
            R"("C:\Windows\system32\cmd.exe" /V:OFF /S /C ""C:\Windows\system32\WindowsPowerShell\v1.0\powershell.exe" ^"-NoProfile^" ^"$env:Morvath_Execution_Mode = 'attached'; . 'C:\Users\A B\Temp\Morvath1\UserScript.ps1'; exit $LASTEXITCODE^" 1> "C:\Users\A B\Temp\Morvath1\output.tmp" 2> "C:\Users\A B\Temp\Morvath1\err.tmp"")");
  // A path that cannot be written into the line unchanged is refused, never
  // written half-escaped.
  EXPECT_FALSE(constructBatchAdminCmd(false, R"(C:\a"b\UserScript.bat)", {}, out, err));
  // An output path with an interpreter variable reference fails the same way, here through GetCmd
  // rather than through the script path.
  EXPECT_FALSE(constructPsAdminCmd(false, dir + R"(\UserScript.ps1)", {}, R"(C:\%TEMP%\output.tmp)", err));
}

TEST_F(ScriptTest, LocalSystemArgumentLists) {
  const std::string script = R"(C:\Temp dir\UserScript.ps1)";
  // With no arguments the default pair leads, followed by -Command and the statement in six
  // separate elements.
  EXPECT_THAT(PsLocalSystemArguments(script, {}),
              ElementsAre("-ExecutionPolicy", "Unrestricted", "-Command", ". '", script, "'", ";",
                          "exit $LASTEXITCODE"));
  // Given arguments pass through verbatim, empty strings and blanks included, and replace the
  // default pair.
  EXPECT_THAT(PsLocalSystemArguments(script, {"-NoProfile", "", "a b"}),
              ElementsAre("-NoProfile", "", "a b", "-Command", ". '", script, "'", ";", "exit $LASTEXITCODE"));
  // Element 4 is the script path, the only piece that gets its single quotes doubled.
  EXPECT_EQ(PsLocalSystemArguments(R"(C:\O'Brien\UserScript.ps1)", {})[4], R"(C:\O''Brien\UserScript.ps1)");
  EXPECT_THAT(BatchLocalSystemArguments(R"(C:\Temp dir\UserScript.bat)"),
              ElementsAre("/V:OFF", "/S", "/C", R"(C:\Temp dir\UserScript.bat)"));
}

// ---------------------------------------------------------------- strategies

struct LocalCall {
  std::string program;
  std::vector<std::string> args;
};

// Recording run functions take the place of the real runners, so each strategy is checked only for
// what it hands on.
TEST_F(ScriptTest, StrategiesHandTheirRunsOn) {
  LocalCall local;
  // Keeps the program and argument list and ignores the file handles and flags.
  LocalSystemRunFunc recordLocal = [&](morvath::agent::script::dependencies::Runtime&, const std::string& program,
                                       const std::vector<std::string>& args, bool, const types::FileHandle&,
                                       const types::FileHandle&, bool) {
    local = {program, args};
    return internal::Result{true, 0, std::nullopt};
  };
  std::string adminLine;
  // Calls the builder it receives with fixed output and error paths, so the resulting line can be
  // compared with a direct build.
  AdminRunFunc recordAdmin = [&](morvath::agent::script::dependencies::Runtime&, const internal::strategycommon::admin::CommandBuilder& b,
                                 bool detach, const std::string& script, const std::vector<std::string>& args,
                                 const types::FileHandle&, const types::FileHandle&, bool) {
    adminLine = *b(detach, script, args, R"(C:\T\output.tmp)", R"(C:\T\err.tmp)");
    return internal::Result{true, 0, std::nullopt};
  };
  testing::StrategyFixture f;
  const std::string script = R"(C:\T\UserScript)";

  powerShellLocalSystem psLocal(recordLocal);
  EXPECT_EQ(psLocal.getScriptFileExtension(), "ps1");
  psLocal.runScript(f.runtime, false, script + ".ps1", {"-NoProfile"}, f.out, f.err, false);
  EXPECT_EQ(local.program, kPs);
  // The expected list comes from PsLocalSystemArguments itself, so this pins the delegation, not
  // the text.
  EXPECT_THAT(local.args, ElementsAreArray(PsLocalSystemArguments(script + ".ps1", {"-NoProfile"})));

  batchLocalSystem batchLocal(recordLocal);
  EXPECT_EQ(batchLocal.getScriptFileExtension(), "bat");
  // -NoProfile is passed to the batch strategy and must not reach the interpreter's list.
  batchLocal.runScript(f.runtime, false, script + ".bat", {"-NoProfile"}, f.out, f.err, false);
  EXPECT_EQ(local.program, kCmd);
  EXPECT_THAT(local.args, ElementsAre("/V:OFF", "/S", "/C", script + ".bat"));

  powerShellAdmin psAdmin(recordAdmin);
  EXPECT_EQ(psAdmin.getScriptFileExtension(), "ps1");
  psAdmin.runScript(f.runtime, true, script + ".ps1", {}, f.out, f.err, false);
  // Detach reaches the builder: the line must match a detached build.
  EXPECT_EQ(adminLine, *constructPsAdminCmd(true, script + ".ps1", {}, R"(C:\T\output.tmp)", R"(C:\T\err.tmp)"));

  batchAdmin batch(recordAdmin);
  EXPECT_EQ(batch.getScriptFileExtension(), "bat");
  // {"x"} passed in here and {} in the expected build give the same line, showing that batch
  // ignores arguments.
  batch.runScript(f.runtime, false, script + ".bat", {"x"}, f.out, f.err, false);
  EXPECT_EQ(adminLine, *constructBatchAdminCmd(false, script + ".bat", {}, R"(C:\T\output.tmp)", R"(C:\T\err.tmp)"));
}

// ---------------------------------------------------------------- results

internal::Result Outcome(bool ok, types::ExitCode code, std::string err = "") {
  internal::Result r;
  r.IsSuccessful = ok;
  r.ExitCode = code;
  // An empty err leaves Err unset, so a row's "" always means no error.
  if (!err.empty()) r.Err = Error(std::move(err));
  return r;
}

TEST_F(ScriptTest, ComputeTaskResult) {
  struct Case {
    internal::Result result;
    TaskStatus status;
    std::string err;  // "" for none
    std::string info;
    std::string clientError;
  };
  // Rows in the order computeTaskResult tests them: success, then 3010 with or without an error,
  // then codes of 0 or below that keep their error, then positive codes logged as client errors
  // with the error dropped.
  const Case cases[] = {
      {Outcome(true, 0), TaskStatus::Success, "", "Script execution finished successfully.", ""},
      {Outcome(false, 3010), TaskStatus::Running, "", "Getting reboot signal exit code: 3010", ""},
      {Outcome(false, 3010, "exit status 3010"), TaskStatus::Running, "", "Getting reboot signal exit code: 3010", ""},
      {Outcome(false, -1, "could not start"), TaskStatus::Failed, "could not start", "", ""},
      {Outcome(false, 0, "failed to capture stdout"), TaskStatus::Failed, "failed to capture stdout", "", ""},
      {Outcome(false, -1073741819, "exit status 3221225477"), TaskStatus::Failed, "exit status 3221225477", "", ""},
      {Outcome(false, 1, "exit status 1"), TaskStatus::Failed, "", "",
       "Script was run successfully but returned a non-zero exit code: 1"},
      {Outcome(false, 2), TaskStatus::Failed, "", "", "Script was run successfully but returned a non-zero exit code: 2"},
  };
  for (const auto& c : cases) {
    testing::FakeLogger logger;
    ScriptOutcome got = computeTaskResult(logger, c.result);
    // The exit code is streamed into each failure message to tell the rows apart.
    EXPECT_EQ(got.Status, c.status) << c.result.ExitCode;
    EXPECT_EQ(got.Err ? got.Err->Message() : "", c.err) << c.result.ExitCode;
    // Exactly one info line or none: a failing row must log nothing at info level.
    EXPECT_EQ(logger.Messages(types::LogKind::kInfo),
              c.info.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.info});
    EXPECT_EQ(logger.Messages(types::LogKind::kClientError),
              c.clientError.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.clientError});
  }
}

// A strategy that writes given error output and returns a given result.
class StubStrategy : public RunStrategy {
 public:
  // Defaults give a clean success with a ps1 file and no error output.
  std::string extension = "ps1";
  std::string errorOutput;
  internal::Result result = Outcome(true, 0);
  // What it was called with.
  std::string scriptPath;
  std::vector<std::string> arguments;
  bool detach = false, releaseFiles = false;

  std::string getScriptFileExtension() const override { return extension; }
  internal::Result runScript(morvath::agent::script::dependencies::Runtime& runtime, bool d, const std::string& path,
                             const std::vector<std::string>& args, const types::FileHandle& out,
                             const types::FileHandle& err, bool release) override {
    // Records every input so the tests can check what Run passed.
    scriptPath = path;
    arguments = args;
    detach = d;
    releaseFiles = release;
    // The stub only plays the script's end; the tests check what the run does with it.
    if (!errorOutput.empty()) (void)runtime.File.WriteString(err, errorOutput);
    (void)runtime.File.Close(out);
    (void)runtime.File.Close(err);
    // Both handles are closed before returning, since Run reads the error file by its path once
    // runScript is done.
    return result;
  }
};

class ScriptRunTest : public ScriptTest {
 protected:
  // Every run uses the name UserScript, one fixed line of content, releaseFiles set and
  // -NoProfile, so the tests vary only the stub and detach.
  ScriptOutcome RunIt(bool detach = false) {
    return script::Run(f_.runtime, strategy_, "UserScript", "Write-Output 'x'", detach, true, {"-NoProfile"});
  }
  testing::StrategyFixture f_;
  StubStrategy strategy_;
};

TEST_F(ScriptRunTest, WritesTheScriptAndHandsItToTheStrategy) {
  ScriptOutcome got = RunIt();
  EXPECT_EQ(got.Status, TaskStatus::Success);
  EXPECT_FALSE(got.Err);
  // The fake file system names the first temporary folder with the Morvath prefix followed by 1.
  const std::string folder = R"(C:\Windows\system32\config\systemprofile\AppData\Local\Temp\Morvath1)";
  EXPECT_EQ(strategy_.scriptPath, folder + R"(\UserScript.ps1)");
  // The written script has a trailing line feed that the given content lacks.
  EXPECT_EQ(f_.fs->Contents(strategy_.scriptPath), "Write-Output 'x'\n");
  EXPECT_THAT(strategy_.arguments, ElementsAre("-NoProfile"));
  // RunIt passes releaseFiles as true, and Run forwards it unchanged.
  EXPECT_TRUE(strategy_.releaseFiles);

  // Changing the extension changes the written file's name, not just the stub's answer.
  strategy_.extension = "bat";
  RunIt();
  EXPECT_EQ(morvath::common::config::BaseName(strategy_.scriptPath), "UserScript.bat");
}

// Anything on standard error fails the run before any other outcome.
TEST_F(ScriptRunTest, ErrorOutputFailsFirst) {
  // A success, a reboot and a start failure, each run awaited and detached; none of them survives
  // error output.
  const internal::Result results[] = {Outcome(true, 0), Outcome(false, 3010), Outcome(false, -1, "x")};
  for (bool detach : {false, true}) {
    for (const auto& result : results) {
      testing::FakeLogger& logger = f_.logger;
      logger.Clear();
      // A lone line feed is enough to count as error output.
      strategy_.errorOutput = "\n";
      strategy_.result = result;
      ScriptOutcome got = RunIt(detach);
      EXPECT_EQ(got.Status, TaskStatus::Failed);
      // Error output fails the run without an error value; only the client-error log says why.
      EXPECT_FALSE(got.Err);
      EXPECT_THAT(logger.Messages(types::LogKind::kClientError), ElementsAre("Script produced error output."));
    }
  }
}

TEST_F(ScriptRunTest, Outcomes) {
  struct Case {
    const char* name;
    bool detach;
    internal::Result result;
    TaskStatus status;
    std::string err;
  };
  // Detached rows get the start error back bare; awaited rows get it with the prefix; a positive
  // awaited code fails with no error.
  const Case cases[] = {
      {"detached start", true, Outcome(true, 0), TaskStatus::Success, ""},
      // A detached script that never started has not succeeded.
      {"detached start failed", true, Outcome(false, -1, "error starting process: Access is denied."), TaskStatus::Failed,
       "error starting process: Access is denied."},
      {"awaited reboot", false, Outcome(false, 3010, "exit status 3010"), TaskStatus::Running, ""},
      {"awaited exit 1", false, Outcome(false, 1, "exit status 1"), TaskStatus::Failed, ""},
      {"awaited start failed", false,
       Outcome(false, -1,
               "failed to run script as admin: failed to run command as user 'Administrator': The user name or "
               "password is incorrect."),
       TaskStatus::Failed,
       "Script execution did not finish successfully: failed to run script as admin: failed to run command as user "
       "'Administrator': The user name or password is incorrect."},
  };
  for (const auto& c : cases) {
    strategy_.result = c.result;
    ScriptOutcome got = RunIt(c.detach);
    EXPECT_EQ(got.Status, c.status) << c.name;
    EXPECT_EQ(got.Err ? got.Err->Message() : "", c.err) << c.name;
  }
}

TEST_F(ScriptRunTest, TemporaryFilesNotCreated) {
  // Failing the temporary-folder creation stops Run before the strategy, so its recorded path
  // stays empty.
  f_.fs->FailNext("TempDir", Error("Access is denied."));
  ScriptOutcome got = RunIt();
  EXPECT_EQ(got.Status, TaskStatus::Failed);
  ASSERT_TRUE(got.Err);
  EXPECT_EQ(got.Err->Message(),
            "Failed to create temporary files: Error creating temp folder with prefix 'Morvath': Access is denied.");
  EXPECT_TRUE(strategy_.scriptPath.empty());
}

TEST_F(ScriptRunTest, UnreadableErrorOutputCountsAsNone) {
  // The read fails although "boom" was written, and the run still ends in success, with the
  // failure only logged at error level.
  f_.fs->FailNext("ReadFileToUTF8", Error("sharing violation"));
  strategy_.errorOutput = "boom";
  ScriptOutcome got = RunIt();
  EXPECT_EQ(got.Status, TaskStatus::Success);
  EXPECT_THAT(f_.logger.Messages(types::LogKind::kError), ElementsAre("Failed to read error output: sharing violation"));
}

}  // namespace
}  // namespace morvath::agent::script
