// The telemetry writer over real files: this run's line is rewritten in place
// behind the lines of earlier runs while the file is open for writing, and a
// shorter line leaves no rest of a longer one.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "Common/config/paths.h"
#include "Common/fs/standard_file.h"
#include "Telemetry/private/telemetry_logger.h"
#include "Telemetry/rt/rt.h"
#include "TestSupport/fake_environment.h"
#include "TestSupport/scratch_folder_win.h"

namespace morvath::telemetry::private_ {
namespace {

class TelemetryWinTest : public ::testing::Test {
 protected:
  morvath::telemetry::private_::ScopedTelemetry telemetry_;
  void SetUp() override {
    dir_ = morvath::testing::MakeScratchFolder("morvath-telemetry");
    ASSERT_TRUE(fs_.MkdirAll(dir_, 0777));
    path_ = morvath::common::config::JoinPath({dir_, "telemetry.log"});
  }
  void TearDown() override {
    morvath::testing::RemoveScratchFolder(dir_);  // clean-up only: a leftover folder fails no test
  }
  std::string Read() {
    auto r = fs_.ReadFile(path_);
    return r ? *r : "<" + r.error().Message() + ">";
  }

  morvath::common::fs::StandardFile fs_;
  morvath::telemetry::rt::StandardRuntime runtime_;
  std::string dir_;
  std::string path_;
};

TEST_F(TelemetryWinTest, RunLineIsRewrittenInPlaceBehindEarlierRuns) {
  const std::string earlier = "{\"run\":1}\n{\"run\":2}\n";
  ASSERT_TRUE(fs_.WriteFile(path_, earlier, 0644));
  ASSERT_TRUE(InitializeTelemetry(fs_, nullptr, runtime_, path_));
  ASSERT_TRUE(SendTelemetryInt("IpConflictDetectionCode", 1234567890));
  const size_t longer = Read().size();
  ASSERT_TRUE(SendTelemetryInt("IpConflictDetectionCode", 1));
  ASSERT_TRUE(SendTelemetryBool("IsAgentScheduledPerBoot", true));

  std::string text = Read();
  ASSERT_TRUE(text.starts_with(earlier)) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3) << text;
  EXPECT_EQ(text.size(), longer - 9 + 4) << text;  // ten digits became one, "" became "true"
  EXPECT_NE(text.find(R"({"Name":"IpConflictDetectionCode","Value":"1"})"), std::string::npos) << text;

  testing::FakeEnvironment env({{"MORVATH_TELEMETRY", "0"}});
  ASSERT_TRUE(FinalizeTelemetry(env, [](const std::string&) {}));
  text = Read();
  EXPECT_TRUE(text.starts_with(earlier + R"({"IsProcessed":true,)")) << text;
  EXPECT_TRUE(text.ends_with("}\n")) << text;
  // Nothing holds the file open once telemetry has ended.
  EXPECT_TRUE(fs_.Delete(path_));
}

}  // namespace
}  // namespace morvath::telemetry::private_
