// "extendRootPartition" with the real command runner and file system
// against a recording stand-in of diskpart.exe.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Agent/task/rootextend/rootextend.h"
#include "Common/config/paths.h"
#include "Common/fs/standard_file.h"
#include "Common/runner/real_runner.h"
#include "TestSupport/fake_util.h"
#include "TestSupport/standin_win.h"

namespace morvath::agent::task::rootextend {
namespace {

using ::testing::ElementsAre;

TEST(RootExtendOnWineTest, DiskpartReadsTheScriptWhichIsGoneAfterwards) {
  for (int code : {0, 2}) {
    SCOPED_TRACE(code);
    morvath::testing::StandinFolder standins;
    standins.Write("answer.txt", "There is not enough usable space for this operation.\r\n");
    if (code != 0) standins.Write("diskpart.rules", "2\t/s\tanswer.txt\n");
    morvath::common::config::ScopedPaths scopedPaths([&](morvath::common::config::PathValues& p) {
      p.DiskpartExe = morvath::testing::TestDoubleWinPath(MORVATH_DISKPART_STANDIN);
      p.LocalTempDir = standins.Dir();
    });

    morvath::testing::FakeUtil f;
    // Real runner and file system, so the script really exists on disk while the process runs.
    f.util.Runner = std::make_shared<morvath::common::runner::RealRunner>();
    f.util.File = std::make_shared<morvath::common::fs::StandardFile>();
    auto st = RootExtend().Execute(f.util, TaskStatus::Pending, Stage::Boot);
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(*st, TaskStatus::Success);

    auto calls = standins.Calls("diskpart");
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_EQ(calls[0].size(), 2u);
    EXPECT_EQ(calls[0][0], "/s");
    EXPECT_EQ(standins.Record("diskpart", "script"), "Select Disk 0\nSelect Volume C\nExtend");
    // The same path read after the run gives "<missing>", since the scope guard deleted it.
    EXPECT_EQ(morvath::testing::ReadWholeFile(calls[0][1]), "<missing>") << "the script is deleted";
    if (code == 0) {
      EXPECT_TRUE(f.logger->Messages(types::LogKind::kWarn).empty());
    } else {
      EXPECT_THAT(f.logger->Messages(types::LogKind::kWarn),
                  ElementsAre("diskpart.exe exited with code 2. Output: There is not enough usable space for this "
                              "operation.\r\n"));
    }
  }
}

}  // namespace
}  // namespace morvath::agent::task::rootextend
