/*
 * Checks the task table against itself and against the rest of the agent. Each row's name, traits,
 * stages and event bases are checked for consistency. Each listed task's frequency and stages are
 * pinned, and the loader's constructor lookup must build that task's own type. The
 * event-identifier tests tie each row base to StageEventId, so a new row must take a free base
 * inside its stage's thousand. FrequencyOf is checked with a stub task whose InputFrequency is
 * fixed, so the input's choice and the row's default can be told apart.
 */
#include "Agent/task/task_table.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <utility>

#include "Agent/stage/loader.h"
#include "Agent/task/dnssuffix/dnssuffix.h"
#include "Agent/task/hibernation/hibernation.h"
#include "Agent/task/hostname/hostname.h"
#include "Agent/task/initializevolume/initializevolume.h"
#include "Agent/task/jumboframes/jumboframes.h"
#include "Agent/task/monitoron/monitoron.h"
#include "Agent/task/openssh/openssh.h"
#include "Agent/task/rilto/rilto.h"
#include "Agent/task/rootextend/rootextend.h"
#include "Common/config/paths.h"
#include "Dependencies/eventlogger/eventlogger.h"
#include "TestSupport/fake_util.h"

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
    // insert reports false in .second for a name already seen, so a duplicated row fails on its
    // second occurrence.
    EXPECT_TRUE(names.insert(row.Name).second) << row.Name << " has two rows";
    // Pointer equality holds only when the lookup returns an element of the same storage that
    // TaskRows exposes.
    EXPECT_EQ(FindTaskRow(row.Name), &row);
    EXPECT_TRUE(row.Construct) << row.Name;
    EXPECT_FALSE(row.AllowedStages.empty()) << row.Name;
    // A configuration key: lower camel case, letters only.
    ASSERT_FALSE(row.Name.empty());
    // The cast to unsigned char keeps islower and isalpha defined for bytes that would be negative
    // as a plain char.
    EXPECT_TRUE(std::islower(static_cast<unsigned char>(row.Name.front()))) << row.Name;
    EXPECT_TRUE(std::ranges::all_of(row.Name, [](char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }))
        << row.Name;
  }
  // "AddRoutes" differs from the row "addRoutes" only in its first letter's case, so null here
  // shows the lookup does not fold case.
  EXPECT_EQ(FindTaskRow("setTimeZone"), nullptr);
  EXPECT_EQ(FindTaskRow("AddRoutes"), nullptr) << "names are compared exactly";
}

// The traits that the loader and the resume rules read: a built-in-only task
// is one the built-in document schedules, and a task that runs again after a
// restart does so in a stage it may run in.
TEST(TaskRows, TraitsAgreeWithTheRestOfTheRow) {
  std::set<std::string_view> builtInOnly;
  for (const auto& row : TaskRows()) {
    // The name-based query must report exactly the row's flag, for every row.
    EXPECT_EQ(IsBuiltInOnlyTask(row.Name), row.Traits.BuiltInOnly) << row.Name;
    if (row.Traits.BuiltInOnly) {
      builtInOnly.insert(row.Name);
      // A built-in-only task may run only in preReady. It also needs a fixed default frequency,
      // because ChosenByInput would need an input item that never comes.
      EXPECT_THAT(row.AllowedStages, ::testing::ElementsAre(Stage::PreReady)) << row.Name;
      EXPECT_TRUE(row.DefaultFrequency) << row.Name << ": the built-in document gives no inputs";
    }
    if (row.Traits.RunsAgainAfterRestartIn) {
      // Otherwise the stage the resume rules set back to pending would be one in which the stage
      // gate only skips the task.
      EXPECT_TRUE(IsAllowedStage(row.Name, *row.Traits.RunsAgainAfterRestartIn)) << row.Name;
    }
  }
  // The set is pinned, so setting or clearing the trait on any row must also change this list.
  EXPECT_THAT(builtInOnly, ::testing::UnorderedElementsAre("outputLog", "installGrafoManager", "setMonitorOn",
                                                           "setHibernation", "setTpm"));
  EXPECT_FALSE(IsBuiltInOnlyTask("addRoutes"));
  EXPECT_FALSE(IsBuiltInOnlyTask("noSuchTask"));
  // addRoutes is set back to pending in its network stage on resume, so it runs again at every
  // boot.
  EXPECT_EQ(FindTaskRow("addRoutes")->Traits.RunsAgainAfterRestartIn, Stage::Network);
}

// Each task as its row registers it: its frequency, its stages, and the
// constructor that the engine finds by its name makes the task's own type.
TEST(TaskRows, EachTaskIsRegisteredWithItsRow) {
  using Made = bool (*)(const Task*);
  // frequency is ChosenByInput (nullopt) for tasks whose input items must choose; a null isItsType
  // means the constructor is only looked up, never called.
  struct Case {
    std::string_view name;
    std::optional<Frequency> frequency;
    std::vector<Stage> stages;
    std::string_view inputs;  // what its constructor accepts
    Made isItsType;           // none: only that the constructor exists
  };
  using enum morvath::agent::Stage;
  const std::vector<Case> cases = {
      {"setAdminAccount", Frequency::Once, {PreReady}, "", nullptr},
      {"outputLog", Frequency::Always, {PreReady}, "", nullptr},
      {"setDnsSuffix", Frequency::Always, {PreReady}, "",
       [](const Task* t) { return dynamic_cast<const dnssuffix::DnsSuffix*>(t) != nullptr; }},
      {"executeProgram", ChosenByInput, {PreReady, PostReady, PostReadyUserData}, "", nullptr},
      {"executeScript", ChosenByInput, {PreReady, PostReady, PostReadyUserData}, "", nullptr},
      {"installGrafoManager", Frequency::Once, {PreReady}, "", nullptr},
      {"setHibernation", Frequency::Always, {PreReady}, "",
       [](const Task* t) { return dynamic_cast<const hibernation::Hibernation*>(t) != nullptr; }},
      {"setHostName", Frequency::Always, {PostReady, PostReadyUserData}, "hostName: web-01\n",
       [](const Task* t) { return dynamic_cast<const hostname::HostName*>(t) != nullptr; }},
      {"initializeVolume", Frequency::Always, {PostReady, PostReadyUserData}, "initialize: all\n",
       [](const Task* t) { return dynamic_cast<const initializevolume::VolumeInitialization*>(t) != nullptr; }},
      {"enableJumboFrames", Frequency::Always, {PostReady, PostReadyUserData}, "",
       [](const Task* t) { return dynamic_cast<const jumboframes::JumboFrames*>(t) != nullptr; }},
      {"setMonitorOn", Frequency::Always, {PreReady}, "",
       [](const Task* t) { return dynamic_cast<const monitoron::MonitorOn*>(t) != nullptr; }},
      {"enableOpenSsh", Frequency::Once, {PreReady, PostReadyUserData}, "",
       [](const Task* t) { return dynamic_cast<const openssh::OpenSsh*>(t) != nullptr; }},
      {"optimizeRilto", Frequency::Always, {PostReady, PostReadyUserData}, "",
       [](const Task* t) { return dynamic_cast<const rilto::RiltoOptimize*>(t) != nullptr; }},
      {"extendRootPartition", Frequency::Once, {Boot}, "",
       [](const Task* t) { return dynamic_cast<const rootextend::RootExtend*>(t) != nullptr; }},
      {"addRoutes", Frequency::Always, {Network, PostReady, PostReadyUserData}, "", nullptr},
      {"startSormid", Frequency::Always, {PostReadyUserData, PostReady}, "", nullptr},
      {"sysprep", Frequency::Once, {PostReadyUserData}, "", nullptr},
      {"setTpm", Frequency::Once, {PreReady}, "", nullptr},
      {"setWallpaper", Frequency::Always, {PreReady, PostReadyUserData}, "", nullptr},
      {"writeFile", ChosenByInput, {PostReady, PostReadyUserData}, "", nullptr},
  };
  // Supplies the util that each constructor takes; one instance serves every case.
  morvath::testing::FakeUtil f;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TaskRow* row = FindTaskRow(c.name);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->DefaultFrequency, c.frequency);
    EXPECT_EQ(row->AllowedStages, c.stages);
    // registered carries the lookup's outcome: the first check is that the name is known to the
    // loader, and the second is that the constructor it holds is non-empty.
    auto registered = morvath::agent::stage::GetTaskConstructor(c.name);
    ASSERT_TRUE(registered);
    EXPECT_TRUE(static_cast<bool>(*registered));
    if (c.isItsType == nullptr) continue;
    // inputs is the least YAML the constructor accepts: setHostName needs "hostName: web-01" and
    // initializeVolume needs "initialize: all", while an empty string serves the others called
    // here.
    auto made = (*registered)(std::string(c.inputs), f.util);
    ASSERT_TRUE(made) << made.error().Message();
    ASSERT_FALSE(made->empty());
    // Only the first task of the returned list is checked, with dynamic_cast, so a row wired to
    // another task's constructor fails here.
    EXPECT_TRUE(c.isItsType(made->front().get()));
  }
}

TEST(TaskRows, EveryAllowedStageHasItsEventIds) {
  for (const auto& row : TaskRows()) {
    for (auto stage : row.AllowedStages) {
      // A listed pair must give base 0 and every other allowed stage a nonzero base, so both a
      // missing and an unexpected identifier fail.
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
      // A second StageEvent for the same stage in one row fails here.
      EXPECT_TRUE(stages.insert(e.Stage).second) << "one base per stage";
      const EventId stageBase = StageEventId(e.Stage);
      ASSERT_NE(stageBase, 0u) << "a stage with event entries";
      // Worked example: for addRoutes in postReady with base 6110, the stage's own base must lie
      // in 6000..6999 and below 6110, and 6110 % 10 == 0.
      EXPECT_EQ(e.Base / 1000, stageBase / 1000);
      EXPECT_GT(e.Base, stageBase);
      EXPECT_EQ(e.Base % 10, 0u);
      // seen spans all rows, so a base reused by another task or another stage fails.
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
  // The identifier and the gate are checked separately, because neither implies the other.
  // setWallpaper has 6010 in postReady but is not allowed there, while executeScript is allowed in
  // preReady with base 0.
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
  // Messages name the stages in walk order, whatever the row's order.
  EXPECT_EQ(AllowedStagesText("startSormid"), "postReady, postReadyUserData");
  // A single stage gives no separator, and a name without a row gives an empty string rather than
  // an error.
  EXPECT_EQ(AllowedStagesText("setAdminAccount"), "preReady");
  EXPECT_EQ(AllowedStagesText("noSuchTask"), "");
}

// A stub whose only behaviour is the input frequency it was built with; Execute always fails,
// since these tests only read its frequency.
class FixedTask final : public Task {
 public:
  explicit FixedTask(std::optional<Frequency> chosen = std::nullopt) : chosen_(std::move(chosen)) {}
  Result<TaskStatus> Execute(Util&, const TaskStatus&, const Stage&) override { return Fail(Error("not run")); }
  std::optional<Frequency> InputFrequency() const override { return chosen_; }

 private:
  std::optional<Frequency> chosen_;
};

// FrequencyOf takes the row default from the name carried in TaskWithId, so the same stub gives
// Once for extendRootPartition and Always for addRoutes.
TEST(TaskRows, FrequencyIsTheInputsChoiceElseTheRows) {
  const auto fixed = std::make_shared<FixedTask>();
  EXPECT_EQ(FrequencyOf(TaskWithId(fixed, Stage::Boot, "extendRootPartition", 0)), Frequency::Once);
  EXPECT_EQ(FrequencyOf(TaskWithId(fixed, Stage::Network, "addRoutes", 0)), Frequency::Always);
  // A name without a row falls back to Always.
  EXPECT_EQ(FrequencyOf(TaskWithId(fixed, Stage::Boot, "noSuchTask", 0)), Frequency::Always);
  const auto chosen = std::make_shared<FixedTask>(Frequency::Always);
  // The input's choice wins over the row: extendRootPartition's row says Once, yet Always comes
  // back.
  EXPECT_EQ(FrequencyOf(TaskWithId(chosen, Stage::PostReady, "executeScript", 0)), Frequency::Always);
  EXPECT_EQ(FrequencyOf(TaskWithId(chosen, Stage::Boot, "extendRootPartition", 0)), Frequency::Always);
}

}  // namespace
}  // namespace morvath::agent::task
