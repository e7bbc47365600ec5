#include "Agent/task/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <utility>

#include "Common/config/paths.h"
#include "Dependencies/eventlogger/eventlogger.h"

namespace morvath::agent::task {
namespace {

namespace config = morvath::common::config;
using morvath::dependencies::eventlogger::StageEventId;

// The stages a task may run in whose event table does not name it: its
// entries there carry the base 0.
const std::set<std::pair<std::string_view, Stage>> kAllowedWithoutIds = {
    {"executeProgram", Stage::PreReady},
    {"executeScript", Stage::PreReady},
    {"optimizeRilto", Stage::PostReady},
    {"optimizeRilto", Stage::PostReadyUserData},
};

TEST(TaskRows, NamesAreUniqueAndEveryRowIsComplete) {
  std::set<std::string_view> names;
  for (const auto& row : TaskRows()) {
    EXPECT_TRUE(names.insert(row.Name).second) << row.Name << " has two rows";
    EXPECT_EQ(FindTaskRow(row.Name), &row);
    EXPECT_TRUE(row.Construct) << row.Name;
    EXPECT_FALSE(row.AllowedStages.empty()) << row.Name;
    EXPECT_THAT(row.DefaultFrequency, ::testing::AnyOf(Once, Always, ChosenByInput)) << row.Name;
  }
  EXPECT_EQ(names.size(), 20u);
  EXPECT_EQ(FindTaskRow("setTimeZone"), nullptr);
  EXPECT_EQ(FindTaskRow("AddRoutes"), nullptr) << "names are compared exactly";
  for (auto name : BuiltInOnlyTasks) EXPECT_NE(FindTaskRow(name), nullptr) << name;
}

TEST(TaskRows, EveryAllowedStageHasItsEventIds) {
  for (const auto& row : TaskRows()) {
    for (auto stage : row.AllowedStages) {
      const bool exempt = kAllowedWithoutIds.contains({row.Name, stage});
      EXPECT_EQ(TaskEventId(stage, row.Name) == 0, exempt) << row.Name << " in " << stage;
    }
  }
  // Each exception still names a stage the task may run in.
  for (const auto& [name, stage] : kAllowedWithoutIds) EXPECT_TRUE(IsAllowedStage(name, stage)) << name << " " << stage;
}

// A base lies in its stage's thousand, past the stage's own base, on a step
// of ten (the status offsets take the digits below), and no two are alike.
TEST(TaskRows, EventIdsLieInTheirStagesRangeAndAreUnique) {
  std::set<EventId> seen;
  for (const auto& row : TaskRows()) {
    std::set<Stage> stages;
    for (const auto& e : row.Events) {
      SCOPED_TRACE(std::string(row.Name) + " in " + std::string(config::StageText(e.Stage)));
      EXPECT_TRUE(stages.insert(e.Stage).second) << "one base per stage";
      const EventId stageBase = StageEventId(e.Stage);
      ASSERT_NE(stageBase, 0u) << "a stage with event entries";
      EXPECT_EQ(e.Base / 1000, stageBase / 1000);
      EXPECT_GT(e.Base, stageBase);
      EXPECT_EQ(e.Base % 10, 0u);
      EXPECT_TRUE(seen.insert(e.Base).second) << e.Base << " is used twice";
    }
  }
}

TEST(TaskRows, Lookups) {
  struct Case {
    Stage stage;
    std::string_view name;
    EventId base;
    bool allowed;
  };
  for (const auto& c : std::vector<Case>{
           {Stage::PreReady, "setAdminAccount", 3050, true},
           {Stage::Network, "addRoutes", 2010, true},
           {Stage::PostReady, "addRoutes", 6110, true},
           {Stage::PostReadyUserData, "addRoutes", 7110, true},
           {Stage::Boot, "extendRootPartition", 1010, true},
           {Stage::PostReadyUserData, "sysprep", 7100, true},
           {Stage::PostReady, "setWallpaper", 6010, false},  // an identifier for a stage the task is kept out of
           {Stage::PostReadyUserData, "startSormid", 7060, true},
           {Stage::PreReady, "executeScript", 0, true},
           {Stage::SysprepSpecialize, "setAdminAccount", 0, false},
           {Stage::Boot, "addRoutes", 0, false},
           {Stage::PreReady, "SetAdminAccount", 0, false},
           {Stage::Boot, "noSuchTask", 0, false},
       }) {
    EXPECT_EQ(TaskEventId(c.stage, c.name), c.base) << c.name << " in " << c.stage;
    EXPECT_EQ(IsAllowedStage(c.name, c.stage), c.allowed) << c.name << " in " << c.stage;
  }
}

class FixedTask final : public Task {
 public:
  explicit FixedTask(std::optional<Frequency> chosen = std::nullopt) : chosen_(std::move(chosen)) {}
  Result<TaskStatus> Execute(Util&, const TaskStatus&, const Stage&) override { return Fail(Error("not run")); }
  std::optional<Frequency> InputFrequency() const override { return chosen_; }

 private:
  std::optional<Frequency> chosen_;
};

TEST(TaskRows, FrequencyIsTheInputsChoiceElseTheRows) {
  const auto fixed = std::make_shared<FixedTask>();
  EXPECT_EQ(FrequencyOf(TaskWithId(fixed, Stage::Boot, "extendRootPartition", 0)), "once");
  EXPECT_EQ(FrequencyOf(TaskWithId(fixed, Stage::Network, "addRoutes", 0)), "always");
  EXPECT_EQ(FrequencyOf(TaskWithId(fixed, Stage::Boot, "noSuchTask", 0)), "always");
  const auto chosen = std::make_shared<FixedTask>(Frequency(std::string(Always)));
  EXPECT_EQ(FrequencyOf(TaskWithId(chosen, Stage::PostReady, "executeScript", 0)), "always");
  EXPECT_EQ(FrequencyOf(TaskWithId(chosen, Stage::Boot, "extendRootPartition", 0)), "always");
}

}  // namespace
}  // namespace morvath::agent::task
