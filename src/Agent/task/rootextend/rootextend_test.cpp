/*
 * Tests of the root-extend task with a fake runner, file system and logger. Scripts lists every
 * temporary script path left in the fake file system, so each test can check that none remains.
 * The cases cover input decoding, the three diskpart outcomes, the script's contents at the moment
 * diskpart runs, and failures while making the script.
 */
#include "Agent/task/rootextend/rootextend.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Common/config/paths.h"
#include "TestSupport/fake_util.h"

namespace morvath::agent::task::rootextend {
namespace {

using ::testing::ElementsAre;
using morvath::testing::FakeRunner;
using morvath::testing::FakeUtil;

// Every temporary script the task made, with whether it is still there.
std::vector<std::string> Scripts(FakeUtil& f) {
  std::vector<std::string> out;
  for (const auto& p : f.file->AllPaths())
    if (p.find("diskScript") != std::string::npos) out.push_back(p);
  return out;
}

TEST(RootExtendTest, ConstructorAndTable) {
  FakeUtil f;
  auto tasks = InitializeRootExtend("", f.util);
  ASSERT_TRUE(tasks);
  // "- a\n" does not decode into the field-less task.
  EXPECT_FALSE(InitializeRootExtend("- a\n", f.util));
}

// Whatever diskpart answers the task succeeds, its script is gone, and a
// refusal is logged with diskpart's code and output.
TEST(RootExtendTest, DiskpartOutcomes) {
  struct Case {
    std::string name;
    FakeRunner::Response response;
    std::vector<std::string> warn;
  };
  // Three runner answers: a clean run, a run exiting with code 2 and diagnostic output, and a
  // start failure with no exit code.
  FakeRunner::Response ok;
  ok.Stdout = "DiskPart successfully extended the volume.\r\n";
  FakeRunner::Response refused;
  refused.ExitCode = 2;
  refused.Stdout = "Virtual Disk Service error:\r\nThere is not enough usable space for this operation.\r\n";
  FakeRunner::Response missing;
  missing.StartError = Error("The system cannot find the file specified.");
  const std::vector<Case> cases = {
      {"extended", ok, {}},
      {"no free space", refused,
       {"diskpart.exe exited with code 2. Output: Virtual Disk Service error:\r\nThere is not enough usable space for "
        "this operation.\r\n"}},
      {"cannot start", missing, {"diskpart.exe could not be run: The system cannot find the file specified.. Output: "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeUtil f;
    f.runner->SetDefault(c.response);
    RootExtend task;
    auto st = task.Execute(f.util, TaskStatus::Pending, Stage::Boot);
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(*st, TaskStatus::Success);
    auto runs = f.runner->CallsOf("Output");
    ASSERT_EQ(runs.size(), 1u);
    // The command is the configured diskpart path, "/s", and the script path.
    ASSERT_EQ(runs[0].Args.size(), 3u);
    EXPECT_EQ(runs[0].Args[0], morvath::common::config::Paths().DiskpartExe);
    EXPECT_EQ(runs[0].Args[1], "/s");
    EXPECT_THAT(runs[0].Args[2], ::testing::HasSubstr("diskScript"));
    EXPECT_TRUE(Scripts(f).empty()) << "the script is deleted";
    EXPECT_EQ(f.logger->Messages(types::LogKind::kWarn), c.warn);
    EXPECT_THAT(f.logger->Messages(types::LogKind::kInfo),
                ElementsAre("Running boot volume extension.", "Finished boot volume extension."));
  }
}

TEST(RootExtendTest, TheScriptHoldsTheThreeLines) {
  FakeUtil f;
  // Captures the script inside Output, because by the time Execute returns the file has been
  // deleted. A missing file shows as "<missing>".
  struct Reader : FakeRunner {
    using FakeRunner::FakeRunner;
    FakeUtil* f = nullptr;
    std::string script;
    types::OutputResult Output(types::Command& c) override {
      script = f->file->Contents(c.Args.back()).value_or("<missing>");
      return FakeRunner::Output(c);
    }
  };
  auto reader = std::make_shared<Reader>(f.file.get());
  reader->f = &f;
  f.util.Runner = reader;
  RootExtend task;
  ASSERT_TRUE(task.Execute(f.util, TaskStatus::Pending, Stage::Boot));
  // The three lines are joined by "\n" with no trailing newline.
  EXPECT_EQ(reader->script, "Select Disk 0\nSelect Volume C\nExtend");
}

TEST(RootExtendTest, ScriptFailuresFailTheTaskAndLeaveNoScript) {
  struct Case {
    std::string op;
    std::string log;
  };
  // Failing TempFile or WriteToFile returns the file system's error unchanged, logs one error
  // line, never runs diskpart, and leaves no script behind.
  for (const auto& c : std::vector<Case>{{"TempFile", "Error while creating tmp diskpart script, disk full"},
                                         {"WriteToFile", "Error while writing cmd to tmp diskpart script: disk full"}}) {
    SCOPED_TRACE(c.op);
    FakeUtil f;
    f.file->FailNext(c.op, Error("disk full"));
    RootExtend task;
    auto st = task.Execute(f.util, TaskStatus::Pending, Stage::Boot);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "disk full");
    EXPECT_THAT(f.logger->Messages(types::LogKind::kError), ElementsAre(c.log));
    EXPECT_TRUE(f.runner->Calls().empty());
    EXPECT_TRUE(Scripts(f).empty());
  }
}

}  // namespace
}  // namespace morvath::agent::task::rootextend
