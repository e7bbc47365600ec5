/*
 * Checks the monitor task's construction, that each run builds its own power manager through a
 * scoped test factory rather than using Util's, and that a power failure ends the run after the
 * first log line with the manager's error unchanged.
 */
#include "Agent/task/monitoron/monitoron.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Agent/task/power_manager.h"
#include "TestSupport/fake_util.h"

namespace morvath::agent::task::monitoron {
namespace {

using ::testing::ElementsAre;
using morvath::testing::FakePowerManager;
using morvath::testing::FakeUtil;

TEST(MonitorOnTest, ConstructorAndTable) {
  FakeUtil f;
  auto tasks = InitializeMonitorOn("", f.util);
  ASSERT_TRUE(tasks) << tasks.error().Message();
  ASSERT_EQ(tasks->size(), 1u);
  // Text that does not decode into the field-less inputs makes initialization fail.
  EXPECT_FALSE(InitializeMonitorOn("[1]\n", f.util));
}

TEST(MonitorOnTest, EachRunMakesItsOwnManager) {
  FakeUtil f;
  std::vector<std::shared_ptr<FakePowerManager>> made;
  // Every manager the factory hands out is recorded, so two runs must yield two separate managers,
  // both switched on.
  ScopedPowerManagerFactory factory([&] {
    made.push_back(std::make_shared<FakePowerManager>());
    return made.back();
  });
  MonitorOn task;
  for (int run = 0; run < 2; ++run) {
    auto status = task.Execute(f.util, TaskStatus::Pending, Stage::PreReady);
    ASSERT_TRUE(status) << status.error().Message();
    EXPECT_EQ(*status, TaskStatus::Success);
  }
  ASSERT_EQ(made.size(), 2u);
  for (const auto& m : made) EXPECT_TRUE(m->MonitorAlwaysOn());
  // The FakeUtil's own power manager stays untouched, showing the task never uses it.
  EXPECT_FALSE(f.power->MonitorAlwaysOn()) << "Util's manager is not the task's";
  EXPECT_THAT(f.logger->Messages(types::LogKind::kInfo),
              ElementsAre("Set monitor to always on.", "Successfully set monitor to always on.",
                          "Set monitor to always on.", "Successfully set monitor to always on."));
}

TEST(MonitorOnTest, APowerFailureFailsTheTask) {
  FakeUtil f;
  auto manager = std::make_shared<FakePowerManager>();
  manager->FailOperation("SetMonitorAlwaysOn", Error("The parameter is incorrect."));
  ScopedPowerManagerFactory factory([&] { return manager; });
  MonitorOn task;
  auto status = task.Execute(f.util, TaskStatus::Pending, Stage::PreReady);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Message(), "The parameter is incorrect.");
  // Only the first message appears: the failure returns before the success line is logged.
  EXPECT_THAT(f.logger->Messages(types::LogKind::kInfo), ElementsAre("Set monitor to always on."));
}

}  // namespace
}  // namespace morvath::agent::task::monitoron
