/*
 * Unit tests for the executeProgram task, run against fake utilities. They decode YAML inputs into
 * tasks, check the exact error text for refused inputs, and run single tasks. For each run they
 * check the runner call, the inputs file written into a new temporary folder, the info log lines
 * and the status or error chosen for each exit code. The fixture pins the agent's temporary folder
 * and gives environment expansion one known variable, so the expanded paths and the folder names
 * in log messages are predictable.
 */
#include "Agent/task/executeprogram/executeprogram.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Common/config/paths.h"
#include "TestSupport/fake_util.h"

namespace morvath::agent::task::executeprogram {
namespace {

using ::testing::ElementsAre;

class ExecuteProgramTest : public ::testing::Test {
 protected:
  // Overrides LocalTempDir for the fixture's lifetime. The run test expects its work folder,
  // ending in "Morvath1", to be created directly under this path.
  morvath::common::config::ScopedPaths paths_{[](morvath::common::config::PathValues& p) {
    p.LocalTempDir = R"(C:\Windows\system32\config\systemprofile\AppData\Local\Temp)";
  }};

  // Decodes the YAML and expects it to succeed. It returns null when decoding fails or yields
  // anything but exactly one task, so callers must ASSERT_TRUE on the result before using it.
  std::shared_ptr<ExecuteProgram> One(const std::string& yaml) {
    auto tasks = InitializeExecuteProgram(TaskInputs(yaml, &environment_), f_.util);
    EXPECT_TRUE(tasks) << tasks.error().Message();
    if (!tasks || tasks->size() != 1) return nullptr;
    return std::dynamic_pointer_cast<ExecuteProgram>(tasks->front());
  }

  testing::FakeUtil f_;
  // Only PROGRAMFILES is defined. The first test writes %ProgramFiles% in mixed case and still
  // expects it expanded, while %TEMP% in the arguments is expected to stay as written.
  EnvironmentExpansion environment_{{{"PROGRAMFILES", R"(C:\Program Files)"}}, nullptr};
};

// Two items decode to two tasks in list order. The second item has no arguments, which is
// accepted.
TEST_F(ExecuteProgramTest, OneTaskPerItemInOrder) {
  auto tasks = InitializeExecuteProgram(TaskInputs(R"(
- frequency: once
  path: '%ProgramFiles%\Tool\tool.exe'
  arguments: ['-x', '%TEMP%', 'a b']
  runAs: localSystem
- frequency: always
  path: C:\second.exe
  runAs: localSystem
)", &environment_), f_.util);
  ASSERT_TRUE(tasks) << tasks.error().Message();
  ASSERT_EQ(tasks->size(), 2u);
  auto first = std::dynamic_pointer_cast<ExecuteProgram>((*tasks)[0]);
  auto second = std::dynamic_pointer_cast<ExecuteProgram>((*tasks)[1]);
  ASSERT_TRUE(first && second);
  // The path is expanded while decoding: '%ProgramFiles%\Tool\tool.exe' becomes C:\Program
  // Files\Tool\tool.exe.
  EXPECT_EQ(first->Path.str(), R"(C:\Program Files\Tool\tool.exe)");
  // Arguments are passed as written.
  EXPECT_THAT(first->Arguments, ElementsAre("-x", "%TEMP%", "a b"));
  EXPECT_EQ(first->InputFrequency(), Frequency::Once);
  EXPECT_EQ(second->Path.str(), R"(C:\second.exe)");
  EXPECT_EQ(second->InputFrequency(), Frequency::Always);
}

TEST_F(ExecuteProgramTest, RefusedInputs) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "Expected required valid 'inputs' for executeProgram task"},
      {"[]", "Expected required valid 'inputs' for executeProgram task (line 1, column 1)"},
      {"- {}", "Expected required field 'path' for executeProgram task (line 1, column 3)"},
      {"- {frequency: once, runAs: localSystem}", "Expected required field 'path' for executeProgram task (line 1, column 3)"},
      {"- {path: a.exe, frequency: once}", "Expected required field 'runAs' for executeProgram task (line 1, column 3)"},
      {"- {path: a.exe, runAs: localSystem}", "Expected required field 'frequency' for executeProgram task (line 1, column 3)"},
      {"- {path: a.exe, runAs: admin, frequency: once}", "'admin' isn't a valid runAs. (line 1, column 24)"},
      {"- {path: a.exe, runAs: localSystem, frequency: daily}", "'daily' isn't a valid frequency value. (line 1, column 48)"},
      // One bad item fails the whole entry.
      {"- {path: a.exe, runAs: localSystem, frequency: once}\n- {path: b.exe, runAs: localSystem}",
       "Expected required field 'frequency' for executeProgram task (line 2, column 3)"},
      {"path: a.exe", "yaml: line 1, column 1: cannot unmarshal a mapping into a list"},
  };
  // The YAML is also streamed on failure so the failing case can be identified.
  for (const auto& [yaml, want] : cases) {
    auto tasks = InitializeExecuteProgram(TaskInputs(yaml, &environment_), f_.util);
    ASSERT_FALSE(tasks) << yaml;
    EXPECT_EQ(tasks.error().Message(), want) << yaml;
  }
}

// A successful run of a once task at the pre-ready stage is followed through the runner, the file
// system and the logger.
TEST_F(ExecuteProgramTest, RunsTheProgramAndRecordsItsInputs) {
  auto task = One("- {frequency: once, path: 'C:\\Tools\\p.exe', arguments: [a, 'b c'], runAs: localSystem}");
  ASSERT_TRUE(task);
  auto status = task->Execute(f_.util, TaskStatus::Pending, Stage::PreReady);
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_EQ(*status, TaskStatus::Success);

  const auto calls = f_.runner->CallsOf("RunCommandAndOutputToFile");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Path, R"(C:\Tools\p.exe)");
  // The program path is passed both as the command path and as the first argument. The written
  // arguments follow unchanged, with "b c" kept as one argument.
  EXPECT_THAT(calls[0].Args, ElementsAre(R"(C:\Tools\p.exe)", "a", "b c"));
  // No extra environment is given to the program.
  EXPECT_TRUE(calls[0].Env.empty());
  const std::string folder = R"(C:\Windows\system32\config\systemprofile\AppData\Local\Temp\Morvath1)";
  // The inputs file joins the arguments with spaces inside brackets, so [a, 'b c'] is recorded as
  // "[a b c]".
  EXPECT_EQ(f_.file->Contents(folder + R"(\ExecuteProgramInputs.tmp)"), "Path: C:\\Tools\\p.exe\nArguments: [a b c]\n");
  // The info lines must appear in this order: start, frequency, the three file paths in the work
  // folder, the program path, then success.
  EXPECT_THAT(f_.logger->Messages(types::LogKind::kInfo),
              ElementsAre("Start running program.", "Frequency is: once",
                          "Program file is created at: " + folder + R"(\ExecuteProgramInputs.tmp)",
                          "Error file is created at: " + folder + R"(\err.tmp)",
                          "Output file is created at: " + folder + R"(\output.tmp)", R"(Path is: C:\Tools\p.exe)",
                          "Program ran successfully."));
}

// Exit code 3010 makes the task Running. Any other non-zero code makes an error that carries that
// exit code.
TEST_F(ExecuteProgramTest, ExitCodes) {
  auto task = One("- {frequency: always, path: 'C:\\p.exe', runAs: localSystem}");
  ASSERT_TRUE(task);
  testing::FakeRunner::Response reboot;
  reboot.ExitCode = 3010;
  // Enqueued responses are consumed one per run, in order.
  f_.runner->Enqueue(reboot);
  auto status = task->Execute(f_.util, TaskStatus::Pending, Stage::PostReady);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, TaskStatus::Running);
  EXPECT_TRUE(f_.logger->Contains(types::LogKind::kInfo, "Getting reboot signal exit code: 3010"));

  testing::FakeRunner::Response failure;
  failure.ExitCode = 2;
  failure.Stderr = "what the program said";
  f_.runner->Enqueue(failure);
  // The previous status Running does not skip the run: the program is started again and its exit
  // code decides.
  status = task->Execute(f_.util, TaskStatus::Running, Stage::PostReady);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().ExitCode(), 2);
  // The error text names only the exit status. The program's standard error is not included.
  EXPECT_EQ(status.error().Message(), "failed to wait for command: exit status 2");
  // What a program prints is never logged.
  EXPECT_FALSE(f_.logger->ContainsAny("what the program said"));

  // Output on standard error alone does not fail a program.
  testing::FakeRunner::Response chatty;
  chatty.Stderr = "warning: something";
  f_.runner->Enqueue(chatty);
  // A zero exit code gives Success even though there is output on standard error.
  status = task->Execute(f_.util, TaskStatus::Pending, Stage::PostReady);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, TaskStatus::Success);
}

// When the work folder can't be created, the task fails before any program starts.
TEST_F(ExecuteProgramTest, NoTemporaryFilesNoProgram) {
  auto task = One("- {frequency: once, path: 'C:\\p.exe', runAs: localSystem}");
  ASSERT_TRUE(task);
  // FailNext makes only the next TempDir call fail, with this error.
  f_.file->FailNext("TempDir", Error("Access is denied."));
  auto status = task->Execute(f_.util, TaskStatus::Pending, Stage::PreReady);
  ASSERT_FALSE(status);
  // The folder error is wrapped with the folder prefix the task asked for.
  EXPECT_EQ(status.error().Message(), "Error creating temp folder with prefix 'Morvath': Access is denied.");
  EXPECT_TRUE(f_.runner->Calls().empty());
}

}  // namespace
}  // namespace morvath::agent::task::executeprogram
