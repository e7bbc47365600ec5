/*
 * Tests the stage loader, first against a fake constructor table and then against the agents' real
 * task constructors. LoaderTest swaps in FakeTable through ScopedTaskConstructors, so every task
 * name builds RecordedTask objects whose count and failure the YAML inputs choose. This lets ids,
 * stage order, the skip of built-in-only names, error places and the run-size bound be checked by
 * exact messages. RealTasksTest feeds real configurations and YAML user data to check that scalars
 * reach text fields as written, that rewriting the file keeps what the other tasks read, and that
 * decoding errors name places, not values. A fuzz replay closes the file.
 */
#include "Agent/stage/loader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Agent/state/state.h"
#include "Agent/task/adminaccount/adminaccount.h"
#include "Agent/task/decode.h"
#include "Agent/task/executeprogram/executeprogram.h"
#include "Agent/task/executescript/executescript.h"
#include "Agent/stage/fuzz_entry.h"
#include "Agent/stage/userdata.h"
#include "Agent/task/task_table.h"
#include "Agent/task/writefile/writefile.h"
#include "Common/config/paths.h"
#include "Common/process/env.h"
#include "TestSupport/fake_util.h"
#include "Types/format.h"

namespace morvath::agent::stage {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using morvath::agent::task::Constructor;
using morvath::agent::task::ConstructorTable;
using morvath::agent::task::DecodeInputs;
using morvath::agent::task::EnvironmentExpansion;
using morvath::agent::task::EnvironmentMap;
using morvath::agent::task::Frequency;
using morvath::agent::task::IsBuiltInOnlyTask;
using morvath::agent::task::MakeTaskId;
using morvath::agent::task::ParseTaskId;
using morvath::agent::task::ScopedPathNormalizer;
using morvath::agent::task::StandardTaskConstructors;
using morvath::agent::task::StripDevicePrefix;
using morvath::agent::task::Task;
using morvath::agent::task::TaskInputs;
using morvath::agent::task::TaskList;
using morvath::agent::task::TaskRows;
using morvath::agent::task::TaskWithId;
namespace adminaccount = morvath::agent::task::adminaccount;
namespace executeprogram = morvath::agent::task::executeprogram;
namespace executescript = morvath::agent::task::executescript;
namespace writefile = morvath::agent::task::writefile;

// A task that only remembers where it came from.
class RecordedTask final : public Task {
 public:
  // The line of the inputs node is kept, so a test can tell which entry's inputs a task was built
  // from.
  explicit RecordedTask(int inputsLine) : inputsLine(inputsLine) {}
  Result<TaskStatus> Execute(Util&, const TaskStatus&, const Stage&) override {
    // Execution is never the point of these tests, so every run succeeds.
    return TaskStatus::Success;
  }
  int inputsLine;  // of the inputs in the document
};

struct FakeInputs {
  int64_t count = 1;
  std::string fail;
  static constexpr auto Fields() {
    return std::tuple{Field{"count", "count", &FakeInputs::count}, Field{"fail", "fail", &FakeInputs::fail}};
  }
};

// Every task name makes `count` tasks (1 by default) or fails with `fail`.
Result<TaskList> FakeConstructor(const TaskInputs& inputs, Util&) {
  FakeInputs in;
  // Decoding goes through the same DecodeInputs as real tasks, so a wrong type in "count" fails
  // with the reader's placed error.
  if (auto st = DecodeInputs(inputs, in); !st) return Fail(st.error());
  // This error carries no place, which shows the loader adding the entry's place itself.
  if (!in.fail.empty()) return Fail(Error(in.fail));
  TaskList out;
  // A count of 0 or less makes no tasks at all.
  for (int64_t i = 0; i < in.count; ++i) out.push_back(std::make_shared<RecordedTask>((*inputs.Root())->line));
  return out;
}

ConstructorTable FakeTable() {
  ConstructorTable table;
  // Every task row gets the fake, so tests see the loader's own handling of names rather than any
  // real constructor's checks.
  for (const auto& row : TaskRows()) table.emplace(std::string(row.Name), FakeConstructor);
  return table;
}

std::vector<std::string> Ids(const StageTaskTable& table, Stage stage) {
  std::vector<std::string> ids;
  for (const auto& t : TasksOfStage(table, stage)) ids.push_back(t.Id);
  return ids;
}

// The error of loading the configuration into an empty task table.
std::string LoadError(testing::FakeUtil& f, std::string_view config) {
  // Only the configuration file is written. Initialize still loads the built-in document into the
  // fresh table first.
  f.file->AddFile(morvath::common::config::Paths().AgentConfigPath, config);
  EnvironmentExpansion environment;
  StageTaskTable fresh;
  auto st = Initialize(f.util, environment, fresh);
  // Success turns into a marker string, so the cases compare one string either way.
  return st ? "<loaded>" : st.error().Message();
}

class LoaderTest : public ::testing::Test {
 protected:
  void WriteConfig(std::string_view text) { f_.file->AddFile(morvath::common::config::Paths().AgentConfigPath, text); }

  testing::FakeUtil f_;
  // This member swaps in the fake table for each test, and the test after it shows the agent's own
  // table coming back.
  ScopedTaskConstructors constructors_{FakeTable()};
  StageTaskTable tasks_;
  EnvironmentExpansion environment_;
};

// These are the built-in document's preReady tasks in order, each first of its name. A
// configuration's preReady tasks follow them.
const std::vector<std::string> kBuiltInPreReady = {
    "preReady-setTpm-0", "preReady-outputLog-0", "preReady-setMonitorOn-0", "preReady-setHibernation-0",
    "preReady-installGrafoManager-0"};

TEST(BuiltInDocument, IsWrittenAsShipped) {
  // The document starts with a newline and indented keys, and the reader must still accept that.
  EXPECT_TRUE(BuiltInTaskDocument.starts_with("\n  version:"));
  // The "stage :" spelling is checked as text, and the parse below shows it still reads as the key
  // "stage".
  EXPECT_THAT(std::string(BuiltInTaskDocument), HasSubstr("- stage : preReady"));
  auto doc = morvath::common::schema::ParseDocument(BuiltInTaskDocument);
  ASSERT_TRUE(doc) << doc.error().Message();
  EXPECT_EQ(doc->Version, "1.0");
  ASSERT_EQ(doc->Configurations.size(), 2u);
  EXPECT_EQ(doc->Configurations[0].Stage, "network");
  EXPECT_EQ(doc->Configurations[1].Stage, "preReady");
  std::vector<std::string> names;
  for (const auto& t : doc->Configurations[1].Tasks) {
    names.push_back(t.Task);
    // The built-in entries have no inputs at all, so their constructors see a null node.
    EXPECT_TRUE(t.Inputs.IsNull());
  }
  EXPECT_THAT(names, ElementsAre("setTpm", "outputLog", "setMonitorOn", "setHibernation", "installGrafoManager"));
}

TEST(ConstructorTableTest, NamesEveryTaskOnce) {
  const auto table = StandardTaskConstructors();
  // Equal sizes together with every row being present mean the table has no name beyond the task
  // rows.
  EXPECT_EQ(table.size(), TaskRows().size());
  for (const auto& row : TaskRows()) EXPECT_TRUE(table.contains(row.Name)) << row.Name;
  for (std::string_view name : {"outputLog", "installGrafoManager", "setMonitorOn", "setHibernation", "setTpm"}) {
    EXPECT_TRUE(table.contains(name)) << name;
    EXPECT_TRUE(IsBuiltInOnlyTask(name));
  }
  EXPECT_FALSE(IsBuiltInOnlyTask("addRoutes"));
}

TEST(ConstructorTableTest, LookupAndOverride) {
  {
    // setTpm is mapped to an empty Constructor, which is the case of a task missing from a build.
    ScopedTaskConstructors scoped({{"addRoutes", FakeConstructor}, {"setTpm", Constructor()}});
    EXPECT_TRUE(GetTaskConstructor("addRoutes"));
    auto unknown = GetTaskConstructor("setTimeZone");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().Message(), "Unrecognized task: setTimeZone");
    auto absent = GetTaskConstructor("setTpm");
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error().Message(), "Task setTpm is not available in this build of the agent");
    EXPECT_FALSE(GetTaskConstructor("AddRoutes")) << "names are compared exactly";
  }
  // Leaving the scope brings back the full table, with one constructor per task row.
  EXPECT_EQ(TaskConstructors().size(), TaskRows().size()) << "the agent's own table is back";
}

TEST_F(LoaderTest, LoadsBuiltInThenConfigurationWithIds) {
  WriteConfig(R"(version: 1.0
config:
  - stage: network
    tasks:
      - task: addRoutes
  - stage: preReady
    tasks:
      - task: setTpm
      - task: setDnsSuffix
  - stage: postReady
    tasks:
      - task: executeScript
        inputs:
          count: 3
      - task: writeFile
        inputs:
          count: 2
  - stage: postReady
    tasks:
      - task: executeScript
        inputs:
          count: 2
)");
  // Initialize appends the built-in document first, so every expectation below counts its tasks
  // too.
  ASSERT_TRUE(Initialize(f_.util, environment_, tasks_));
  // The configured addRoutes continues the built-in one's numbering.
  EXPECT_THAT(Ids(tasks_, Stage::Network), ElementsAre("network-addRoutes-0", "network-addRoutes-1"));
  // setTpm in the configuration is skipped silently; the built-in one stays.
  std::vector<std::string> preReady = kBuiltInPreReady;
  preReady.push_back("preReady-setDnsSuffix-0");
  EXPECT_THAT(Ids(tasks_, Stage::PreReady), ElementsAreArray(preReady));
  // The first postReady entry gives executeScript 0 to 2 and writeFile 0 to 1. The second
  // postReady entry scans the table, finds executeScript's highest index 2, and continues with 3
  // and 4.
  EXPECT_THAT(Ids(tasks_, Stage::PostReady),
              ElementsAre("postReady-executeScript-0", "postReady-executeScript-1", "postReady-executeScript-2",
                          "postReady-writeFile-0", "postReady-writeFile-1", "postReady-executeScript-3",
                          "postReady-executeScript-4"));
  EXPECT_THAT(Ids(tasks_, Stage::Boot), IsEmpty());
  EXPECT_FALSE(tasks_.contains(Stage::Boot)) << "a stage without tasks has no entry";
  // No line is logged, so the skipped setTpm entry produces no warning.
  EXPECT_EQ(f_.logger->Lines().size(), 0u) << f_.logger->Dump();
  // Each task got its own entry's inputs, where the document holds them.
  auto* first = dynamic_cast<RecordedTask*>(TasksOfStage(tasks_, Stage::PostReady)[0].Task.get());
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->inputsLine, 14);
}

TEST_F(LoaderTest, ConfigurationFailures) {
  const std::string path = morvath::common::config::Paths().AgentConfigPath;
  struct Case {
    std::string name;
    std::string config;
    std::string message;
  };
  const Case cases[] = {
      {"empty tasks", "version: 1.0\nconfig:\n  - stage: boot\n    tasks: []\n",
       "Error initializing " + path + ": 'tasks' field was not detected for stage: boot (line 3, column 5)"},
      {"missing tasks", "version: 1.0\nconfig:\n  - stage: boot\n",
       "Error initializing " + path + ": 'tasks' field was not detected for stage: boot (line 3, column 5)"},
      {"capital stage", "version: 1.0\nconfig:\n  - stage: PreReady\n    tasks:\n      - task: setHostName\n",
       "Error initializing " + path + ": Invalid Stage: PreReady (line 3, column 12; did you mean \"preReady\"?)"},
      {"unknown task", "version: 1.0\nconfig:\n  - stage: boot\n    tasks:\n      - task: setTimeZone\n",
       "Error initializing " + path + ": Unrecognized task: setTimeZone (line 5, column 15)"},
      {"repeated task",
       "version: 1.0\nconfig:\n  - stage: boot\n    tasks:\n      - task: setHostName\n      - task: setHostName\n",
       "Error initializing " + path +
           ": task:setHostName should be unique and only invoke once (line 6, column 15; its first entry is at line "
           "5, column 15)"},
      // A constructor's error that names no place is put at its entry.
      {"constructor error",
       "version: 1.0\nconfig:\n  - stage: boot\n    tasks:\n      - task: setHostName\n        inputs:\n          fail: "
       "bad host name\n",
       "Error initializing " + path + ": bad host name (line 5, column 9)"},
      {"input type error",
       "version: 1.0\nconfig:\n  - stage: boot\n    tasks:\n      - task: setHostName\n        inputs:\n          count: "
       "[1]\n",
       "Error initializing " + path + ": yaml: line 7, column 18: cannot unmarshal a sequence into an integer of type int64"},
      {"blank", "# nothing\n", "Failed to parse configuration because it was blank."},
      {"version", "version: 2\n", "Unrecognized configuration version: '2'. Supported version is '1.0'. (line 1, column 10)"},
  };
  for (const auto& c : cases) EXPECT_EQ(LoadError(f_, c.config), c.message) << c.name;
}

// A run holds at most kMaxRunTasks tasks, so that its state file can always
// be read back: the configuration may fill it, and whatever comes beyond
// it, configuration or user data in either form, is refused whole.
TEST_F(LoaderTest, TheRunsTasksAreBounded) {
  // The built-in tasks are counted by loading an empty configuration, so the bound cases below
  // hold however many tasks the built-in document has.
  const size_t builtIn = [this] {
    tasks_.clear();
    WriteConfig("version: 1.0\nconfig: []\n");
    EXPECT_TRUE(Initialize(f_.util, environment_, tasks_));
    size_t n = 0;
    for (const auto& [stage, list] : tasks_) n += list.size();
    return n;
  }();
  auto config = [](size_t count) {
    return "version: 1.0\nconfig:\n  - stage: postReady\n    tasks:\n      - task: executeScript\n        inputs:\n"
           "          count: " + std::to_string(count) + "\n";
  };
  const std::string path = morvath::common::config::Paths().AgentConfigPath;
  {
    tasks_.clear();
    // The configured tasks here number kMaxRunTasks - builtIn + 1, so the run would hold
    // kMaxRunTasks + 1 and the whole entry is refused.
    WriteConfig(config(morvath::agent::state::kMaxRunTasks - builtIn + 1));
    auto over = Initialize(f_.util, environment_, tasks_);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().Message(), Sprintf("Error initializing %s: too many tasks: stage postReady would bring the "
                                              "run to %d tasks, and a run holds at most %d (line 3, column 5)",
                                              path, morvath::agent::state::kMaxRunTasks + 1,
                                              morvath::agent::state::kMaxRunTasks));
    EXPECT_TRUE(Ids(tasks_, Stage::PostReady).empty());
  }
  tasks_.clear();
  // Exactly kMaxRunTasks tasks are accepted, which leaves no room for user data.
  WriteConfig(config(morvath::agent::state::kMaxRunTasks - builtIn));
  ASSERT_TRUE(Initialize(f_.util, environment_, tasks_));
  // Both the YAML user data form and the script form are refused with the same bound, and their
  // stage stays empty.
  for (const std::string userData : {"version: \"1.1\"\ntasks:\n  - task: writeFile\n", "<script>echo</script>"}) {
    SCOPED_TRACE(userData);
    auto loaded = LoadTasksFromUserData(f_.util, userData, environment_, tasks_);
    ASSERT_FALSE(loaded);
    EXPECT_THAT(loaded.error().Message(), HasSubstr("too many tasks: stage postReadyUserData would bring the run to"));
    EXPECT_TRUE(Ids(tasks_, Stage::PostReadyUserData).empty());
  }
}

TEST_F(LoaderTest, UnreadableOrUnparsableConfigurationAddsNothing) {
  // Nothing is written to the fake file system, so reading the configuration fails.
  auto missing = Initialize(f_.util, environment_, tasks_);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(), ::testing::StartsWith("Failed to read configuration file 'agent-config.yml': "));
  EXPECT_TRUE(missing.error().IsNotExist()) << "the cause is kept";
  // The configuration is read before any task is made, so not even the built-in tasks are added.
  EXPECT_TRUE(tasks_.empty()) << "not even the built-in tasks";

  // The unclosed flow sequence fails to parse, which also happens before anything is added.
  WriteConfig("version: 1.0\nconfig: [");
  EXPECT_FALSE(Initialize(f_.util, environment_, tasks_));
  EXPECT_TRUE(tasks_.empty());
}

TEST_F(LoaderTest, LaterErrorsKeepEarlierStagesButNotTheFailingEntry) {
  WriteConfig(R"(version: 1.0
config:
  - stage: boot
    tasks:
      - task: setHostName
  - stage: postReady
    tasks:
      - task: executeScript
        inputs:
          count: 2
      - task: writeFile
        inputs:
          fail: no
)");
  // The writeFile entry's fake fails on its non-empty "fail" text, after executeScript's two tasks
  // were already made.
  auto st = Initialize(f_.util, environment_, tasks_);
  ASSERT_FALSE(st);
  EXPECT_THAT(Ids(tasks_, Stage::Boot), ElementsAre("boot-setHostName-0"));
  EXPECT_THAT(Ids(tasks_, Stage::Network), ElementsAre("network-addRoutes-0"));
  // The two executeScript tasks were only held in CreateTask's list, so the failure drops them
  // together with writeFile.
  EXPECT_THAT(Ids(tasks_, Stage::PostReady), IsEmpty()) << "all tasks of one call, or none";
}

TEST_F(LoaderTest, CreateTaskSourcesAndIndices) {
  auto entries = [](std::vector<std::string> names) {
    std::vector<morvath::common::schema::TaskSchema> out;
    // Each entry gets only a name and a null inputs value, enough for the fake constructor's
    // defaults.
    for (auto& n : names) out.push_back(morvath::common::schema::TaskSchema{n, Value(), {}});
    return out;
  };
  // Only public sources skip the built-in-only names.
  ASSERT_TRUE(CreateTask(entries({"setTpm", "outputLog"}), Stage::PreReady, PrivateSource, f_.util, environment_, tasks_));
  // The public source drops setTpm and installGrafoManager and keeps setHostName, which becomes
  // the third preReady task.
  ASSERT_TRUE(CreateTask(entries({"setTpm", "installGrafoManager", "setHostName"}), Stage::PreReady, PublicSource, f_.util, environment_, tasks_));
  EXPECT_THAT(Ids(tasks_, Stage::PreReady), ElementsAre("preReady-setTpm-0", "preReady-outputLog-0", "preReady-setHostName-0"));
  // A public entry of built-in-only names alone adds nothing and is no error.
  ASSERT_TRUE(CreateTask(entries({"setTpm"}), Stage::Boot, PublicSource, f_.util, environment_, tasks_));
  // Every entry was skipped, so AppendTasks got an empty list and no Boot entry was created.
  EXPECT_FALSE(tasks_.contains(Stage::Boot));
  // Two entries of one name in one call (user data does not check for that)
  // continue one numbering.
  ASSERT_TRUE(CreateTask(entries({"executeScript", "executeScript"}), Stage::PostReadyUserData, PublicSource, f_.util, environment_, tasks_));
  EXPECT_THAT(Ids(tasks_, Stage::PostReadyUserData),
              ElementsAre("postReadyUserData-executeScript-0", "postReadyUserData-executeScript-1"));
  // The highest executeScript index is 1, so the next one is 2. A name with no tasks in the stage
  // gives 0.
  EXPECT_EQ(NextTaskIndex(tasks_, Stage::PostReadyUserData, "executeScript"), 2u);
  EXPECT_EQ(NextTaskIndex(tasks_, Stage::PostReadyUserData, "writeFile"), 0u);
  EXPECT_EQ(NextTaskIndex(tasks_, Stage::PostReadyUserData, "execute"), 0u) << "whole names only";

  auto empty = CreateTask({}, Stage::Boot, PublicSource, f_.util, environment_, tasks_);
  ASSERT_FALSE(empty);
  // The direct call has no stage entry to take a place from, so the message ends without one.
  EXPECT_EQ(empty.error().Message(), "'tasks' field was not detected for stage: boot");
}

TEST(TaskWithIdTest, TextForm) {
  TaskWithId t{std::make_shared<RecordedTask>(0), Stage::Network, "addRoutes", 0};
  // The text form names the task's dynamic type and its id.
  EXPECT_EQ(t.String(), "{Task: morvath::agent::stage::(anonymous namespace)::RecordedTask, Id: network-addRoutes-0}");
  const TaskWithId later{nullptr, Stage::PostReady, "executeScript", 12};
  // The id is "<stage>-<name>-<index>", with the stage in its text form.
  EXPECT_EQ(later.Id, "postReady-executeScript-12");
  EXPECT_EQ(later.Stage, Stage::PostReady);
  EXPECT_EQ(later.Name, "executeScript");
  EXPECT_EQ(later.Index, 12u);
  EXPECT_EQ(MakeTaskId(Stage::PostReady, "executeScript", 12), "postReady-executeScript-12");

  // Ids as the state file holds them.
  struct Case {
    std::string_view id;
    std::optional<std::pair<std::string_view, std::string_view>> parts;
  };
  for (const auto& c : std::vector<Case>{{"network-addRoutes-0", {{"network", "addRoutes"}}},
                                         {"postReadyUserData-executeScript-12", {{"postReadyUserData", "executeScript"}}},
                                         {"boot-extendRootPartition", {{"boot", "extendRootPartition"}}},
                                         {"boot-", {{"boot", ""}}},
                                         {"nonsense", std::nullopt},
                                         {"", std::nullopt}}) {
    const auto parsed = ParseTaskId(c.id);
    ASSERT_EQ(parsed.has_value(), c.parts.has_value()) << c.id;
    if (parsed) {
      EXPECT_EQ(std::pair(parsed->Stage, parsed->Name), *c.parts) << c.id;
    }
  }
}

TEST(EnvironmentTableTest, NamesUpperCaseValuesAfterTheFirstSign) {
  // "NOSIGN" has no '=', so all of it becomes the name and its value is empty.
  auto table = BuildEnvironmentTable({"Path=C:\\a=b", "windir=C:\\Windows", "WinDir=D:\\Windows", "EMPTY=", "NOSIGN"});
  EXPECT_EQ(table.at("PATH"), "C:\\a=b");
  // "windir" and "WinDir" both become "WINDIR", and the later value wins.
  EXPECT_EQ(table.at("WINDIR"), "D:\\Windows") << "a later entry replaces an earlier one";
  EXPECT_EQ(table.at("EMPTY"), "");
  EXPECT_EQ(table.at("NOSIGN"), "");
  EXPECT_FALSE(table.contains("Path"));
}

TEST(EnvironmentTableTest, BuiltFromTheProcessEnvironment) {
  EnvironmentMap table;
  {
    morvath::common::process::ScopedEnvVar variable("Morvath_Task_Test", "x=y");
    // The table is built while the variable is set, so it must hold it even after the scope
    // removes the variable again.
    table = ProcessEnvironmentTable();
  }
  // The name is found upper-cased, and the value keeps its "=".
  EXPECT_EQ(table.at("MORVATH_TASK_TEST"), "x=y");
}

// The tasks' own constructors, fed as the agent feeds them: from
// "agent-config.yml" and from YAML user data.
class RealTasksTest : public ::testing::Test {
 protected:
  void WriteConfig(std::string_view text) { f_.file->AddFile(morvath::common::config::Paths().AgentConfigPath, text); }

  template <class T>
  const T& TaskAt(Stage stage, size_t index) {
    const auto& list = TasksOfStage(tasks_, stage);
    // Throwing stops the test at a wrong index or type. The template returns a reference, and
    // gtest's ASSERT macros only work in functions returning void.
    if (index >= list.size()) throw std::out_of_range(std::string(morvath::common::config::StageText(stage)));
    auto* t = dynamic_cast<const T*>(list[index].Task.get());
    if (t == nullptr) throw std::logic_error(list[index].String());
    return *t;
  }

  // The protected roots and the path normalizer are set for every test of this fixture. The real
  // constructors check paths against them.
  morvath::common::config::ScopedPaths paths_{[](morvath::common::config::PathValues& p) { p.ProtectedRoots = {R"(C:\Windows)"}; }};
  testing::FakeUtil f_;
  StageTaskTable tasks_;
  EnvironmentExpansion environment_;
  ScopedPathNormalizer normalizer_{[](std::string_view p) { return StripDevicePrefix(p); }};
};

// A static password that reads as a number, and the start of a program's
// entry.
constexpr std::string_view kPasswordAndProgram = R"(version: 1.0
config:
  - stage: preReady
    tasks:
      - task: setAdminAccount
        inputs:
          name: Talvern
          password:
            type: static
            data: 0x1F2E3D4C5B
  - stage: postReady
    tasks:
      - task: executeProgram
        inputs:
)";

// A plain scalar that reads as a number, a boolean or null under the core
// schema is still the text written when a text field takes it.
TEST_F(RealTasksTest, TextFieldsGetTheScalarsAsWritten) {
  // The program's inputs continue the shared head, whose last line is "inputs:".
  WriteConfig(std::string(kPasswordAndProgram) + R"(          - frequency: once
            path: C:\Talvern\tool.exe
            arguments: [-n, 010, 1e3, 0x10, TRUE, +1, .5, -.inf]
            runAs: localSystem
)");
  ASSERT_TRUE(Initialize(f_.util, environment_, tasks_));
  // Index 5 is setAdminAccount, after the five built-in preReady tasks.
  EXPECT_EQ(TaskAt<adminaccount::AdminAccount>(Stage::PreReady, 5).Config.Password.Data, "0x1F2E3D4C5B");
  // Each flow-sequence item that looks like a number, boolean or infinity stays the text that was
  // written.
  EXPECT_THAT(TaskAt<executeprogram::ExecuteProgram>(Stage::PostReady, 0).Arguments,
              ElementsAre("-n", "010", "1e3", "0x10", "TRUE", "+1", ".5", "-.inf"));

  auto format = LoadTasksFromUserData(f_.util, R"(version: "1.1"
tasks:
  - task: setAdminAccount
    inputs:
      password:
        type: static
        data: -1.5E-10
  - task: writeFile
    inputs:
      - frequency: once
        destination: C:\Talvern\a.txt
        content: 1.10
)", environment_, tasks_);
  ASSERT_TRUE(format) << format.error().Message();
  // In user data, setAdminAccount comes first and writeFile second, so they are indices 0 and 1 of
  // the user data stage.
  EXPECT_EQ(TaskAt<adminaccount::AdminAccount>(UserDataStage, 0).Config.Password.Data, "-1.5E-10");
  EXPECT_EQ(TaskAt<writefile::WriteFile>(UserDataStage, 1).Content, "1.10");
}

// Erasing the administrator password rewrites "agent-config.yml"; every
// other task gets the same inputs from the rewritten file at the next boot.
TEST_F(RealTasksTest, ErasingThePasswordKeepsWhatTheOtherTasksRead) {
  // Scalars as an administrator may write them; each is an argument of one
  // program and the content of one file. A line break starts a line indented
  // under the scalar's first one.
  const std::vector<std::string> scalars = {
      "010", "1.10", "0x10", "TRUE", "-1.5E-10", "1e3", "+1", ".5", "-.inf", ".NaN", "0o17", "1_000", "~", "null",
      "'010'", "\"0x10\"", "''", "'it''s'", "\"tab\\there\\x00nul\\u00e9\\r\\n\"", "\"a: b #c\"", "'  padded  '",
      "!!str 1.10", "!!int 010", "!!float 1", "! 0x10", "!!str", "&n 007", "*n",
      "a#b", "x # a comment", "C:\\Talvern\\new folder\\", "-x", "?x", "first\n  second\n\n  third",
      "|\n  two\n   lines\n", ">-\n  folded\n  text", "\"multi\n  line\"",
  };
  // Each line break in a scalar is followed by `indent` spaces, so the rest of the scalar stays
  // under its first line. 14 fits the list items of "arguments", and 12 fits "content:".
  auto at = [](std::string_view scalar, size_t indent) {
    std::string out;
    for (char c : scalar) out += c == '\n' ? "\n" + std::string(indent, ' ') : std::string(1, c);
    return out;
  };
  std::string config = std::string(kPasswordAndProgram) + R"(          - frequency: always
            path: C:\Talvern\tool.exe
            runAs: localSystem
            arguments:
)";
  // Each scalar becomes one argument of the single program.
  for (const auto& s : scalars) config += "              - " + at(s, 14) + "\n";
  config += "      - task: writeFile\n        inputs:\n";
  // Each scalar becomes its own writeFile input, with a numbered destination, so every content can
  // be compared separately.
  for (size_t i = 0; i < scalars.size(); ++i) {
    config += "          - frequency: always\n            destination: C:\\Talvern\\" + std::to_string(i) +
              ".txt\n            content: " + at(scalars[i], 12) + "\n";
  }
  config += R"(      - task: executeScript
        inputs:
          - frequency: always
            type: powershell
            runAs: localSystem
            arguments: [-NoProfile, 1.10, 0x10]
            content: |
              Write-Output 010
              exit 0x10
)";
  WriteConfig(config);
  auto read = [&] {
    std::vector<std::string> inputs;
    for (const auto& t : TasksOfStage(tasks_, Stage::PostReady)) {
      if (auto* p = dynamic_cast<const executeprogram::ExecuteProgram*>(t.Task.get())) inputs.push_back(StructToString(*p));
      if (auto* w = dynamic_cast<const writefile::WriteFile*>(t.Task.get())) inputs.push_back(StructToString(*w));
      if (auto* s = dynamic_cast<const executescript::ExecuteScript*>(t.Task.get())) inputs.push_back(StructToString(*s));
    }
    return inputs;
  };
  ASSERT_TRUE(Initialize(f_.util, environment_, tasks_));
  const std::vector<std::string> before = read();
  // The postReady stage holds one program task, one writeFile task per scalar and one script task,
  // which is scalars.size() + 2.
  ASSERT_EQ(before.size(), scalars.size() + 2);
  // The expected list is in the same order as scalars. Null-like and empty forms give "", the
  // alias *n repeats "007", and the folded and quoted forms join their lines.
  ASSERT_THAT(TaskAt<executeprogram::ExecuteProgram>(Stage::PostReady, 0).Arguments,
              ElementsAreArray(std::vector<std::string>{"010", "1.10", "0x10", "TRUE", "-1.5E-10", "1e3", "+1", ".5", "-.inf", ".NaN", "0o17",
                                "1_000", "", "", "010", "0x10", "", "it's", std::string("tab\there\0nul\xC3\xA9\r\n", 16),
                                "a: b #c", "  padded  ", "1.10", "010", "1", "0x10", "", "007", "007", "a#b", "x",
                                "C:\\Talvern\\new folder\\", "-x", "?x", "first second\nthird", "two\n lines\n",
                                "folded text", "multi line"}));

  // The task stops at the administrator lookup, after erasing the password.
  f_.wmi->Backend().FailQuery("Win32_UserAccount", Error("stop here"));
  // The administrator task is index 5 of preReady, after the five built-in tasks.
  auto& admin = dynamic_cast<adminaccount::AdminAccount&>(*tasks_.at(Stage::PreReady).at(5).Task);
  // The failed Win32_UserAccount query makes Execute fail, but only after the password has been
  // erased from the file.
  EXPECT_FALSE(admin.Execute(f_.util, TaskStatus::Pending, Stage::PreReady));
  const std::string rewritten = f_.file->Contents(morvath::common::config::Paths().AgentConfigPath).value_or("");
  EXPECT_THAT(rewritten, ::testing::Not(HasSubstr("0x1F2E3D4C5B")));

  // The table is cleared because Initialize appends to whatever it is given.
  tasks_ = {};
  auto again = Initialize(f_.util, environment_, tasks_);
  ASSERT_TRUE(again) << again.error().Message() << "\n" << rewritten;
  // The rewritten entry no longer carries the static password. It reads back as "doNothing" and
  // keeps the account name.
  EXPECT_EQ(TaskAt<adminaccount::AdminAccount>(Stage::PreReady, 5).Config.Password.Type, "doNothing");
  EXPECT_EQ(TaskAt<adminaccount::AdminAccount>(Stage::PreReady, 5).Config.Name, "Talvern");
  // Each postReady task's printed fields equal those from before the rewrite, so the rewrite
  // changed nothing that they read.
  EXPECT_THAT(read(), ElementsAreArray(before)) << rewritten;
}

// A decoding error names the line and column of the value in the text the
// user wrote, and its kind, never its text: the value may be a password, and
// the error goes to the logs.
TEST_F(RealTasksTest, DecodingErrorsNameThePlaceNotTheText) {
  const std::string path = morvath::common::config::Paths().AgentConfigPath;
  const std::string head = R"(version: 1.0
config:
  - stage: postReady
    tasks:
      - task: executeScript
        inputs:
          - frequency: once
            type: powershell
            runAs: admin
            content: Get-Date
)";
  const std::string admin = R"(  - stage: preReady
    tasks:
      - task: setAdminAccount
        inputs:
          password:
            type: static
            data: )";
  struct Case {
    std::string config;
    std::string message;
  } cases[] = {
      {head + "            detach: Qx7!mango-River\n",
       "Error initializing " + path + ": yaml: line 11, column 21: cannot unmarshal a scalar into a boolean"},
      {head + "            arguments: Qx7!mango-River\n",
       "Error initializing " + path + ": yaml: line 11, column 24: cannot unmarshal a scalar into a list"},
      {head + admin + "!!int Qx7!mango-River\n", "yaml: line 17, column 19: cannot read the scalar as !!int"},
      {head + admin + "!!float Qx7!mango-River\n", "yaml: line 17, column 19: cannot read the scalar as !!float"},
      {head + admin + "!!bool Qx7!mango-River\n", "yaml: line 17, column 19: cannot read the scalar as !!bool"},
      {head + admin + "!!null Qx7!mango-River\n", "yaml: line 17, column 19: cannot read the scalar as !!null"},
  };
  // Each message names only the place and the kind of value, never the made-up secret itself.
  for (const auto& c : cases) EXPECT_EQ(LoadError(f_, c.config), c.message) << c.config;

  // User data: the place in the user data.
  auto wrong = LoadTasksFromUserData(f_.util, "version: \"1.1\"\ntasks:\n  - task: executeScript\n    inputs:\n"
                                              "      - frequency: once\n        detach: Qx7!mango-River\n", environment_, tasks_);
  ASSERT_FALSE(wrong);
  // The place counts lines within the user data text, not within any file.
  EXPECT_EQ(wrong.error().Message(),
            "Failed to initialize YAML user data: Failed to process tasks from YAML user data: yaml: line 6, column 17: "
            "cannot unmarshal a scalar into a boolean");
  // A tag that does not fit makes the text no YAML user data at all; the
  // warning that says so quotes the reader's error.
  auto tagged = LoadTasksFromUserData(f_.util, "version: \"1.1\"\ntasks:\n  - task: setAdminAccount\n    inputs:\n"
                                               "      password: {type: static, data: !!int Qx7!mango-River}\n", environment_, tasks_);
  // A tag that cannot be read is not an error here: the text counts as some other format, and the
  // load succeeds with UnrecognizedFormat.
  ASSERT_TRUE(tagged);
  EXPECT_EQ(*tagged, UnrecognizedFormat);
  EXPECT_THAT(f_.logger->Dump(), HasSubstr("yaml: line 5, column 38: cannot read the scalar as !!int"));
  // The warning quotes the reader's error but never the value, so no part of the secret reaches
  // the log.
  EXPECT_THAT(f_.logger->Dump(), ::testing::Not(HasSubstr("mango")));
}

TEST(FuzzReplay, RefusedConfigurationsAreHandled) {
  // Each input is refused in its own way: empty text, a bad frequency, a device-prefixed path, a
  // mapping inside a list of text, an overflowing number, an anchor that refers to itself, and a
  // task name of raw non-text bytes.
  const std::string inputs[] = {
      "",
      "version: 1.0\nconfig:\n  - stage: boot\n    tasks:\n      - task: executeScript\n        inputs:\n          - "
      "frequency: sometimes\n",
      "version: 1.0\nconfig:\n  - stage: boot\n    tasks:\n      - task: writeFile\n        inputs:\n          "
      "destination: \\\\?\\C:\\Windows\\x\n",
      "version: 1.0\nconfig:\n  - stage: boot\n    tasks:\n      - task: setDnsSuffix\n        inputs:\n          "
      "suffixes: [\"$REGION\", {a: b}]\n",
      "version: 1.0\nconfig:\n  - stage: boot\n    tasks:\n      - task: setWallpaper\n        inputs:\n          "
      "path: \"%%%\"\n          count: 1e400\n",
      "version: 1.0\nconfig:\n  - &a [*a]\n",
      "version: 1.0\nconfig:\n  - stage: boot\n    tasks:\n      - task: \xff\xfe\n",
  };
  for (const auto& in : inputs) {
    // Each refused configuration must be handled and return 0, rather than crash or throw.
    EXPECT_EQ(FuzzConfiguration(reinterpret_cast<const uint8_t*>(in.data()), in.size()), 0);
  }
}

}  // namespace
}  // namespace morvath::agent::stage
