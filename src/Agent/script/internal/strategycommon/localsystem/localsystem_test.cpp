/*
 * Tests for the local-system strategy, run against a StrategyFixture whose fakes record a timeline
 * of log close, run and log open. They also record each runner call's program, arguments,
 * environment and command-line rule. The tests cover an awaited run with and without file release,
 * exit codes taken from the runner's error, detached starts and their failures, and release and
 * reconnect failures that are only logged. They also cover a reset during the run, which uses a
 * real telemetry logger on the fake filesystem.
 */
#include "Agent/script/internal/strategycommon/localsystem/localsystem.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Common/config/paths.h"
#include "Telemetry/private/telemetry_logger.h"
#include "Telemetry/telemetry.h"
#include "TestSupport/fake_environment.h"
#include "TestSupport/script_timeline.h"

namespace morvath::agent::script::internal::strategycommon::localsystem {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

using morvath::testing::Answer;

// A program that cannot be started.
testing::FakeRunner::Response CannotStart(Error why) {
  // The response carries StartError, so the fake fails the start itself instead of returning an
  // exit code.
  auto r = Answer("");
  r.StartError = std::move(why);
  return r;
}

class LocalSystemTest : public ::testing::Test {
 protected:
  internal::Result RunIt(bool detach, bool release) {
    // This program path equals the CmdExe set in paths_, so Run picks the interpreter rule.
    return localsystem::Run(f_.runtime, "C:\\Windows\\system32\\cmd.exe", {"/C", "C:\\Temp\\Morvath1\\UserScript.bat"},
                            detach, f_.out, f_.err, release);
  }
  morvath::common::config::ScopedPaths paths_{
      [](morvath::common::config::PathValues& p) { p.CmdExe = "C:\\Windows\\system32\\cmd.exe"; }};
  testing::StrategyFixture f_;
};

// The agent's files are released before the start (the runner blocks until
// the script ends) and reconnected afterwards.
TEST_F(LocalSystemTest, AwaitedRunReleasesThenRunsAndReconnects) {
  f_.runner.SetDefault(Answer("hello\r\n"));
  internal::Result r = RunIt(false, true);
  EXPECT_TRUE(r.IsSuccessful);
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_FALSE(r.Err);
  // With release on, the state file is no longer held while the script runs, and the logs are
  // closed before and reopened after.
  EXPECT_THAT(f_.timeline.events, ElementsAre("close logs", "run (state file held: false)", "open logs"));
  const auto calls = f_.runner.CallsOf("RunCommandAndOutputToFile");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Path, "C:\\Windows\\system32\\cmd.exe");
  // The recorded argument list starts with the program path, ahead of the two arguments Run was
  // given.
  EXPECT_THAT(calls[0].Args,
              ElementsAre("C:\\Windows\\system32\\cmd.exe", "/C", "C:\\Temp\\Morvath1\\UserScript.bat"));
  EXPECT_THAT(calls[0].Env, ElementsAre("Morvath_Execution_Mode=attached"));
  EXPECT_EQ(calls[0].Rule, types::CommandLineRule::kInterpreter);
  // The fake writes the program's output into the output file through the handle Run passed.
  EXPECT_EQ(f_.fs->Contents("C:\\Temp\\Morvath1\\output.tmp"), "hello\r\n");
}

TEST_F(LocalSystemTest, ExitCodesComeFromTheRunnersError) {
  // Every case exits nonzero, so each is unsuccessful with ExitCode equal to the code. A fresh
  // fixture per case keeps call records apart, which is why index 0 is always this case's call.
  const std::pair<types::ExitCode, bool> cases[] = {{3010, false}, {1, false}, {-1073741819, false}};
  for (const auto& [code, ok] : cases) {
    testing::StrategyFixture f;
    f.runner.SetDefault(Answer("", "", code));
    internal::Result r =
        localsystem::Run(f.runtime, "C:\\p.exe", {}, false, f.out, f.err, false);
    EXPECT_EQ(r.IsSuccessful, ok) << code;
    EXPECT_EQ(r.ExitCode, code);
    // Any path other than the configured interpreter gets the argument rule.
    EXPECT_EQ(f.runner.CallsOf("RunCommandAndOutputToFile")[0].Rule, types::CommandLineRule::kArguments);
    ASSERT_TRUE(r.Err);
    EXPECT_EQ(r.Err->ExitCode(), code);
  }

  // A program that does not start has no exit code.
  testing::StrategyFixture f;
  // A start failure carries a system code, yet ExitCode is -1, because the program never produced
  // an exit code.
  f.runner.SetDefault(CannotStart(Error::WithCode("The system cannot find the file specified.", 2)));
  internal::Result r = localsystem::Run(f.runtime, "C:\\missing.exe", {}, false, f.out, f.err, false);
  EXPECT_FALSE(r.IsSuccessful);
  EXPECT_EQ(r.ExitCode, -1);
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->Message(), "The system cannot find the file specified.");
}

TEST_F(LocalSystemTest, WithoutReleaseOnlyTheRun) {
  internal::Result r = RunIt(false, false);
  EXPECT_TRUE(r.IsSuccessful);
  // Without release, the state file stays held through the run.
  EXPECT_THAT(f_.timeline.events, ElementsAre("run (state file held: true)"));
}

TEST_F(LocalSystemTest, DetachedRunStartsAndReleasesNothing) {
  auto detached = Answer("");
  // The id set here is the one the info line must name.
  detached.Pid = 99;
  f_.runner.SetDefault(detached);
  internal::Result r = RunIt(true, true);
  EXPECT_FALSE(r.Err);
  EXPECT_THAT(f_.timeline.events, ElementsAre("start detached"));
  EXPECT_THAT(f_.runner.CallsOf("RunDetachedCommandAndOutputToFile")[0].Env,
              ElementsAre("Morvath_Execution_Mode=detached"));
  EXPECT_EQ(f_.runner.CallsOf("RunDetachedCommandAndOutputToFile")[0].Rule, types::CommandLineRule::kInterpreter);
  EXPECT_TRUE(f_.logger.Contains(types::LogKind::kInfo,
                                 "Script is currently executing. To end it kill the process with id: 99"));
  // The started process has handles of its own.
  EXPECT_EQ(f_.fs->OpenHandles("C:\\Temp\\Morvath1\\output.tmp"), 0);
  EXPECT_EQ(f_.fs->OpenHandles("C:\\Temp\\Morvath1\\err.tmp"), 0);
}

TEST_F(LocalSystemTest, DetachedStartFailureIsTheRunsError) {
  // The returned error adds the "error starting process: " prefix to the fake's reason, and no
  // process id is logged.
  f_.runner.SetDefault(CannotStart(Error("Access is denied.")));
  internal::Result r = RunIt(true, false);
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->Message(), "error starting process: Access is denied.");
  EXPECT_FALSE(f_.logger.ContainsAny("Script is currently executing"));
}

TEST_F(LocalSystemTest, ReleaseAndRestoreFailuresAreOnlyLogged) {
  // The release fails, so released is false: the run goes on, but no "open logs" follows.
  f_.logger.FailOperation("CloseFiles", Error("log busy"));
  internal::Result r = RunIt(false, true);
  EXPECT_TRUE(r.IsSuccessful);
  EXPECT_THAT(f_.logger.Messages(types::LogKind::kError),
              ElementsAre("Failed to release files prior to executeScript task running as the localsystem user. This "
                          "may cause the task to fail if it runs an 'Morvath.exe reset' or 'Morvath.exe sysprep' "
                          "command. Error was: Failed to close log files: log busy"));
  // The error's location, which telemetry reports, is the strategy's own.
  for (const auto& line : f_.logger.Lines()) {
    // Only error lines carry a location to check; every one must point into localsystem.cpp.
    if (line.kind == types::LogKind::kError) {
      EXPECT_THAT(line.file, ::testing::EndsWith("localsystem.cpp"));
    }
  }
  EXPECT_THAT(f_.timeline.events, ElementsAre("close logs", "run (state file held: false)"));

  // A separate fixture isolates the reconnect failure from the release failure above.
  testing::StrategyFixture f;
  f.logger.FailOperation("Initialize", Error("disk full"));
  r = localsystem::Run(f.runtime, "C:\\p.exe", {}, false, f.out, f.err, true);
  EXPECT_TRUE(r.IsSuccessful);
  EXPECT_THAT(f.logger.Messages(types::LogKind::kError),
              ElementsAre("Failed to reconnect files after the executeScript task ran as the localsystem user. Error "
                          "was: Failed to reinitialize log files: disk full"));
}

// A script that reset the agent removed its files: the log files stay
// closed and the telemetry record is never written again.
TEST_F(LocalSystemTest, AfterAResetTheLogFilesStayClosed) {
  // A real telemetry logger writing to the fake filesystem shows that, after a reset, the file is
  // not written again.
  telemetry::private_::ScopedTelemetry telemetry;
  testing::FakeRuntime rt;
  // Telemetry initialisation needs the log's folder to exist on the fake filesystem.
  f_.fs->AddDir(morvath::common::config::ParentPath(testing::StrategyFixture::kTelemetryLog));
  ASSERT_TRUE(telemetry::private_::InitializeTelemetry(*f_.fs, nullptr, rt, testing::StrategyFixture::kTelemetryLog));
  f_.runner.whileRunning = [this] { f_.ResetAgent(); };

  internal::Result r = RunIt(false, true);
  EXPECT_TRUE(r.IsSuccessful);
  EXPECT_THAT(f_.timeline.events, ElementsAre("close logs", "run (state file held: false)"));
  EXPECT_FALSE(f_.logger.FilesOpen());
  // Disabling telemetry succeeds here, so the reset path logs nothing.
  EXPECT_TRUE(f_.logger.Messages(types::LogKind::kError).empty()) << f_.logger.Dump();
  // A send after the reset still succeeds but must not recreate the telemetry file.
  ASSERT_TRUE(telemetry::SendTelemetryInt("AgentCommandErrorCode", 1));
  EXPECT_FALSE(f_.fs->Exists(testing::StrategyFixture::kTelemetryLog));
}

}  // namespace
}  // namespace morvath::agent::script::internal::strategycommon::localsystem
