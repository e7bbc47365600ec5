// Hibernation through the production runner. Wine has no powercfg.exe: its
// path points at the test build's stand-in, which records its arguments.
// The power settings themselves stay fakes (Wine has no power schemes).
// The fakes come before <windows.h>, whose macros (StartService) would
// rename their members.
#include "TestSupport/fake_util.h"

#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Agent/task/hibernation/hibernation.h"
#include "Agent/task/power_manager.h"
#include "Common/config/paths.h"
#include "Common/process/env.h"
#include "Common/runner/real_runner.h"
#include "TestSupport/scratch_folder_win.h"
#include "TestSupport/standin_win.h"

namespace morvath::agent::task::hibernation {
namespace {

using ::testing::ElementsAre;
using morvath::testing::FakePowerManager;
using morvath::testing::FakeUtil;
using types::LogKind;

// Each test runs the real runner against a recording executable placed at PowercfgExe; it appends
// each run's arguments, one line per run, to calls.txt in a fresh scratch folder named by
// MORVATH_POWERCFG_RECORD.
class HibernationWinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    paths_.emplace([](morvath::common::config::PathValues& p) {
      p.PowercfgExe = morvath::testing::TestDoubleWinPath(MORVATH_TESTDOUBLES_DIR "/powercfg_standin.exe");
    });
    dir_ = morvath::testing::MakeScratchFolder("morvath-hibernation");
    record_.emplace("MORVATH_POWERCFG_RECORD", dir_ + "\\calls.txt");
    // Only the runner is real; IMDS, the logger and both power managers stay FakeUtil fakes.
    f_.util.Runner = std::make_shared<morvath::common::runner::RealRunner>();
  }
  // Undoes SetUp in reverse order: the environment variable, then the path override, then the
  // folder.
  void TearDown() override {
    record_.reset();
    paths_.reset();
    morvath::testing::RemoveScratchFolder(dir_);
  }
  std::string Calls() { return morvath::testing::ReadWholeFile(dir_ + "\\calls.txt"); }

  FakeUtil f_;
  std::optional<morvath::common::config::ScopedPaths> paths_;
  std::string dir_;
  std::optional<morvath::common::process::ScopedEnvVar> record_;
};

TEST_F(HibernationWinTest, TheTaskTurnsHibernationOnWithThePowerTool) {
  auto manager = std::make_shared<FakePowerManager>();
  ScopedPowerManagerFactory factory([&] { return manager; });
  f_.imds->MetaData["/hibernation/configured"] = "true";
  Hibernation task;
  auto status = task.Execute(f_.util, TaskStatus::Pending, Stage::PreReady);
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_EQ(*status, TaskStatus::Success);
  EXPECT_EQ(Calls(), "/hibernate on\n");
  EXPECT_EQ(manager->SleepButtonAction(), morvath::sys::power::ActionHibernate);
  EXPECT_THAT(f_.logger->Messages(LogKind::kConsole),
              ElementsAre("Message: HibernationEnabled successfully", "HibernationEnabled: true"));
}

TEST_F(HibernationWinTest, DisableRunsThePowerToolAfterUnbinding) {
  ASSERT_TRUE(DisableHibernation(f_.util));
  EXPECT_EQ(Calls(), "/hibernate off\n");
  // The unbind goes through Util's `f_.power`, not a factory-made manager; the calls file shows
  // the tool ran once with "off".
  EXPECT_EQ(f_.power->Calls()[0].op, "UnBindHibernateToSleepButton");
}

// MORVATH_POWERCFG_EXIT and MORVATH_POWERCFG_STDERR make the recording executable exit 1 with that
// text. The message is whatever the real runner builds, so the log line is compared with the
// returned error rather than with fixed text.
TEST_F(HibernationWinTest, APowerToolFailureIsLoggedAndReturned) {
  morvath::common::process::ScopedEnvVar code("MORVATH_POWERCFG_EXIT", "1");
  morvath::common::process::ScopedEnvVar err("MORVATH_POWERCFG_STDERR", "The request is not supported.\r\n");
  FakePowerManager manager;
  auto st = EnableHibernation(f_.util, manager);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().ExitCode(), 1);
  EXPECT_THAT(f_.logger->Messages(LogKind::kError),
              ElementsAre("Failed to enable hibernation: " + st.error().Message()));
  EXPECT_TRUE(manager.Calls().empty()) << "no binding after the tool failed";

  // The variables are still set, so the off run fails as well; the calls file keeps both runs in
  // order, showing that each switch still reached the tool.
  auto off = DisableHibernation(f_.util);
  ASSERT_FALSE(off);
  EXPECT_TRUE(f_.logger->Contains(LogKind::kError, "Failed to disable hibernation: "));
  EXPECT_EQ(Calls(), "/hibernate on\n/hibernate off\n");
}

}  // namespace
}  // namespace morvath::agent::task::hibernation
