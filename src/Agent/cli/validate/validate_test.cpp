#include "Agent/cli/validate/validate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Agent/stage/loader.h"
#include "Agent/task/decode.h"
#include "Agent/task/task_table.h"
#include "Common/config/paths.h"
#include "TestSupport/fake_util.h"
#include "TestSupport/stop_outcome.h"

namespace morvath::agent::cli::validate {
namespace {

using ::testing::StartsWith;

// A task that is only ever created, never run.
class InertTask : public morvath::agent::task::Task {
 public:
  Result<TaskStatus> Execute(Util&, const TaskStatus&, const Stage&) override { return Fail(Error("not run here")); }
};

// The inputs of a task that reads one key.
struct NameInputs {
  std::string hostName;
  static constexpr auto Fields() { return std::tuple{Field{"hostName", "hostName", &NameInputs::hostName}}; }
};

// Every task name creates an inert task, except from inputs that hold
// "broken", which the constructor refuses: validate is tested on its own,
// whatever tasks this build has. setHostName reads its inputs into a record
// of one key, as tasks do.
morvath::agent::task::ConstructorTable InertConstructors() {
  morvath::agent::task::ConstructorTable table;
  for (const auto& row : morvath::agent::task::TaskRows()) {
    table[std::string(row.Name)] = [name = std::string(row.Name)](const morvath::agent::task::TaskInputs& inputs,
                                                                  Util&)
        -> Result<morvath::agent::task::TaskList> {
      Value decoded;
      if (!morvath::agent::task::DecodeInputs(inputs, decoded) || decoded.ToString().find("broken") != std::string::npos)
        return Fail(Errorf("bad inputs for %s", name));
      if (name == "setHostName") {
        NameInputs record;
        if (auto st = morvath::agent::task::DecodeInputs(inputs, record); !st) return Fail(st.error());
      }
      return morvath::agent::task::TaskList{std::make_shared<InertTask>()};
    };
  }
  return table;
}

testing::StopOutcome Validate(testing::FakeUtil& f) {
  morvath::agent::stage::ScopedTaskConstructors constructors(InertConstructors());
  return testing::RunCapturingStop([&] { runCmd(f.util); });
}

TEST(Validate, ValidAndBrokenConfigurations) {
  const std::string& path = morvath::common::config::Paths().AgentConfigPath;
  struct Case {
    std::string name;
    std::optional<std::string> content;
    std::optional<int> exitCode;
    std::string errPrefix;
  };
  const std::vector<Case> cases = {
      {"valid", "version: 1.0\nconfig:\n  - stage: postReady\n    tasks:\n      - task: setHostName\n", std::nullopt, ""},
      {"no tasks at all", "version: \"1.0\"\n", std::nullopt, ""},
      {"wrong version", "version: 1.1\n", 1,
       "Invalid Morvath configuration file agent-config.yml: Unrecognized configuration version: '1.1'. Supported "
       "version is '1.0'.\n"},
      {"missing", std::nullopt, 1, "Invalid Morvath configuration file agent-config.yml: Failed to read"},
      {"unknown task", "version: 1.0\nconfig:\n  - stage: boot\n    tasks:\n      - task: makeCoffee\n", 1,
       "Invalid Morvath configuration file agent-config.yml: "},
      {"task refuses its inputs",
       "version: 1.0\nconfig:\n  - stage: boot\n    tasks:\n      - task: setHostName\n        inputs:\n"
       "          hostName: broken\n",
       1, "Invalid Morvath configuration file agent-config.yml: "},
      {"unknown stage", "version: 1.0\nconfig:\n  - stage: lunch\n    tasks:\n      - task: setHostName\n", 1,
       "Invalid Morvath configuration file agent-config.yml: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeUtil f;
    if (c.content) f.file->AddFile(path, *c.content);
    auto o = Validate(f);
    EXPECT_EQ(o.exitCode, c.exitCode) << o.err;
    EXPECT_EQ(f.logger->InitializeCalls(), 1) << "the log files are opened first";
    if (c.exitCode) {
      EXPECT_THAT(o.err, StartsWith(c.errPrefix));
      EXPECT_EQ(o.out, "");
    } else {
      EXPECT_EQ(o.out, "Valid Morvath configuration file agent-config.yml\n");
    }
  }
}

// "Valid" only for a configuration that runs as written: a key the agent
// ignores at the top of the file, or a task in a stage where it never runs,
// is refused with its place in the file; what the agent merely ignores
// inside an entry is a warning.
TEST(Validate, WhatTheAgentWouldIgnoreIsNamedWithItsPlace) {
  const std::string& path = morvath::common::config::Paths().AgentConfigPath;
  const std::string prefix = "Invalid Morvath configuration file agent-config.yml: ";
  struct Case {
    std::string name;
    std::string content;
    std::vector<std::string> errors;  // none: valid
    std::vector<std::string> warnings;
  };
  const std::vector<Case> cases = {
      {"a misspelt top-level key",
       "version: 1.0\n"
       "configs:\n"
       "  - stage: boot\n"
       "    tasks:\n"
       "      - task: extendRootPartition\n",
       {"line 2, column 1: unknown key \"configs\" at the top of the file: the agent reads only \"version\" and "
        "\"config\" there and ignores this key with everything under it"},
       {}},
      {"a task in a stage where it never runs",
       "version: 1.0\n"
       "config:\n"
       "  - stage: postReady\n"
       "    tasks:\n"
       "      - task: executeScript\n"
       "      - task: setAdminAccount\n",
       {"line 6, column 9: task \"setAdminAccount\" in stage \"postReady\" (line 3, column 5) never runs in that "
        "stage: it runs in: preReady. At boot the agent would skip it and record it as a success."},
       {}},
      {"both, each named",
       "version: 1.0\n"
       "config:\n"
       "  - stage: boot\n"
       "    tasks:\n"
       "      - task: startSormid\n"
       "Version: 2\n",
       {"line 5, column 9: task \"startSormid\" in stage \"boot\" (line 3, column 5) never runs in that stage: it "
        "runs in: postReady, postReadyUserData. At boot the agent would skip it and record it as a success.",
        "line 6, column 1: unknown key \"Version\" at the top of the file: the agent reads only \"version\" and "
        "\"config\" there and ignores this key with everything under it"},
       {}},
      {"keys inside entries and inputs, and a task only the agent schedules",
       "version: 1.0\n"
       "config:\n"
       "  - stage: preReady\n"
       "    tasks:\n"
       "      - task: setTpm\n"
       "  - stage: postReady\n"
       "    when: always\n"
       "    tasks:\n"
       "      - task: setHostName\n"
       "        inputs:\n"
       "          hostName: web-1\n"
       "          hostname: web-2\n"
       "      - task: writeFile\n"
       "        input:\n"
       "          - content: x\n",
       {},
       {"line 5, column 9: task \"setTpm\" in stage \"preReady\" is ignored: only the agent's built-in task list "
        "schedules it",
        "line 7, column 5: unknown key \"when\" in the entry of stage \"postReady\": the agent reads only \"stage\" "
        "and \"tasks\" there and ignores it",
        "line 12, column 11: unknown key \"hostname\" in the inputs of task \"setHostName\" in stage \"postReady\": "
        "the task does not read it and ignores it",
        "line 14, column 9: unknown key \"input\" in the entry of task \"writeFile\": the agent reads only \"task\" "
        "and \"inputs\" there and ignores it"}},
      {"a top-level key that holds what an alias uses",
       "version: 1.0\n"
       "shared: &name\n"
       "  hostName: web-1\n"
       "config:\n"
       "  - stage: postReady\n"
       "    tasks:\n"
       "      - task: setHostName\n"
       "        inputs: *name\n",
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeUtil f;
    f.file->AddFile(path, c.content);
    auto o = Validate(f);
    if (c.errors.empty()) {
      EXPECT_EQ(o.exitCode, std::nullopt) << o.err;
      EXPECT_EQ(o.out, "Valid Morvath configuration file agent-config.yml\n");
    } else {
      EXPECT_EQ(o.exitCode, 1);
      std::string want = prefix;
      for (size_t i = 0; i < c.errors.size(); ++i) want += (i ? "\n" : "") + c.errors[i];
      EXPECT_EQ(o.err, want + "\n");
      EXPECT_EQ(o.out, "");
    }
    EXPECT_EQ(f.logger->Messages(types::LogKind::kWarn), c.warnings);
  }
}

// The agent's own tasks report the input keys they do not read.
TEST(Validate, TheAgentsTasksNameInputKeysTheyIgnore) {
  testing::FakeUtil f;
  f.file->AddFile(morvath::common::config::Paths().AgentConfigPath,
                  "version: 1.0\n"
                  "config:\n"
                  "  - stage: postReady\n"
                  "    tasks:\n"
                  "      - task: setHostName\n"
                  "        inputs:\n"
                  "          hostName: web-1\n"
                  "          rebot: true\n");
  auto o = testing::RunCapturingStop([&] { runCmd(f.util); });
  EXPECT_EQ(o.exitCode, std::nullopt) << o.err;
  EXPECT_EQ(o.out, "Valid Morvath configuration file agent-config.yml\n");
  EXPECT_THAT(f.logger->Messages(types::LogKind::kWarn),
              ::testing::ElementsAre("line 8, column 11: unknown key \"rebot\" in the inputs of task \"setHostName\" "
                                     "in stage \"postReady\": the task does not read it and ignores it"));
}

TEST(Validate, Texts) {
  testing::FakeUtil f;
  auto cmd = ConstructCommand(f.util);
  EXPECT_EQ(cmd->Short, "Validate agent config file agent-config.yml");
  EXPECT_EQ(cmd->Long,
            "Validate agent config file C:\\ProgramData\\Talvern\\Morvath\\config\\agent-config.yml. E.g \n\tmorvath "
            "validate");
}

}  // namespace
}  // namespace morvath::agent::cli::validate
