#include "Agent/stage/loader.h"

#include <algorithm>

#include "Agent/state/state.h"
#include "Agent/task/task_table.h"
#include "Common/process/env.h"
#include "Common/text/ascii.h"
#include "Dependencies/util/util.h"
#include "Types/filesystem.h"
#include "Types/format.h"

namespace morvath::agent::stage {

// Loaded before the agent configuration. The second stage's key is written
// "stage :" on purpose: the reader takes it as the same key.
const std::string_view BuiltInTaskDocument = R"(
  version: "1.0"
  config:
    - stage: network
      tasks:
        - task: addRoutes
    - stage : preReady
      tasks:
        - task: setTpm
        - task: outputLog
        - task: setMonitorOn
        - task: setHibernation
        - task: installGrafoManager
)";

namespace task = morvath::agent::task;

// ---------------------------------------------------------------- constructors

task::ConstructorTable& TaskConstructorSlot() {
  static task::ConstructorTable table = task::StandardTaskConstructors();
  return table;
}

const task::ConstructorTable& TaskConstructors() { return TaskConstructorSlot(); }

Result<task::Constructor> GetTaskConstructor(std::string_view name) {
  const auto& table = TaskConstructors();
  auto it = table.find(name);
  if (it == table.end()) return Fail(Errorf("Unrecognized task: %v", name));
  if (!it->second) return Fail(Errorf("Task %v is not available in this build of the agent", name));
  return it->second;
}

// ---------------------------------------------------------------- tasks by stage

const std::vector<task::TaskWithId>& TasksOfStage(const StageTaskTable& table, Stage stage) {
  static const std::vector<task::TaskWithId> none;
  auto it = table.find(stage);
  return it == table.end() ? none : it->second;
}

size_t NextTaskIndex(const StageTaskTable& table, Stage stage, std::string_view taskName) {
  size_t next = 0;
  for (const auto& t : TasksOfStage(table, stage)) {
    if (t.Name == taskName) next = std::max(next, t.Index + 1);
  }
  return next;
}

// ---------------------------------------------------------------- loading

task::EnvironmentMap BuildEnvironmentTable(const std::vector<std::string>& entries) {
  task::EnvironmentMap table;
  for (const auto& entry : entries) {
    const size_t eq = entry.find('=');
    std::string name = morvath::common::text::ToUpperAscii(std::string_view(entry).substr(0, eq));
    std::string value = eq == std::string::npos ? std::string() : entry.substr(eq + 1);
    table[std::move(name)] = std::move(value);
  }
  return table;
}

task::EnvironmentMap ProcessEnvironmentTable() { return BuildEnvironmentTable(morvath::common::process::EnvironmentEntries()); }

Result<morvath::common::schema::DocumentSchema> getPublicConfig(Util& util) {
  const std::string& path = morvath::common::config::Paths().AgentConfigPath;
  auto bytes = morvath::common::schema::ReadConfigFile(*util.File, path);
  if (!bytes) {
    return Fail(Errorf("Failed to read configuration file '%s': %w", morvath::common::config::AgentConfigFileName, bytes.error()));
  }
  return morvath::common::schema::ParseDocument(*bytes, path);
}

namespace {

// Every task of the run has an entry in "state.json", which must stay
// readable at the next boot.
Status CheckRunSize(const StageTaskTable& table, Stage stage, size_t adding) {
  size_t total = adding;
  for (const auto& [name, list] : table) total += list.size();
  if (total > morvath::agent::state::kMaxRunTasks) {
    return Fail(Errorf("too many tasks: stage %v would bring the run to %d tasks, and a run holds at most %d",
                       morvath::common::config::StageText(stage),
                       total, morvath::agent::state::kMaxRunTasks));
  }
  return Ok();
}

// A constructor may decode an item more than once: each key is noted once.
void AddInputKeys(LoadNotes& notes, Stage stage, const std::string& taskName, task::UnreadKeyList unread) {
  for (auto& key : unread) {
    const bool seen = std::ranges::any_of(notes.InputKeys, [&](const IgnoredInputKey& k) {
      return k.Key.Line == key.Line && k.Key.Column == key.Column;
    });
    if (!seen) notes.InputKeys.push_back({stage, taskName, std::move(key)});
  }
}

}  // namespace

Status AppendTasks(StageTaskTable& table, Stage stage, std::vector<task::TaskWithId> tasks) {
  if (tasks.empty()) return Ok();
  if (auto st = CheckRunSize(table, stage, tasks.size()); !st) return st;
  auto& list = table[stage];
  list.insert(list.end(), std::make_move_iterator(tasks.begin()), std::make_move_iterator(tasks.end()));
  return Ok();
}

Status CreateTask(const std::vector<morvath::common::schema::TaskSchema>& entries, Stage stage, std::string_view source,
                  Util& util, const task::EnvironmentExpansion& environment, StageTaskTable& table,
                  LoadNotes* notes) {
  if (entries.empty()) {
    return Fail(Errorf("'tasks' field was not detected for stage: %v", morvath::common::config::StageText(stage)));
  }
  std::vector<task::TaskWithId> created;
  // Entries of one name continue one numbering, here and after the tasks the
  // stage already has, so every task keeps an id of its own.
  std::map<std::string, size_t, std::less<>> nextIndex;
  for (const auto& entry : entries) {
    if (source == PublicSource && task::IsBuiltInOnlyTask(entry.Task)) continue;
    auto constructor = GetTaskConstructor(entry.Task);
    if (!constructor) return Fail(constructor.error());
    task::UnreadKeyList unread;
    auto tasks = (*constructor)(task::TaskInputs(entry.InputsNode, &environment, notes ? &unread : nullptr), util);
    if (!tasks) return Fail(tasks.error());
    if (notes != nullptr) AddInputKeys(*notes, stage, entry.Task, std::move(unread));
    auto next = nextIndex.find(entry.Task);
    if (next == nextIndex.end()) next = nextIndex.emplace(entry.Task, NextTaskIndex(table, stage, entry.Task)).first;
    for (auto& t : *tasks) created.emplace_back(std::move(t), stage, entry.Task, next->second++);
    // Stops early: the entries left could make many more.
    if (auto st = CheckRunSize(table, stage, created.size()); !st) return st;
  }
  return AppendTasks(table, stage, std::move(created));
}

Status InitializeTasks(morvath::common::schema::DocumentSchema& document, std::string_view source, Util& util,
                       const task::EnvironmentExpansion& environment, StageTaskTable& table, LoadNotes* notes) {
  for (auto& stage : document.Configurations) {
    const auto known = morvath::common::config::ParseStage(stage.Stage);
    if (!known) return Fail(Errorf("Invalid Stage: %v ", stage.Stage));
    auto entries = morvath::common::schema::ParseStageToTask(stage);
    if (!entries) return Fail(entries.error());
    if (auto st = CreateTask(stage.Tasks, *known, source, util, environment, table, notes); !st) return st;
  }
  return Ok();
}

Status Initialize(Util& util, task::EnvironmentExpansion& environment, StageTaskTable& table, LoadNotes* notes) {
  environment = {ProcessEnvironmentTable(), util.Logger};
  auto builtIn = morvath::common::schema::ParseDocument(BuiltInTaskDocument);
  if (!builtIn) return Fail(builtIn.error());
  auto agentConfig = getPublicConfig(util);
  if (!agentConfig) return Fail(agentConfig.error());
  if (auto st = InitializeTasks(*builtIn, PrivateSource, util, environment, table); !st) return st;
  if (auto st = InitializeTasks(*agentConfig, PublicSource, util, environment, table, notes); !st) {
    return Fail(Errorf("Error initializing %s: %v", morvath::common::config::Paths().AgentConfigPath, st.error()));
  }
  if (notes != nullptr) notes->Config = std::move(*agentConfig);
  return Ok();
}

}  // namespace morvath::agent::stage
