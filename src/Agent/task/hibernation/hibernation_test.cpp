/*
 * Tests the hibernation task and its two switches against fakes. The Fixture installs a power
 * manager factory that hands out one shared fake and counts its calls, so a test can tell the
 * task's own manager apart from Util's `f.power`. MetadataAnswers drives Execute through every
 * exact true text and a set of near misses, then checks the console lines, the powercfg arguments
 * recorded by the fake runner and the sleep button action. The failure tests check that each
 * switch stops at its first failing step, logs it at error level and returns the same error.
 */
#include "Agent/task/hibernation/hibernation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Agent/task/power_manager.h"
#include "Common/config/paths.h"
#include "TestSupport/fake_util.h"

namespace morvath::agent::task::hibernation {
namespace {

using ::testing::ElementsAre;
using morvath::testing::FakePowerManager;
using morvath::testing::FakeRunner;
using morvath::testing::FakeUtil;

// A runner answer with only an exit code; with code 1 the runner's Output reports the error text
// "exit status 1", which EnableFailures expects word for word.
FakeRunner::Response Exits(int code) {
  FakeRunner::Response r;
  r.ExitCode = code;
  return r;
}

// A runner answer whose process never starts, so Output returns `err` itself;
// DisableStopsAtTheFirstFailure expects "file not found" unchanged in both the result and the log
// line.
FakeRunner::Response CannotStart(Error err) {
  FakeRunner::Response r;
  r.StartError = std::move(err);
  return r;
}

// A fake util whose tasks make their power managers from one fake.
struct Fixture {
  FakeUtil f;
  std::shared_ptr<FakePowerManager> taskPower = std::make_shared<FakePowerManager>();
  // Counts factory calls; MetadataAnswers expects exactly 1 even for false answers, because
  // Execute builds its manager before it reads the metadata.
  int made = 0;
  ScopedPowerManagerFactory factory{[this] {
    ++made;
    return taskPower;
  }};

  // Execute ignores both the previous status and the stage, so Pending and PreReady are arbitrary.
  Result<TaskStatus> Execute() {
    Hibernation task;
    return task.Execute(f.util, TaskStatus::Pending, Stage::PreReady);
  }
  // Joins the arguments after index 0 of each Output call, since index 0 holds the executable path
  // (see the Disable test); Args {PowercfgExe, "/hibernate", "on"} becomes "/hibernate on".
  std::vector<std::string> PowercfgArgs() const {
    std::vector<std::string> out;
    for (const auto& c : f.runner->CallsOf("Output")) {
      EXPECT_EQ(c.Path, morvath::common::config::Paths().PowercfgExe);
      std::string line;
      for (size_t i = 1; i < c.Args.size(); ++i) line += (i > 1 ? " " : "") + c.Args[i];
      out.push_back(line);
    }
    return out;
  }
};

// An empty input and an input with an unknown key each decode to one task, since the inputs have
// no fields; a top-level YAML list cannot decode and fails.
TEST(HibernationTest, ConstructorAndTable) {
  FakeUtil f;
  auto tasks = InitializeHibernation("", f.util);
  ASSERT_TRUE(tasks) << tasks.error().Message();
  ASSERT_EQ(tasks->size(), 1u);
  EXPECT_TRUE(InitializeHibernation("unknown: 1\n", f.util));
  EXPECT_FALSE(InitializeHibernation("- a\n", f.util));
}

TEST(HibernationTest, MetadataAnswers) {
  struct Case {
    std::string name;
    std::optional<std::string> body;  // nullopt: 404
    bool enabled;
  };
  // The near misses show the comparison is exact: a trailing space, a trailing newline and mixed
  // case all read as false, and so does an empty body, which the client reports as an error with
  // its answer.
  std::vector<Case> cases = {{"404", std::nullopt, false}, {"empty", "", false},       {"yes", "yes", false},
                             {"TRUE blank", "TRUE ", false}, {"line", "true\n", false}, {"False", "False", false},
                             {"tRue", "tRue", false}};
  // Every word in kTrueTexts becomes a case expected to enable, so the table and this test cannot
  // drift apart.
  for (std::string_view word : kTrueTexts) cases.push_back({std::string(word), std::string(word), true});

  for (const auto& c : cases) {
    Fixture x;
    if (c.body) x.f.imds->MetaData["/hibernation/configured"] = *c.body;
    auto status = x.Execute();
    ASSERT_TRUE(status) << c.name << ": " << status.error().Message();
    EXPECT_EQ(*status, TaskStatus::Success) << c.name;
    EXPECT_EQ(x.made, 1) << c.name;
    if (c.enabled) {
      EXPECT_THAT(x.f.logger->Messages(types::LogKind::kConsole),
                  ElementsAre("Message: HibernationEnabled successfully", "HibernationEnabled: true"))
          << c.name;
      EXPECT_THAT(x.PowercfgArgs(), ElementsAre("/hibernate on")) << c.name;
      EXPECT_EQ(x.taskPower->SleepButtonAction(), morvath::sys::power::ActionHibernate) << c.name;
      EXPECT_EQ(x.f.power->Calls().size(), 0u) << "the task uses its own manager, not Util's";
    } else {
      EXPECT_THAT(x.f.logger->Messages(types::LogKind::kConsole), ElementsAre("HibernationEnabled: false")) << c.name;
      EXPECT_TRUE(x.f.runner->Calls().empty()) << c.name;
      EXPECT_TRUE(x.taskPower->Calls().empty()) << c.name;
    }
  }
}

// An error with no answer is returned unchanged, and nothing is logged at any level and nothing is
// run.
TEST(HibernationTest, AMetadataErrorFailsWithoutALogLine) {
  Fixture x;
  x.f.imds->MetaDataErrors["/hibernation/configured"] = Error("IMDS is disabled");
  auto status = x.Execute();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Message(), "IMDS is disabled");
  EXPECT_TRUE(x.f.logger->Lines().empty());
  EXPECT_TRUE(x.f.runner->Calls().empty());
}

// First block: powercfg exits 1, so binding is never tried. Second: powercfg succeeds and binding
// fails. Neither writes a console line, since the success message comes only after both steps.
TEST(HibernationTest, EnableFailures) {
  {
    Fixture x;
    x.f.imds->MetaData["/hibernation/configured"] = "true";
    x.f.runner->Enqueue(Exits(1));
    auto status = x.Execute();
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().Message(), "exit status 1");
    EXPECT_THAT(x.f.logger->Messages(types::LogKind::kError), ElementsAre("Failed to enable hibernation: exit status 1"));
    EXPECT_TRUE(x.taskPower->Calls().empty()) << "no binding after the tool failed";
    EXPECT_TRUE(x.f.logger->Messages(types::LogKind::kConsole).empty());
  }
  {
    Fixture x;
    x.f.imds->MetaData["/hibernation/configured"] = "1";
    x.taskPower->FailOperation("BindHibernateToSleepButton", Error("Access is denied."));
    auto status = x.Execute();
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().Message(), "Access is denied.");
    EXPECT_THAT(x.f.logger->Messages(types::LogKind::kError),
                ElementsAre("Failed to bind hibernation to sleep button: Access is denied."));
    EXPECT_TRUE(x.f.logger->Messages(types::LogKind::kConsole).empty());
  }
}

// The fake is bound first so that unbinding has something to change; ClearCalls drops that setup
// call so only Disable's own calls remain.
TEST(HibernationTest, DisableUnbindsFirstWithUtilsManager) {
  FakeUtil f;
  ASSERT_TRUE(f.power->BindHibernateToSleepButton());
  f.power->ClearCalls();
  ASSERT_TRUE(DisableHibernation(f.util));
  EXPECT_EQ(f.power->SleepButtonAction(), morvath::sys::power::ActionNothing);
  auto runs = f.runner->CallsOf("Output");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_THAT(runs[0].Args, ElementsAre(morvath::common::config::Paths().PowercfgExe, "/hibernate", "off"));
  EXPECT_THAT(f.logger->Messages(types::LogKind::kConsole), ElementsAre("Message: Successfully disabled hibernation"));
}

// First block: the unbind fails, so powercfg never runs. Second: the unbind succeeds but the tool
// cannot start.
TEST(HibernationTest, DisableStopsAtTheFirstFailure) {
  {
    FakeUtil f;
    f.power->FailOperation("UnBindHibernateToSleepButton", Error("no schemes"));
    auto st = DisableHibernation(f.util);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "no schemes");
    EXPECT_TRUE(f.runner->Calls().empty());
    EXPECT_THAT(f.logger->Messages(types::LogKind::kError),
                ElementsAre("Failed to unbind hibernation to sleep button: no schemes"));
  }
  {
    FakeUtil f;
    f.runner->Enqueue(CannotStart(Error("file not found")));
    auto st = DisableHibernation(f.util);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "file not found");
    EXPECT_THAT(f.logger->Messages(types::LogKind::kError), ElementsAre("Failed to disable hibernation: file not found"));
    EXPECT_TRUE(f.logger->Messages(types::LogKind::kConsole).empty());
  }
}

}  // namespace
}  // namespace morvath::agent::task::hibernation
