/*
 * Checks the task table: unique names with complete rows, event identifiers for every allowed
 * stage except a listed few, identifiers placed within their stage's range, single lookups of
 * identifiers and allowed stages, and how a wrapped task's run frequency is chosen. FixedTask
 * never runs and only reports an optional input frequency.
 */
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
const std::set<std::pair<std::string_view, std::string_view>> kAllowedWithoutIds = {
    {"executeProgram", "preReady"},
    {"executeScript", "preReady"},
    {"optimizeRilto", "postReady"},
    {"optimizeRilto", "postReadyUserData"},
};

TEST(TaskRows, NamesAreUniqueAndEveryRowIsComplete) {
  std::set<std::string_view> names;
  for (const auto& row : TaskRows()) {
    EXPECT_TRUE(names.insert(row.Name).second) << row.Name << " has two rows";
    // Lookup by name returns the very row in the table, not a copy.
    EXPECT_EQ(FindTaskRow(row.Name), &row);
    EXPECT_TRUE(row.Construct) << row.Name;
    EXPECT_FALSE(row.AllowedStages.empty()) << row.Name;
    for (auto stage : row.AllowedStages) EXPECT_TRUE(config::IsStage(stage)) << row.Name << " " << stage;
    EXPECT_THAT(row.DefaultFrequency, ::testing::AnyOf(Once, Always, ChosenByInput)) << row.Name;
  }
  // Exactly twenty rows; "setTimeZone" has none, and lookup is case-sensitive.
  EXPECT_EQ(names.size(), 20u);
  EXPECT_EQ(FindTaskRow("setTimeZone"), nullptr);
  EXPECT_EQ(FindTaskRow("AddRoutes"), nullptr) << "names are compared exactly";
  // Every built-in-only task name must also have a row.
  for (auto name : BuiltInOnlyTasks) EXPECT_NE(FindTaskRow(name), nullptr) << name;
}

TEST(TaskRows, EveryAllowedStageHasItsEventIds) {
  for (const auto& row : TaskRows()) {
    for (auto stage : row.AllowedStages) {
      const bool exempt = kAllowedWithoutIds.contains({row.Name, stage});
      // Both directions hold: an exempt pair must give 0 and every other allowed pair a nonzero
      // base.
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
    std::set<std::string_view> stages;
    for (const auto& e : row.Events) {
      SCOPED_TRACE(std::string(row.Name) + " in " + std::string(e.Stage));
      EXPECT_TRUE(stages.insert(e.Stage).second) << "one base per stage";
      const EventId stageBase = StageEventId(e.Stage);
      ASSERT_NE(stageBase, 0u) << "a stage with event entries";
      // For example addRoutes in postReady has base 6110, so its stage base must lie between 6000
      // and 6109, and 6110 ends in 0.
      EXPECT_EQ(e.Base / 1000, stageBase / 1000);
      EXPECT_GT(e.Base, stageBase);
      EXPECT_EQ(e.Base % 10, 0u);
      // Bases are unique across all rows and stages, not only within one task.
      EXPECT_TRUE(seen.insert(e.Base).second) << e.Base << " is used twice";
    }
  }
}

TEST(TaskRows, Lookups) {
  struct Case {
    std::string_view stage, name;
    EventId base;
    bool allowed;
  };
  // setWallpaper has a postReady identifier yet is not allowed there, so identifiers and allowed
  // stages are looked up separately; unknown names, wrong case and stages without an entry give 0.
  for (const auto& c : std::vector<Case>{
           {"preReady", "setAdminAccount", 3050, true},
           {"network", "addRoutes", 2010, true},
           {"postReady", "addRoutes", 6110, true},
           {"postReadyUserData", "addRoutes", 7110, true},
           {"boot", "extendRootPartition", 1010, true},
           {"postReadyUserData", "sysprep", 7100, true},
           {"postReady", "setWallpaper", 6010, false},  // an identifier for a stage the task is kept out of
           {"postReadyUserData", "startSormid", 7060, true},
           {"preReady", "executeScript", 0, true},
           {"sysprepSpecialize", "setAdminAccount", 0, false},
           {"boot", "addRoutes", 0, false},
           {"preReady", "SetAdminAccount", 0, false},
           {"boot", "noSuchTask", 0, false},
       }) {
    EXPECT_EQ(TaskEventId(c.stage, c.name), c.base) << c.name << " in " << c.stage;
    EXPECT_EQ(IsAllowedStage(c.name, c.stage), c.allowed) << c.name << " in " << c.stage;
  }
}

// Execute always fails, so the task serves only to carry InputFrequency.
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
  // With no input choice the row's default is used: extendRootPartition gives "once", addRoutes
  // "always", and a name with no row also "always".
  EXPECT_EQ(FrequencyOf(TaskWithId(fixed, "boot", "extendRootPartition", 0)), "once");
  EXPECT_EQ(FrequencyOf(TaskWithId(fixed, "network", "addRoutes", 0)), "always");
  EXPECT_EQ(FrequencyOf(TaskWithId(fixed, "boot", "noSuchTask", 0)), "always");
  const auto chosen = std::make_shared<FixedTask>(Frequency(std::string(Always)));
  // A choice from the inputs wins over the row, turning extendRootPartition's "once" into
  // "always".
  EXPECT_EQ(FrequencyOf(TaskWithId(chosen, "postReady", "executeScript", 0)), "always");
  EXPECT_EQ(FrequencyOf(TaskWithId(chosen, "boot", "extendRootPartition", 0)), "always");
}

}  // namespace
}  // namespace morvath::agent::task
