#include "Agent/cli/validate/validate.h"

#include <algorithm>
#include <iostream>
#include <tuple>
#include <vector>

#include "Agent/common/common.h"
#include "Agent/stage/loader.h"
#include "Agent/task/task_table.h"
#include "Common/config/paths.h"
#include "Dependencies/logger/logger.h"
#include "Types/format.h"

namespace morvath::agent::cli::validate {

namespace framework = morvath::agent::cli::framework;
namespace config = morvath::common::config;
namespace task = morvath::agent::task;

namespace {

// One finding, with the place in the file it begins with.
struct Finding {
  int line = 0;
  int column = 0;
  std::string text;
};

// What a load passed over in "agent-config.yml", in file order. Refused: what
// makes the agent do other than the file says, a top-level key it ignores
// (a misspelt "config" drops every task) and a task in a stage where it never
// runs (skipped, yet recorded as a success). Warned about: what it ignores
// inside an entry, which the boot run passes over as well.
struct Findings {
  std::vector<Finding> errors;
  std::vector<Finding> warnings;
};

Finding At(int line, int column, std::string text) {
  return {line, column, Sprintf("line %d, column %d: %s", line, column, text)};
}

Findings Examine(const morvath::agent::stage::LoadNotes& notes) {
  Findings found;
  for (const auto& key : notes.Config.UnreadKeys) {
    found.errors.push_back(At(key.Line, key.Column,
                              Sprintf("unknown key %q at the top of the file: the agent reads only \"version\" and "
                                      "\"config\" there and ignores this key with everything under it",
                                      key.Key)));
  }
  for (const auto& entry : notes.Config.Configurations) {
    for (const auto& key : entry.UnreadKeys) {
      found.warnings.push_back(At(key.Line, key.Column,
                                  Sprintf("unknown key %q in the entry of stage %q: the agent reads only \"stage\" and "
                                          "\"tasks\" there and ignores it",
                                          key.Key, entry.Stage)));
    }
    const auto stage = config::ParseStage(entry.Stage);
    for (const auto& t : entry.Tasks) {
      for (const auto& key : t.UnreadKeys) {
        found.warnings.push_back(At(key.Line, key.Column,
                                    Sprintf("unknown key %q in the entry of task %q: the agent reads only \"task\" and "
                                            "\"inputs\" there and ignores it",
                                            key.Key, t.Task)));
      }
      if (!stage) continue;
      if (task::IsBuiltInOnlyTask(t.Task)) {
        found.warnings.push_back(
            At(t.Line, t.Column,
               Sprintf("task %q in stage %q is ignored: only the agent's built-in task list schedules it", t.Task,
                       entry.Stage)));
      } else if (task::FindTaskRow(t.Task) != nullptr && !task::IsAllowedStage(t.Task, *stage)) {
        found.errors.push_back(
            At(t.Line, t.Column,
               Sprintf("task %q in stage %q (line %d, column %d) never runs in that stage: it runs in: %s. At boot "
                       "the agent would skip it and record it as a success.",
                       t.Task, entry.Stage, entry.Line, entry.Column, task::AllowedStagesText(t.Task))));
      }
    }
  }
  for (const auto& input : notes.InputKeys) {
    found.warnings.push_back(At(input.Key.Line, input.Key.Column,
                                Sprintf("unknown key %q in the inputs of task %q in stage %q: the task does not read "
                                        "it and ignores it",
                                        input.Key.Key, input.Task, config::StageText(input.Stage))));
  }
  for (auto* list : {&found.errors, &found.warnings}) {
    std::stable_sort(list->begin(), list->end(), [](const Finding& a, const Finding& b) {
      return std::tie(a.line, a.column) < std::tie(b.line, b.column);
    });
  }
  return found;
}

}  // namespace

void runCmd(morvath::dependencies::util::Util& util) {
  morvath::dependencies::logger::InitializeFileLogger(*util.Logger, *util.File, util.Permission.get());
  const std::string name(config::AgentConfigFileName);
  task::EnvironmentExpansion environment;
  morvath::agent::stage::StageTaskTable tasks;
  morvath::agent::stage::LoadNotes notes;
  auto loaded = morvath::agent::stage::Initialize(util, environment, tasks, &notes);
  morvath::agent::common::Assert(
      static_cast<bool>(loaded),
      loaded ? std::string() : Sprintf("Invalid Morvath configuration file %s: %+v", name, loaded.error()));
  const Findings found = Examine(notes);
  for (const auto& w : found.warnings) util.Logger->Warn(w.text);
  std::string errors;
  for (const auto& e : found.errors) errors += (errors.empty() ? "" : "\n") + e.text;
  morvath::agent::common::Assert(found.errors.empty(),
                                 Sprintf("Invalid Morvath configuration file %s: %s", name, errors));
  std::cout << "Valid Morvath configuration file " << name << '\n' << std::flush;
}

std::unique_ptr<framework::Command> ConstructCommand(morvath::dependencies::util::Util& util) {
  const std::string name(config::AgentConfigFileName);
  auto cmd = std::make_unique<framework::Command>("validate");
  cmd->Short = "Validate agent config file " + name;
  cmd->Long = "Validate agent config file C:\\ProgramData\\Talvern\\Morvath\\config\\" + name + ". E.g \n" +
              "\tmorvath validate";
  cmd->RunE = [&util](framework::Command&, const framework::ArgList&) -> Status {
    runCmd(util);
    return Ok();
  };
  return cmd;
}

}  // namespace morvath::agent::cli::validate
