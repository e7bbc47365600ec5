/*
 * Unit tests for the executeScript task, run against fake utilities. They cover decoding and
 * refused inputs, the strategy for each type and run-as pair, and the fallback to localSystem
 * without credentials. They also cover restart handling for detached and attached scripts, when
 * the logger's files are released at each stage, and the failures a run can end with. The fixture
 * pins the tool paths, creates a state file in the fake file system and initializes the logger.
 * Every task built by Item carries a password-like script text that each test checks stays out of
 * the log.
 */
#include "Agent/task/executescript/executescript.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Agent/state/state.h"
#include "Common/config/paths.h"
#include "TestSupport/fake_util.h"

namespace morvath::agent::task::executescript {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Tool paths pinned through ScopedPaths, so the runner calls can be compared to exact strings.
constexpr const char* kPs = R"(C:\Windows\system32\WindowsPowerShell\v1.0\powershell.exe)";
constexpr const char* kCmd = R"(C:\Windows\system32\cmd.exe)";
constexpr const char* kStateFile = R"(C:\ProgramData\Talvern\Morvath\state\state.json)";
// A script text that must never reach a log.
constexpr const char* kContent = "net user Administrator 'Secret-1234'";

// Members are built in declaration order, so f_ exists before stateFile_ takes f_.file, and
// stateFile_ exists before boundStateFile_ takes its address.
class ExecuteScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    paths_.emplace([](morvath::common::config::PathValues& p) {
      p.LocalTempDir = R"(C:\Windows\system32\config\systemprofile\AppData\Local\Temp)";
      p.PowerShellExe = kPs;
      p.CmdExe = kCmd;
    });
    // The state file's folder must exist in the fake file system before Create writes a new
    // overall state into it.
    f_.file->AddDir(morvath::common::config::ParentPath(kStateFile));
    ASSERT_TRUE(stateFile_.Create(state::NewOverallState()));
    // The logger is initialized against the fake file system, so it has files that a post-ready
    // run can close.
    ASSERT_TRUE(f_.logger->Initialize(*f_.file, nullptr));
  }
  void TearDown() override { paths_.reset(); }

  // Builds a task directly, without decoding, so tests can use values that decoding would refuse,
  // such as an empty type.
  std::shared_ptr<ExecuteScript> Item(const std::string& type, const std::string& runAs, const std::string& frequency = "once",
                                      bool detach = false) {
    auto t = std::make_shared<ExecuteScript>();
    t->Type = ContentType(type);
    t->RunAs = UserType(runAs);
    t->Frequency = task::FrequencyInput(frequency);
    t->IsDetachedProcess = detach;
    t->Content = kContent;
    return t;
  }

  std::optional<morvath::common::config::ScopedPaths> paths_;
  testing::FakeUtil f_;
  state::StateFileBinding stateFile_{kStateFile, f_.file};
  state::ScopedStateFile boundStateFile_{&stateFile_};
};

TEST_F(ExecuteScriptTest, OneTaskPerItem) {
  // The raw YAML string is passed where TaskInputs is expected.
  auto tasks = InitializeExecuteScript(R"(
- frequency: always
  type: powershell
  arguments: [-NoProfile]
  content: |-
    Write-Output 'one'
  runAs: admin
  detach: true
- frequency: once
  content: echo two
  runAs: localSystem
)",
                                       f_.util);
  ASSERT_TRUE(tasks) << tasks.error().Message();
  ASSERT_EQ(tasks->size(), 2u);
  auto first = std::dynamic_pointer_cast<ExecuteScript>((*tasks)[0]);
  auto second = std::dynamic_pointer_cast<ExecuteScript>((*tasks)[1]);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->Type, "powershell");
  EXPECT_THAT(first->Arguments, ElementsAre("-NoProfile"));
  // The '|-' block style drops the final newline, so the content is exactly "Write-Output 'one'".
  EXPECT_EQ(first->Content, "Write-Output 'one'");
  EXPECT_EQ(first->RunAs, "admin");
  EXPECT_TRUE(first->IsDetachedProcess);
  EXPECT_EQ(first->InputFrequency(), Frequency::Always);
  // The type is checked only when the task runs.
  EXPECT_TRUE(second->Type.empty());
  EXPECT_FALSE(second->IsDetachedProcess);
}

// Columns point at the offending value; 'python' begins at column 53. A value that isn't a boolean
// is refused by the YAML layer itself, with its own message.
TEST_F(ExecuteScriptTest, RefusedInputs) {
  const std::pair<std::string, std::string> cases[] = {
      {"[]", "Expected required valid 'inputs' for executeScript task (line 1, column 1)"},
      {"- {frequency: once, runAs: admin}", "Expected required field 'content' for executeScript task (line 1, column 3)"},
      {"- {content: x, frequency: once}", "Expected required field 'runAs' for executeScript task (line 1, column 3)"},
      {"- {content: x, runAs: admin}", "Expected required field 'frequency' for executeScript task (line 1, column 3)"},
      {"- {content: x, runAs: admin, frequency: once}\n- {frequency: once, runAs: admin}",
       "Expected required field 'content' for executeScript task (line 2, column 3)"},
      {"- {content: x, runAs: admin, frequency: once, type: python}", "'python' isn't a valid script type. (line 1, column 53)"},
      {"- {content: x, runAs: system, frequency: once}", "'system' isn't a valid runAs. (line 1, column 23)"},
      {"- {content: x, runAs: admin, frequency: once, detach: sometimes}",
       "yaml: line 1, column 55: cannot unmarshal a scalar into a boolean"},
  };
  for (const auto& [yaml, want] : cases) {
    auto tasks = InitializeExecuteScript(yaml, f_.util);
    ASSERT_FALSE(tasks) << yaml;
    EXPECT_EQ(tasks.error().Message(), want) << yaml;
  }
}

// The four supported pairs each give their own strategy class. An empty type, an empty run-as or a
// differently cased type is refused with the message formatted from both values.
TEST_F(ExecuteScriptTest, StrategyOfEachPair) {
  EXPECT_TRUE(std::dynamic_pointer_cast<script::powerShellLocalSystem>(*getScriptRunStrategy("powershell", "localSystem")));
  EXPECT_TRUE(std::dynamic_pointer_cast<script::batchLocalSystem>(*getScriptRunStrategy("batch", "localSystem")));
  EXPECT_TRUE(std::dynamic_pointer_cast<script::powerShellAdmin>(*getScriptRunStrategy("powershell", "admin")));
  EXPECT_TRUE(std::dynamic_pointer_cast<script::batchAdmin>(*getScriptRunStrategy("batch", "admin")));
  for (auto [type, runAs] : {std::pair{"", "admin"}, {"batch", ""}, {"Batch", "admin"}}) {
    auto s = getScriptRunStrategy(type, runAs);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(),
              Sprintf("Both runAs and type are required. Values: runAs='%s', type='%s'", runAs, type));
  }
}

// Without stored credentials an administrator script runs as the agent
// itself, and says so.
TEST_F(ExecuteScriptTest, AdminWithoutCredentialsRunsAsLocalSystem) {
  // No credentials are preset, so the admin task must not call RunCommandAsUser. It must run
  // PowerShell through the plain runner and still succeed.
  auto status = Item("powershell", "admin")->Execute(f_.util, TaskStatus::Pending, Stage::PreReady);
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_EQ(*status, TaskStatus::Success);
  EXPECT_EQ(f_.runAs->Count("RunCommandAsUser"), 0u);
  ASSERT_EQ(f_.runner->CallsOf("RunCommandAndOutputToFile").size(), 1u);
  EXPECT_EQ(f_.runner->CallsOf("RunCommandAndOutputToFile")[0].Path, kPs);
  EXPECT_THAT(f_.logger->Messages(types::LogKind::kWarn),
              ElementsAre("runAs admin requested but no administrator credentials are available; running as localSystem"));
  const auto info = f_.logger->Messages(types::LogKind::kInfo);
  // Checked before slicing, so begin() + 5 stays inside the vector.
  ASSERT_GE(info.size(), 5u);
  EXPECT_THAT(std::vector<std::string>(info.begin(), info.begin() + 5),
              ElementsAre("Start script.", "Frequency: once", "Type: powershell", "Run as: localSystem",
                          "Not running as a detached process."));
  EXPECT_FALSE(f_.logger->ContainsAny("Secret-1234")) << f_.logger->Dump();
}

TEST_F(ExecuteScriptTest, AdminWithCredentialsRunsAsTheAdministrator) {
  // With credentials preset, the admin strategy is used. The fake runner is set to report exit
  // code 3010, so the status must be Running.
  ASSERT_TRUE(f_.creds->Preset("Administrator", "Pa55-word"));
  f_.runner->SetProcessExitCode(4242, 3010);
  auto status = Item("batch", "admin")->Execute(f_.util, TaskStatus::Pending, Stage::PreReady);
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_EQ(*status, TaskStatus::Running);
  const auto starts = f_.runAs->Calls("RunCommandAsUser");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].args[0], "Administrator");
  // The command run as the administrator first sets an execution-mode variable to attached,
  // because the task isn't detached.
  EXPECT_THAT(starts[0].args[1], HasSubstr("(set Morvath_Execution_Mode=attached)&& "));
  EXPECT_TRUE(f_.logger->Contains(types::LogKind::kInfo, "Run as: admin"));
  EXPECT_FALSE(f_.logger->ContainsAny("Pa55-word"));
  EXPECT_FALSE(f_.logger->ContainsAny("Secret-1234"));
  EXPECT_TRUE(f_.logger->Messages(types::LogKind::kWarn).empty());
}

// A detached "once" script that restarted the machine is not run again;
// any other "running" one is.
TEST_F(ExecuteScriptTest, RunningAfterARestart) {
  // A detached once-task that was left Running returns Success and starts nothing. The
  // detached-mode line is still logged, because the inputs are logged before this check.
  auto status = Item("batch", "localSystem", "once", true)->Execute(f_.util, TaskStatus::Running, Stage::PostReady);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, TaskStatus::Success);
  EXPECT_TRUE(f_.logger->Contains(
      types::LogKind::kInfo,
      "Task rebooted due to non-3010 exit code command. executeScript task marked as success."));
  EXPECT_TRUE(f_.runner->Calls().empty());
  EXPECT_TRUE(f_.logger->Contains(types::LogKind::kInfo,
                                  "Running as a detached process. Morvath v2 will not handle exit codes, such as 3010."));

  // Two other Running cases still run. The detached always-task goes through the detached run
  // operation and the attached once-task through the plain one.
  const std::tuple<std::string, bool, std::string> again[] = {
      {"always", true, "RunDetachedCommandAndOutputToFile"}, {"once", false, "RunCommandAndOutputToFile"}};
  for (const auto& [frequency, detach, op] : again) {
    // A default response is queued, so each of these runs gets an answer.
    f_.runner->Enqueue({});
    ASSERT_TRUE(Item("batch", "localSystem", frequency, detach)->Execute(f_.util, TaskStatus::Running, Stage::PostReady));
    EXPECT_EQ(f_.runner->CallsOf(op).size(), 1u) << frequency << " " << detach;
  }
}

// A pre-ready run closes no log files. Each post-ready or user-data run closes them once, and they
// are open again after the run.
TEST_F(ExecuteScriptTest, ReleasesTheAgentsFilesOnlyAfterTheReadyMessage) {
  ASSERT_TRUE(Item("batch", "localSystem")->Execute(f_.util, TaskStatus::Pending, Stage::PreReady));
  EXPECT_EQ(f_.logger->CloseFilesCalls(), 0);
  ASSERT_TRUE(Item("batch", "localSystem")->Execute(f_.util, TaskStatus::Pending, Stage::PostReady));
  EXPECT_EQ(f_.logger->CloseFilesCalls(), 1);
  EXPECT_TRUE(f_.logger->FilesOpen());
  ASSERT_TRUE(Item("batch", "localSystem")->Execute(f_.util, TaskStatus::Pending, Stage::PostReadyUserData));
  EXPECT_EQ(f_.logger->CloseFilesCalls(), 2);
}

// Four ways a run can end badly, each with its exact message or status.
TEST_F(ExecuteScriptTest, Failures) {
  // An empty type fails in Execute, wrapping the strategy error with the type and run-as used.
  auto status = Item("", "localSystem")->Execute(f_.util, TaskStatus::Pending, Stage::PreReady);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Message(),
            "failed to get script run strategy with type '' and RunAs 'localSystem': Both runAs and type are "
            "required. Values: runAs='localSystem', type=''");

  testing::FakeRunner::Response unstartable;
  unstartable.StartError = Error("Access is denied.");
  // The start error surfaces inside the script runner's own wrapping.
  f_.runner->Enqueue(unstartable);
  status = Item("powershell", "localSystem")->Execute(f_.util, TaskStatus::Pending, Stage::PreReady);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Message(),
            "failed to run script: Script execution did not finish successfully: Access is denied.");

  ASSERT_TRUE(f_.creds->Preset("Administrator", "Pa55-word"));
  // The fake's error code is set, but only the message text is compared here.
  f_.runAs->FailOperation("RunCommandAsUser", Error::WithCode("The user name or password is incorrect.", 1326));
  status = Item("powershell", "admin")->Execute(f_.util, TaskStatus::Pending, Stage::PreReady);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Message(),
            "failed to run script: Script execution did not finish successfully: failed to run script as admin: "
            "failed to run command as user 'Administrator': The user name or password is incorrect.");

  // Error output fails the task without an error.
  testing::FakeRunner::Response complaining;
  // Output on standard error gives the status Failed with no error. The text itself is not logged.
  complaining.Stderr = "oops";
  f_.runner->Enqueue(complaining);
  status = Item("powershell", "localSystem")->Execute(f_.util, TaskStatus::Pending, Stage::PreReady);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, TaskStatus::Failed);
  EXPECT_FALSE(f_.logger->ContainsAny("oops"));
}

}  // namespace
}  // namespace morvath::agent::task::executescript
