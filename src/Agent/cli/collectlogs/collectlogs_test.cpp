#include "Agent/cli/collectlogs/collectlogs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>


#include "Common/config/paths.h"
#include "Common/fs/zip_reader.h"
#include "TestSupport/fake_util.h"
#include "TestSupport/stop_outcome.h"

namespace morvath::agent::cli::collectlogs {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;

LocalTime At(int offsetSeconds) {
  LocalTime t;
  t.Fields.tm_year = 2024 - 1900;
  t.Fields.tm_mon = 2;
  t.Fields.tm_mday = 5;
  t.Fields.tm_hour = 14;
  t.Fields.tm_min = 7;
  t.Fields.tm_sec = 9;
  t.OffsetSeconds = offsetSeconds;
  return t;
}

TEST(DefaultOutputPath, ZoneIsZOrTheWholeHoursAndNeverTheMinutes) {
  struct Case {
    int offset;
    const char* name;
  };
  for (const Case& c : {Case{0, "2024-03-05T14-07-09Z-00-logs.zip"}, Case{3600, "2024-03-05T14-07-09+01-00-logs.zip"},
                        Case{5 * 3600 + 1800, "2024-03-05T14-07-09+05-00-logs.zip"},
                        Case{-8 * 3600, "2024-03-05T14-07-09-08-00-logs.zip"},
                        Case{-(3 * 3600 + 1800), "2024-03-05T14-07-09-03-00-logs.zip"},
                        Case{14 * 3600, "2024-03-05T14-07-09+14-00-logs.zip"}}) {
    EXPECT_EQ(DefaultOutputPath("C:\\Users\\admin", At(c.offset)), std::string("C:\\Users\\admin\\") + c.name);
  }
  LocalTime early = At(0);
  early.Fields.tm_mon = 0;
  early.Fields.tm_mday = 1;
  early.Fields.tm_hour = 0;
  early.Fields.tm_min = 0;
  early.Fields.tm_sec = 0;
  EXPECT_EQ(DefaultOutputPath("D:", early), "D:\\2024-01-01T00-00-00Z-00-logs.zip");
}

TEST(DefaultOutputPath, LocalTimeOfThisMachineAgreesWithItsOffset) {
  const TimePoint now = std::chrono::system_clock::now();
  const LocalTime local = ToLocalTime(now);
  EXPECT_EQ(local.OffsetSeconds % 60, 0);
  EXPECT_LE(std::abs(local.OffsetSeconds), 14 * 3600);
  EXPECT_TRUE(WorkingFolder());
}

class CollectLogsTest : public ::testing::Test {
 protected:
  const std::string& LogDir() const { return morvath::common::config::Paths().LogDir; }
  testing::FakeUtil f_;
};

TEST_F(CollectLogsTest, ZipsEveryFileUnderTheLogFolder) {
  f_.file->AddFile(LogDir() + "\\agent.log", "agent lines\r\n");
  f_.file->AddFile(LogDir() + "\\err.log", "");
  f_.file->AddFile(LogDir() + "\\old\\agent.log", "older lines");
  const std::string output = "C:\\out\\logs.zip";
  f_.file->AddDir("C:\\out");
  auto o = testing::RunCapturingStop([&] { runCmd(f_.util, output); });
  EXPECT_EQ(o.exitCode, std::nullopt) << o.err;
  EXPECT_EQ(o.out, "Zipped Log file created in path:C:\\out\\logs.zip");
  auto bytes = f_.file->Contents(output);
  ASSERT_TRUE(bytes);
  auto entries = morvath::common::fs::zip::ReadArchive(*bytes);
  ASSERT_TRUE(entries) << entries.error().Message();
  std::vector<std::string> contents;
  for (const auto& e : *entries) contents.push_back(e.Content);
  EXPECT_THAT(contents, ElementsAre("agent lines\r\n", "", "older lines"));
  EXPECT_THAT((*entries)[0].Name, EndsWith("agent.log"));
}

TEST_F(CollectLogsTest, FailuresEndTheProcessWithTheirMessage) {
  struct Case {
    const char* op;
    const char* message;
  };
  f_.file->AddFile(LogDir() + "\\agent.log", "x");
  for (const Case& c : {Case{"GetFilesInPath", "Error occurred while retrieving the log files, disk gone \n\n"},
                        Case{"ZipFiles", "Error occurred while compressing the log files, disk gone \n\n"}}) {
    SCOPED_TRACE(c.op);
    f_.file->FailNext(c.op, Error("disk gone"));
    auto o = testing::RunCapturingStop([&] { runCmd(f_.util, "C:\\logs.zip"); });
    EXPECT_EQ(o.exitCode, 1);
    EXPECT_EQ(o.err, c.message);
    EXPECT_EQ(o.out, "");
  }
}

TEST_F(CollectLogsTest, CommandTextsAndTheDefaultOutput) {
  auto cmd = ConstructCommand(f_.util);
  EXPECT_EQ(cmd->Name(), "collect-logs");
  EXPECT_EQ(cmd->Short, "Collect log files for Morvath");
  EXPECT_EQ(cmd->Long,
            "Collect log files for Morvath, zip it and place under given directory, E.g \n\tmorvath collect-logs -o "
            "C:\\Mylogs.zip");
  const std::string usage = cmd->UsageText();
  EXPECT_THAT(usage, HasSubstr("-o, --output string   Path to output zipped log files (default \""));
  EXPECT_THAT(usage, HasSubstr("-logs.zip\")"));
}

}  // namespace
}  // namespace morvath::agent::cli::collectlogs
