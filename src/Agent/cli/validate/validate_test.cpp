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

// Every task name creates an inert task, except from inputs that hold
// "broken", which the constructor refuses: validate is tested on its own,
// whatever tasks this build has.
morvath::agent::task::ConstructorTable InertConstructors() {
  morvath::agent::task::ConstructorTable table;
  for (const auto& row : morvath::agent::task::TaskRows()) {
    table[std::string(row.Name)] = [name = std::string(row.Name)](const morvath::agent::task::TaskInputs& inputs,
                                                                  Util&)
        -> Result<morvath::agent::task::TaskList> {
      Value decoded;
      if (!morvath::agent::task::DecodeInputs(inputs, decoded) || decoded.ToString().find("broken") != std::string::npos)
        return Fail(Errorf("bad inputs for %s", name));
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
      {"valid", "version: 1.0\nconfig:\n  - stage: boot\n    tasks:\n      - task: setHostName\n", std::nullopt, ""},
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
