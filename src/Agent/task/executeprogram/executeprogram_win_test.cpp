// The task with the real runner and file system: Wine's command interpreter
// stands in for the owner's program.
#include <windows.h>

#include <gtest/gtest.h>

#include "Agent/task/executeprogram/executeprogram.h"
#include "Common/config/paths.h"
#include "Common/fs/standard_file.h"
#include "Common/runner/real_runner.h"
#include "Dependencies/util/util.h"
#include "TestSupport/fake_logger.h"
#include "TestSupport/scratch_folder_win.h"

namespace morvath::agent::task::executeprogram {
namespace {

// Uses the real runner and the on-disk file system, with a fake logger, so real processes write
// real output files into a scratch folder.
class ExecuteProgramWinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A blank in the folder's name, as in a user's own temporary folder.
    dir_ = morvath::testing::MakeScratchFolder("morvath program");
    // paths_ is optional so that it can be set after the scratch folder exists. It is reset in
    // TearDown before that folder is removed.
    paths_.emplace([&](morvath::common::config::PathValues& p) { p.LocalTempDir = dir_; });
    util_.Logger = logger_;
    util_.File = files_;
    util_.Runner = std::make_shared<morvath::common::runner::RealRunner>();
  }
  void TearDown() override {
    paths_.reset();
    morvath::testing::RemoveScratchFolder(dir_);  // clean-up only
  }

  // Builds the task directly, without decoding, as an 'always' task at the post-ready stage, and
  // runs it once.
  Result<TaskStatus> RunProgram(const std::string& path, const std::vector<std::string>& args) {
    ExecuteProgram task;
    task.Frequency = task::FrequencyInput("always");
    task.Path = task::Path(path);
    task.Arguments = args;
    task.RunAs = UserTypeLocalSystem("localSystem");
    return task.Execute(util_, TaskStatus::Pending, Stage::PostReady);
  }
  // Finds the output file from the last "Output file is created at: " log line; 27 is that
  // prefix's length. A read error comes back in angle brackets, so a failing comparison shows why.
  std::string OutputOfLastRun() {
    std::string path;
    for (const auto& m : logger_->Messages(types::LogKind::kInfo)) {
      if (m.rfind("Output file is created at: ", 0) == 0) path = m.substr(27);
    }
    auto r = files_->ReadFile(path);
    return r ? *r : "<" + r.error().Message() + ">";
  }

  std::optional<morvath::common::config::ScopedPaths> paths_;
  std::string dir_;
  std::shared_ptr<testing::FakeLogger> logger_ = std::make_shared<testing::FakeLogger>();
  Util util_;
  std::shared_ptr<morvath::common::fs::StandardFile> files_ = std::make_shared<morvath::common::fs::StandardFile>();
};

TEST_F(ExecuteProgramWinTest, ExitCodesOfARealProgram) {
  const std::string cmd = morvath::common::config::Paths().CmdExe;
  // With no blank before '&', echo prints just "ran", so the expected output is "ran\r\n". The
  // run's exit code 3010 must give Running.
  auto status = RunProgram(cmd, {"/C", "echo ran& exit 3010"});
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_EQ(*status, TaskStatus::Running);
  EXPECT_EQ(OutputOfLastRun(), "ran\r\n");

  status = RunProgram(cmd, {"/C", "exit 0"});
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_EQ(*status, TaskStatus::Success);

  status = RunProgram(cmd, {"/C", "exit 2"});
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().ExitCode(), 2);
}

TEST_F(ExecuteProgramWinTest, AMissingProgramFails) {
  // A program path that doesn't exist, inside the blank-named folder, must fail with a not-exist
  // error.
  auto status = RunProgram(morvath::common::config::JoinPath({dir_, "no such program.exe"}), {});
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().IsNotExist()) << status.error().Message();
}

}  // namespace
}  // namespace morvath::agent::task::executeprogram
