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
#include "Common/runner/real_runner.h"
#include "TestSupport/scoped_env_win.h"

namespace morvath::agent::task::jumboframes {
namespace {

using morvath::testing::FakeUtil;
using morvath::testing::ScopedEnvironmentVariable;
using types::LogKind;

std::string TestDouble(const std::string& name) {
  std::string p = "Z:" MORVATH_TESTDOUBLES_DIR "/" + name;
  for (char& c : p)
    if (c == '/') c = '\\';
  return p;
}

class JumboFramesWinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = morvath::common::config::Paths();
    morvath::common::config::PathValues paths = saved_;
    paths.PowerShellExe = TestDouble("ps_standin.exe");
    morvath::common::config::SetPathsForTesting(paths);
    dir_ = morvath::testing::MakeScratchFolder("morvath-jumbo");
    record_ = dir_ + "\\script.ps1";
    f_.util.Runner = std::make_shared<morvath::common::runner::RealRunner>();
  }
  void TearDown() override {
    morvath::common::config::SetPathsForTesting(saved_);
    morvath::testing::RemoveScratchFolder(dir_);
  }
  Result<morvath::common::states::Status> Execute() {
    JumboFrames task;
    return task.Execute(f_.util, std::string(morvath::common::states::Pending), std::string(morvath::common::config::PostReady));
  }

  FakeUtil f_;
  morvath::common::config::PathValues saved_;
  std::string dir_, record_;
};

TEST_F(JumboFramesWinTest, PowerShellGetsTheWholeScript) {
  ScopedEnvironmentVariable record("MORVATH_PS_STANDIN_RECORD", record_);
  ScopedEnvironmentVariable out("MORVATH_PS_STANDIN_STDOUT", "\r\n");
  ScopedEnvironmentVariable code("MORVATH_PS_STANDIN_EXIT", "0");
  auto status = Execute();
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_EQ(*status, "success");
  EXPECT_EQ(morvath::testing::ReadWholeFile(record_), JumboFramesScript(saved_.NetshExe));
  EXPECT_TRUE(f_.logger->Contains(LogKind::kInfo, "Successfully enabled jumbo frames."));
}

TEST_F(JumboFramesWinTest, AnAdapterThatRefusedEverything) {
  const std::string report =
      "Failed to set jumbo frames for the 'Ethernet 2' adapter.\n*JumboPacket (9015) error: no such keyword\n"
      "*JumboPacket (9014) error: no such keyword\nMTU error: no such keyword\nnetsh.exe stdout: \n"
      "netsh.exe stderr: The filename, directory name, or volume label syntax is incorrect.";
  ScopedEnvironmentVariable err("MORVATH_PS_STANDIN_STDERR", report + "\r\n");
  {
    ScopedEnvironmentVariable code("MORVATH_PS_STANDIN_EXIT", "1");
    auto status = Execute();
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().Message(), "Failed to run script to set jumbo frames: exit status 1");
    EXPECT_EQ(status.error().ExitCode(), 1);
    EXPECT_THAT(f_.logger->Messages(LogKind::kError),
                ::testing::ElementsAre("The script to set jumbo frames failed.\nStdOut: \nStdErr: " + report));
  }
  {
    // A script that wrote an error but ended with 0 fails all the same.
    ScopedEnvironmentVariable code("MORVATH_PS_STANDIN_EXIT", "0");
    auto status = Execute();
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().Message(), "The script to set jumbo frames failed.\nStdOut: \nStdErr: " + report);
  }
}

TEST_F(JumboFramesWinTest, PowerShellThatCannotStart) {
  morvath::common::config::PathValues paths = morvath::common::config::Paths();
  paths.PowerShellExe = dir_ + "\\missing\\powershell.exe";
  morvath::common::config::SetPathsForTesting(paths);
  auto status = Execute();
  ASSERT_FALSE(status);
  EXPECT_THAT(status.error().Message(), ::testing::StartsWith("Failed to run script to set jumbo frames: "));
  EXPECT_FALSE(status.error().ExitCode().has_value()) << "no process ran";
}

}  // namespace
}  // namespace morvath::agent::task::jumboframes
