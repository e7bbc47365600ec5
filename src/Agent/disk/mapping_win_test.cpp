// The identification tool started for real (a recording stand-in that
// prints the tool's blocks) and its output read back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Agent/disk/mapping.h"
#include "Common/config/paths.h"
#include "Common/fs/standard_file.h"
#include "Common/runner/real_runner.h"
#include "TestSupport/fake_util.h"
#include "TestSupport/standin_win.h"

namespace morvath::agent::disk {
namespace {

using ::testing::ElementsAre;

TEST(MappingOnWineTest, TheBundledToolRunsWithoutArguments) {
  morvath::testing::StandinFolder standins;
  standins.Write("blocks.txt", "\r\nDisk Number: 0\r\nVolume ID: vol0a1\r\nDevice Name: sda1\r\n\r\n"
                               "Disk Number: 1\r\nVolume ID: vol0b2\r\nDevice Name: xvdf\r\n");
  standins.Write("kelbnvme.rules", "0\t\tblocks.txt\n");
  morvath::common::config::ScopedPaths scopedPaths([&](morvath::common::config::PathValues& p) {
    p.NvmeIdToolPath = morvath::testing::TestDoubleWinPath(MORVATH_KELBNVME_STANDIN);
    p.SharedNvmeIdToolPath = standins.Path("absent\\kelbnvme-id.exe");
  });

  morvath::testing::FakeUtil f;
  morvath::common::runner::RealRunner runner;
  morvath::common::fs::StandardFile files;
  auto got = GetKelbNvmeIds(runner, *f.logger, files, *f.permission, false);
  standins.Write("kelbnvme.rules", "5\t\t\n");
  auto failed = GetKelbNvmeIds(runner, *f.logger, files, *f.permission, true);

  ASSERT_FALSE(got.Err) << got.Err->Message();
  EXPECT_EQ(got.Ids, (std::vector<KelbNvmeId>{{"0", "vol0a1", "sda1"}, {"1", "vol0b2", "xvdf"}}));
  // Both runs are recorded, and each has the single empty entry that the test takes to mean no
  // arguments were passed.
  EXPECT_THAT(standins.Calls("kelbnvme"), ElementsAre(ElementsAre(""), ElementsAre("")));
  // The failing second run, like any non-zero exit, gives no records and no error, only an info
  // message.
  EXPECT_FALSE(failed.Err);
  EXPECT_TRUE(failed.Ids.empty());
  EXPECT_THAT(f.logger->Messages(types::LogKind::kInfo),
              ::testing::Contains("Encountered an error while calling kelbnvme-id.exe: exit status 5"));
}

}  // namespace
}  // namespace morvath::agent::disk
