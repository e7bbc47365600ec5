// The writeFile task over the real file system, run (full_disk_test.sh) with
// a limit on the size of the files this process may write: content beyond
// the limit fails part way, as on a full disk.
#include "TestSupport/fake_util.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "Agent/task/writefile/writefile.h"
#include "Common/fs/standard_file.h"
#include "TestSupport/scratch_folder_win.h"

namespace morvath::agent::task::writefile {
namespace {

using ::testing::ElementsAre;

class FullDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* limit = std::getenv("MORVATH_FILE_SIZE_LIMIT");
    ASSERT_NE(limit, nullptr) << "run through full_disk_test.sh, which sets the limit";
    limit_ = std::strtoull(limit, nullptr, 10);
    ASSERT_GT(limit_, 0u);
    dir_ = morvath::testing::MakeScratchFolder("morvath-full-disk");
    f_.util.File = files_;
  }
  void TearDown() override { morvath::testing::RemoveScratchFolder(dir_); }

  Result<morvath::agent::TaskStatus> Write(const std::string& path, std::string content) {
    WriteFile task;
    task.Frequency = task::FrequencyInput(task::Frequency::Always);
    task.Destination = SafePath(path);
    task.Content = std::move(content);
    return task.Execute(f_.util, morvath::agent::TaskStatus::Pending, morvath::agent::Stage::PostReadyUserData);
  }

  testing::FakeUtil f_;
  std::shared_ptr<morvath::common::fs::StandardFile> files_ = std::make_shared<morvath::common::fs::StandardFile>();
  std::string dir_;
  size_t limit_ = 0;
};

TEST_F(FullDiskTest, AWriteThatCannotFinishKeepsTheFileThatWasThere) {
  const std::string path = dir_ + "\\settings.ini";
  const std::string working = "[service]\r\nendpoint=192.0.2.10\r\n";
  ASSERT_TRUE(files_->WriteFile(path, working, 0666));

  auto status = Write(path, std::string(limit_ + 4096, 'x'));
  ASSERT_FALSE(status) << "the limit is not in force";
  // The step that failed, on which file, then the system's own words.
  EXPECT_THAT(status.error().Message(), ::testing::StartsWith("Failed to write file: write " + path + ": "));
  const std::string now = morvath::testing::ReadWholeFile(path);
  EXPECT_TRUE(now == working) << "the file holds " << now.size() << " bytes beginning with \"" << now.substr(0, 16) << "\"";
  auto left = files_->ReadDir(dir_);
  ASSERT_TRUE(left) << left.error().Message();
  EXPECT_THAT(*left, ElementsAre("settings.ini")) << "nothing is left beside the file";

  // Content within the limit replaces the file as before.
  status = Write(path, std::string(limit_ / 2, 'y'));
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_TRUE(morvath::testing::ReadWholeFile(path) == std::string(limit_ / 2, 'y'));
}

}  // namespace
}  // namespace morvath::agent::task::writefile
