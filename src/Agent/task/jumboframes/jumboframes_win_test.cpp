// The jumbo-frames task through the production runner. Wine has no
// PowerShell with the network adapter commands, so the PowerShell path points
// at the test build's stand-in, which records the script it is fed on
// standard input and answers as each test says.
// The fakes come before <windows.h>, whose macros (StartService) would
// rename their members.
#include "TestSupport/fake_util.h"

#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Agent/task/jumboframes/jumboframes.h"
#include "Common/config/paths.h"
#include "Common/process/env.h"
#include "Common/runner/real_runner.h"
#include "TestSupport/scratch_folder_win.h"
#include "TestSupport/standin_win.h"

namespace morvath::agent::task::jumboframes {
namespace {

using morvath::testing::FakeUtil;
using types::LogKind;

class JumboFramesWinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    paths_.emplace([](morvath::common::config::PathValues& p) { p.PowerShellExe = morvath::testing::TestDoubleWinPath(MORVATH_TESTDOUBLES_DIR "/ps_standin.exe"); });
    dir_ = morvath::testing::MakeScratchFolder("morvath-jumbo");
    record_ = dir_ + "\\script.ps1";
    // RealRunner replaces the fake runner, so processes really start; the fake logger stays for
    // checking log lines.
    f_.util.Runner = std::make_shared<morvath::common::runner::RealRunner>();
  }
  void TearDown() override {
    // The path override is undone before the scratch folder holding the recording is removed.
    paths_.reset();
    morvath::testing::RemoveScratchFolder(dir_);
  }
  Result<TaskStatus> Execute() {
    JumboFrames task;
    return task.Execute(f_.util, TaskStatus::Pending, Stage::PostReady);
  }

  FakeUtil f_;
  std::optional<morvath::common::config::ScopedPaths> paths_;
  std::string dir_, record_;
};

TEST_F(JumboFramesWinTest, PowerShellGetsTheWholeScript) {
  morvath::common::process::ScopedEnvVar record("MORVATH_PS_STANDIN_RECORD", record_);
  morvath::common::process::ScopedEnvVar out("MORVATH_PS_STANDIN_STDOUT", "\r\n");
  morvath::common::process::ScopedEnvVar code("MORVATH_PS_STANDIN_EXIT", "0");
  auto status = Execute();
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_EQ(*status, TaskStatus::Success);
  // The recording must equal the built script byte for byte, showing nothing was lost or changed
  // on the way through standard input.
  EXPECT_EQ(morvath::testing::ReadWholeFile(record_), JumboFramesScript(morvath::common::config::Paths().NetshExe));
  EXPECT_TRUE(f_.logger->Contains(LogKind::kInfo, "Successfully enabled jumbo frames."));
}

TEST_F(JumboFramesWinTest, AnAdapterThatRefusedEverything) {
  const std::string report =
      "Failed to set jumbo frames for the 'Ethernet 2' adapter.\n*JumboPacket (9015) error: no such keyword\n"
      "*JumboPacket (9014) error: no such keyword\nMTU error: no such keyword\nnetsh.exe stdout: \n"
      "netsh.exe stderr: The filename, directory name, or volume label syntax is incorrect.";
  // The report is written with a trailing CRLF, but the expected texts lack it, showing the output
  // is trimmed before use.
  morvath::common::process::ScopedEnvVar err("MORVATH_PS_STANDIN_STDERR", report + "\r\n");
  {
    morvath::common::process::ScopedEnvVar code("MORVATH_PS_STANDIN_EXIT", "1");
    auto status = Execute();
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().Message(), "Failed to run script to set jumbo frames: exit status 1");
    // The script's exit code 1 is kept on the returned error.
    EXPECT_EQ(status.error().ExitCode(), 1);
    EXPECT_THAT(f_.logger->Messages(LogKind::kError),
                ::testing::ElementsAre("The script to set jumbo frames failed.\nStdOut: \nStdErr: " + report));
  }
  {
    // A script that wrote an error but ended with 0 fails all the same.
    morvath::common::process::ScopedEnvVar code("MORVATH_PS_STANDIN_EXIT", "0");
    // Now the run itself succeeds, so the standard error text becomes the task's error message and
    // no Error line is logged for it.
    auto status = Execute();
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().Message(), "The script to set jumbo frames failed.\nStdOut: \nStdErr: " + report);
  }
}

TEST_F(JumboFramesWinTest, PowerShellThatCannotStart) {
  // This nested override points PowerShell into a folder that does not exist, so the process
  // cannot start.
  morvath::common::config::ScopedPaths missing([&](morvath::common::config::PathValues& p) { p.PowerShellExe = dir_ + "\\missing\\powershell.exe"; });
  auto status = Execute();
  ASSERT_FALSE(status);
  EXPECT_THAT(status.error().Message(), ::testing::StartsWith("Failed to run script to set jumbo frames: "));
  // With no process run there is no exit code, unlike the exit-1 case above.
  EXPECT_FALSE(status.error().ExitCode().has_value()) << "no process ran";
}

}  // namespace
}  // namespace morvath::agent::task::jumboframes
