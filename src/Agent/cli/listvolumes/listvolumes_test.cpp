/*
 * Tests for the list-volumes command, run against a fake Util. The printed output is compared with
 * what PrintDiskInfo produces for a second fake fed the same metadata. A metadata failure is
 * checked on standard error and in the exit code, and the command texts are pinned. List runs
 * runCmd under RunCapturingStop, which collects standard output, standard error and the exit code.
 */
#include "Agent/cli/listvolumes/listvolumes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "Agent/disk/mapping.h"
#include "Common/config/paths.h"
#include "TestSupport/fake_util.h"
#include "TestSupport/stop_outcome.h"

namespace morvath::agent::cli::listvolumes {
namespace {

using ::testing::StartsWith;

testing::StopOutcome List(testing::FakeUtil& f) {
  // exitCode stays nullopt when the run returns without calling Exit.
  return testing::RunCapturingStop([&] { runCmd(f.util); });
}

TEST(ListVolumes, PrintsTheMappingOfTheDiskFacts) {
  testing::FakeUtil f;
  // The listing key names two devices, root and ephemeral0, each resolved through its own key
  // below.
  f.imds->MetaData["/block-device-mapping"] = "root\nephemeral0\n";
  f.imds->MetaData["/block-device-mapping/root"] = "/dev/sda1";
  f.imds->MetaData["/block-device-mapping/ephemeral0"] = "xvdb";
  // What the command prints is the mapping of the same facts.
  testing::FakeUtil same;
  // A separate fake builds the expected text, so computing it leaves the calls recorded on f
  // untouched.
  same.imds->MetaData = f.imds->MetaData;
  // The bundled identification tool, which the mapping runs.
  for (auto* u : {&f, &same}) u->file->AddFile(morvath::common::config::Paths().NvmeIdToolPath, "MZ");
  auto mapping = morvath::agent::disk::GetDiskInfo(*same.util.Imds, *same.util.Logger, *same.util.Wmi,
                                                   *same.util.Runner, *same.util.File, *same.util.Permission);
  ASSERT_TRUE(mapping) << mapping.error().Message();
  std::ostringstream expected;
  morvath::agent::disk::PrintDiskInfo(*mapping, expected);

  auto o = List(f);
  EXPECT_EQ(o.exitCode, std::nullopt) << o.err;
  EXPECT_EQ(o.out, expected.str());
  EXPECT_EQ(f.logger->InitializeCalls(), 1) << "the log files are opened first";
}

TEST(ListVolumes, AFailureGoesToStandardErrorWithALineFeedAndExitsOne) {
  testing::FakeUtil f;
  // A failing listing request makes GetDiskInfo fail; the prefix checked below is that failure's
  // message, and runCmd adds the trailing line feed.
  f.imds->MetaDataErrors["/block-device-mapping"] = Error("The metadata request failed: timeout");
  auto o = List(f);
  EXPECT_EQ(o.exitCode, 1);
  EXPECT_THAT(o.err, StartsWith("Failed to retrieve block device mapping from IMDS: "));
  EXPECT_EQ(o.err.back(), '\n');
  EXPECT_EQ(o.out, "");
}

TEST(ListVolumes, Texts) {
  testing::FakeUtil f;
  auto cmd = ConstructCommand(f.util);
  EXPECT_EQ(cmd->Name(), "list-volumes");
  EXPECT_EQ(cmd->Short, "List volumes attached to this instance");
  EXPECT_EQ(cmd->Long, "List all volumes attached to this instance, including Kelb and ephemeral");
}

}  // namespace
}  // namespace morvath::agent::cli::listvolumes
