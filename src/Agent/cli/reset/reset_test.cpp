/*
 * Tests for reset, and for the sysprep command that shares its running-agent guard and deprecated
 * flag. ResetMachine sets up a fake file system holding the three reset state files and the agent
 * log. It also swaps the process starter for one that only records commands, so shutdown runs can
 * be inspected. Each case runs Reset or a built command under RunCapturingStop, then checks the
 * exit code, both standard streams and which files remain.
 */
#include "Agent/cli/reset/reset.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "Agent/cli/sysprep/sysprep.h"
#include "Agent/shutdown/shutdown.h"
#include "Agent/state/state.h"
#include "Common/config/paths.h"
#include "Common/process/env.h"
#include "Common/syserror/syserror.h"
#include "TestSupport/fake_util.h"
#include "TestSupport/stop_outcome.h"

namespace morvath::agent::cli::reset {
namespace {

namespace config = morvath::common::config;
using ::testing::ElementsAre;
using testing::FakeUtil;

// Status check that reports 5, the status command's "not running" code, so the guard lets the run
// go on.
int Stopped(const std::string&, bool) { return 5; }

struct ResetMachine {
  FakeUtil f;
  // The three paths reset must delete, taken from the current state file, so the test follows any
  // change to them.
  std::array<std::string, 3> stateFiles = morvath::agent::state::CurrentStateFile().ResetFilePaths();
  std::vector<types::Command> started;
  // Every start request is recorded and reported as successful, so a requested shutdown never
  // takes the machine down.
  morvath::agent::shutdown::ScopedStartProcess start{[this](types::Command& c) -> Status {
    started.push_back(c);
    return Ok();
  }};
  ResetMachine() {
    // Each file exists before the run, so its absence afterwards shows that reset deleted it.
    for (const auto& p : stateFiles) f.file->AddFile(p, "x");
    f.file->AddFile(config::Paths().AgentLogPath, "log");
  }
};

TEST(ResetTest, DeletesTheStateFilesAndEndsWithZero) {
  ResetMachine m;
  // Default options: no clean, no shutdown, and no --block.
  auto o = testing::RunCapturingStop([&] { Reset(m.f.util, {}, Stopped); });
  EXPECT_EQ(o.exitCode, std::nullopt);
  EXPECT_EQ(o.out, "Resetting agent state\nFinished resetting agent state\n");
  EXPECT_EQ(o.err, "");
  for (const auto& p : m.stateFiles) EXPECT_FALSE(m.f.file->Exists(p));
  // Without clean, the agent log stays.
  EXPECT_TRUE(m.f.file->Exists(config::Paths().AgentLogPath));
  // The log files are closed once, before anything is deleted.
  EXPECT_EQ(m.f.logger->CloseFilesCalls(), 1);
  EXPECT_TRUE(m.started.empty());
  // Missing files are no error.
  auto again = testing::RunCapturingStop([&] { Reset(m.f.util, {.clean = true}, Stopped); });
  EXPECT_EQ(again.exitCode, std::nullopt);
  EXPECT_FALSE(m.f.file->Exists(config::Paths().AgentLogPath));
}

TEST(ResetTest, TheDeprecatedFlagOnlyEarnsALine) {
  ResetMachine m;
  auto o = testing::RunCapturingStop([&] { Reset(m.f.util, {.blockGiven = true}, Stopped); });
  EXPECT_EQ(o.out,
            "Flag --block has been deprecated, behavior is the same with and without the flag.\n"
            "Resetting agent state\nFinished resetting agent state\n");
}

TEST(ResetTest, ARunningAgentIsNotTouched) {
  ResetMachine m;
  // 2 is "still running", so the guard ends the run with 1 before any file is touched.
  auto o = testing::RunCapturingStop([&] { Reset(m.f.util, {.clean = true}, [](const std::string&, bool) { return 2; }); });
  EXPECT_EQ(o.exitCode, 1);
  EXPECT_EQ(o.err, "Error: Cannot run the 'reset' command unless the service is stopped.\n\n");
  for (const auto& p : m.stateFiles) EXPECT_TRUE(m.f.file->Exists(p));
}

TEST(ResetTest, AFileThatStaysInUseEndsWithOne) {
  ResetMachine m;
  // The first state file fails to delete with a sharing violation, which the clean-up reports as
  // in use; output stops after the first line.
  m.f.file->FailOperationOn("Delete", m.stateFiles[0],
                     morvath::common::syserror::StandardError(morvath::common::syserror::kErrorSharingViolation));
  auto o = testing::RunCapturingStop([&] { Reset(m.f.util, {}, Stopped); });
  EXPECT_EQ(o.exitCode, 1);
  EXPECT_EQ(o.err, "Error occurred while running clean files command, Failed to delete '" + m.stateFiles[0] +
                       "' because it is in use. \n\n");
  EXPECT_EQ(o.out, "Resetting agent state\n");
}

TEST(ResetTest, AStartedShutdownStillEndsWithOne) {
  ResetMachine m;
  // The recorded start succeeds, yet Reset still ends with 1 because the process is still alive
  // afterwards.
  auto o = testing::RunCapturingStop([&] { Reset(m.f.util, {.shutdown = true}, Stopped); });
  EXPECT_EQ(o.exitCode, 1);
  EXPECT_EQ(o.out, "Resetting agent state\nStarting shutdown...\n");
  EXPECT_EQ(o.err, "Shutdown was initiated but did not complete\n");
  ASSERT_EQ(m.started.size(), 1u);
  // The shutdown program is started with -s -t 0.
  EXPECT_THAT(m.started[0].Args, ElementsAre(config::Paths().ShutdownExe, "-s", "-t", "0"));
}

TEST(ResetTest, AShutdownThatCannotStartEndsWithOne) {
  ResetMachine m;
  // This inner scope's starter is the one in effect for the run, so starting the shutdown fails.
  morvath::agent::shutdown::ScopedStartProcess refuse([](types::Command&) -> Status { return Fail(Error("no program")); });
  auto o = testing::RunCapturingStop([&] { Reset(m.f.util, {.shutdown = true}, Stopped); });
  EXPECT_EQ(o.exitCode, 1);
  // The prefix appears twice because Reset wraps an error that already begins with the same words.
  EXPECT_THAT(o.err, ::testing::StartsWith("Error while running shutdown command, Error while running shutdown command: "));
}

TEST(ResetCommandTest, FlagsAreParsedAndAttachedSkipsTheServiceCheck) {
  // In attached mode the production status check does not stop the command, so the run goes ahead.
  morvath::common::process::ScopedEnvVar attached(std::string(config::ExecutionModeEnvVar), "attached");
  ResetMachine m;
  auto cmd = ConstructCommand(m.f.util);
  std::ostringstream out, err;
  Status st;
  // --block=false still counts as given: Changed reports that the flag was set, whatever its
  // value, so the deprecation line is printed.
  auto o = testing::RunCapturingStop([&] { st = cmd->Execute({"-c", "--block=false"}, out, err); });
  EXPECT_EQ(o.exitCode, std::nullopt);
  EXPECT_TRUE(st);
  EXPECT_EQ(o.out,
            "Flag --block has been deprecated, behavior is the same with and without the flag.\n"
            "Resetting agent state\nFinished resetting agent state\n");
  EXPECT_FALSE(m.f.file->Exists(config::Paths().AgentLogPath));
  EXPECT_EQ(cmd->Short, "Reset agent state and optionally clean instance logs");
  // The hidden flag stays out of the help text.
  EXPECT_THAT(cmd->HelpText(), ::testing::Not(::testing::HasSubstr("--block")));
}

TEST(SysprepCommandTest, FlagsAreParsedAndTheFailureEndsWithOne) {
  morvath::common::process::ScopedEnvVar attached(std::string(config::ExecutionModeEnvVar), "attached");
  FakeUtil f;
  auto cmd = morvath::agent::cli::sysprep::ConstructCommand(f.util);
  std::ostringstream out, err;
  // -b alone also sets the flag and -s asks for shutdown; with no Unattend.xml on the fake disk,
  // sysprep fails.
  auto o = testing::RunCapturingStop([&] { (void)cmd->Execute({"-s", "-b"}, out, err); });
  EXPECT_EQ(o.exitCode, 1);
  EXPECT_EQ(o.out,
            "Flag --block has been deprecated, behavior is the same with and without the flag.\n"
            "Sysprep sub-command: shutdown: true clean: false\n");
  EXPECT_EQ(o.err, "Error occurred while running sysprep command. Error setting up system for sysprep: Unattend.xml "
                   "file not found at path '" + config::Paths().UnattendPath + "' \n\n");
  // Unlike reset, sysprep opens the log files, once the service check has passed.
  EXPECT_EQ(f.logger->InitializeCalls(), 1);
  EXPECT_EQ(cmd->Short, "Sysprep the instance to prepare it for imaging");
}

TEST(SysprepCommandTest, ARunningAgentStopsItBeforeTheLogFilesOpen) {
  FakeUtil f;
  auto o = testing::RunCapturingStop([&] {
    // Code 3 also makes the guard refuse the run.
    morvath::agent::cli::sysprep::Sysprep(f.util, {}, [](const std::string&, bool) { return 3; });
  });
  EXPECT_EQ(o.exitCode, 1);
  EXPECT_EQ(o.err, "Error: Cannot run the 'sysprep' command unless the service is stopped.\n\n");
  // The guard runs before InitializeFileLogger, so no log file is opened.
  EXPECT_EQ(f.logger->InitializeCalls(), 0);
}

}  // namespace
}  // namespace morvath::agent::cli::reset
