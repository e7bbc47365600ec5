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

// What a load passed over in "agent-config.yml", in file order. Refused:
// what makes the agent do other than the file says: keys and documents it
// passes over (the boot only warns of them), and a task in a stage where it
// never runs (skipped, yet recorded as a success). Warned about: a task only
// the agent's own list schedules, which the boot skips without a word.
struct Findings {
  std::vector<Finding> errors;
  std::vector<Finding> warnings;
};

Finding At(int line, int column, std::string text) {
  return {line, column, Sprintf("line %d, column %d: %s", line, column, text)};
}

Findings Examine(const morvath::agent::stage::LoadNotes& notes) {
  Findings found;
  for (auto& part : morvath::agent::stage::PassedOverParts(notes)) {
    found.errors.push_back(At(part.Line, part.Column, std::move(part.Text)));
  }
  for (const auto& entry : notes.Config.Configurations) {
    const auto stage = config::ParseStage(entry.Stage);
    if (!stage) continue;
    for (const auto& t : entry.Tasks) {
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
  for (auto* list : {&found.errors, &found.warnings}) {
    std::stable_sort(list->begin(), list->end(), [](const Finding& a, const Finding& b) {
      return std::tie(a.line, a.column) < std::tie(b.line, b.column);
    });
  }
  return found;
}

// validate checks the one file a boot reads; a file named on its command
// line would otherwise seem checked while another was.
Status RefuseArguments(framework::Command&, const framework::ArgList& args) {
  if (args.empty()) return Ok();
  std::string named;
  // Quoted as written: a Windows path reads best without escapes.
  for (const auto& a : args) named += (named.empty() ? "" : ", ") + ("\"" + a + "\"");
  return Fail(Errorf("validate takes no arguments, received %d (%s): it checks only the agent configuration file %s, "
                     "never a file named on its command line",
                     static_cast<int64_t>(args.size()), named, config::Paths().AgentConfigPath));
}

}  // namespace

void runCmd(morvath::dependencies::util::Util& util) {
  morvath::dependencies::logger::InitializeFileLogger(*util.Logger, *util.File, util.Permission.get());
  const std::string name(config::AgentConfigFileName);
  task::EnvironmentExpansion environment;
  morvath::agent::stage::StageTaskTable tasks;
  morvath::agent::stage::LoadNotes notes;
  auto loaded = morvath::agent::stage::Initialize(util, environment, tasks, &notes);
  const Findings found = Examine(notes);
  for (const auto& w : found.warnings) util.Logger->Warn(w.text);
  // A failed load comes first, and what the file holds that the agent passes
  // over after it: a key written wrong is often why. Where the file has a
  // merge key, the load's failure is its consequence (keys it would have
  // brought in are missing) and the merge key alone is the reason given.
  std::vector<std::string> reasons;
  if (!loaded && notes.Config.MergeKeys.empty()) reasons.push_back(Sprintf("%+v", loaded.error()));
  for (const auto& e : found.errors) reasons.push_back(e.text);
  std::string text;
  for (const auto& r : reasons) text += (text.empty() ? "" : "\n") + r;
  morvath::agent::common::Assert(reasons.empty(), Sprintf("Invalid Morvath configuration file %s: %s", name, text));
  std::cout << "Valid Morvath configuration file " << name << '\n' << std::flush;
}

std::unique_ptr<framework::Command> ConstructCommand(morvath::dependencies::util::Util& util) {
  const std::string name(config::AgentConfigFileName);
  auto cmd = std::make_unique<framework::Command>("validate");
  cmd->Short = "Validate agent config file " + name;
  cmd->Long = "Validate agent config file C:\\ProgramData\\Talvern\\Morvath\\config\\" + name + ". E.g \n" +
              "\tmorvath validate";
  cmd->Args = RefuseArguments;
  cmd->RunE = [&util](framework::Command&, const framework::ArgList&) -> Status {
    runCmd(util);
    return Ok();
  };
  return cmd;
}

}  // namespace morvath::agent::cli::validate
