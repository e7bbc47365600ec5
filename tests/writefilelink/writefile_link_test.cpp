// The writeFile task over the real file system, at a destination that
// writefile_link_test.sh made a symbolic link (and checks afterwards).
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "Agent/task/writefile/writefile.h"
#include "Common/fs/standard_file.h"
#include "TestSupport/fake_util.h"
#include "TestSupport/scratch_folder_win.h"

namespace morvath::agent::task::writefile {
namespace {

TEST(WriteFileOverALink, ReplacesTheLinkItself) {
  const char* link = std::getenv("MORVATH_TEST_LINK");
  ASSERT_NE(link, nullptr) << "run through writefile_link_test.sh, which makes the link";
  testing::FakeUtil f;
  f.util.File = std::make_shared<morvath::common::fs::StandardFile>();
  WriteFile task;
  task.Frequency = task::FrequencyInput(task::Frequency::Always);
  task.Destination = SafePath(link);
  task.Content = "endpoint=192.0.2.10";
  auto status = task.Execute(f.util, morvath::agent::TaskStatus::Pending, morvath::agent::Stage::PostReadyUserData);
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_EQ(*status, morvath::agent::TaskStatus::Success);
  EXPECT_EQ(morvath::testing::ReadWholeFile(link), "endpoint=192.0.2.10");
}

}  // namespace
}  // namespace morvath::agent::task::writefile
