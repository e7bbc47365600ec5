#include "Agent/task/task.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <typeinfo>

#include "Agent/state/state.h"
#include "Common/process/env.h"
#include "Common/text/ascii.h"
#include "Dependencies/util/util.h"
#include "Types/filesystem.h"
#include "Types/format.h"

namespace morvath::agent::task {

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

namespace {

std::string TypeNameOf(const task::Task* t) {
  if (t == nullptr) return "<nil>";
  const char* mangled = typeid(*t).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string out = status == 0 && demangled != nullptr ? demangled : mangled;
  std::free(demangled);
  return out;
}

ConstructorTable& ConstructorSlot() {
  static ConstructorTable table = StandardTaskConstructors();
  return table;
}

StageTaskTable& StageTableSlot() {
  static StageTaskTable table;
  return table;
}

}  // namespace

std::string TaskWithId::String() const { return "{Task: " + TypeNameOf(Task.get()) + ", Id: " + Id + "}"; }

std::string MakeTaskId(std::string_view stage, std::string_view taskName, size_t index) {
  return std::string(stage) + "-" + std::string(taskName) + "-" + std::to_string(index);
}

bool IsBuiltInOnlyTask(std::string_view name) {
  return std::find(std::begin(BuiltInOnlyTasks), std::end(BuiltInOnlyTasks), name) != std::end(BuiltInOnlyTasks);
}

// ---------------------------------------------------------------- constructors

const ConstructorTable& TaskConstructors() { return ConstructorSlot(); }

Result<Constructor> GetTaskConstructor(std::string_view name) {
  const auto& table = TaskConstructors();
  auto it = table.find(name);
  if (it == table.end()) return Fail(Errorf("Unrecognized task: %v", name));
  if (!it->second) return Fail(Errorf("Task %v is not available in this build of the agent", name));
  return it->second;
}

ScopedTaskConstructors::ScopedTaskConstructors(ConstructorTable table) : saved_(std::move(ConstructorSlot())) {
  ConstructorSlot() = std::move(table);
}
ScopedTaskConstructors::~ScopedTaskConstructors() { ConstructorSlot() = std::move(saved_); }

// ---------------------------------------------------------------- tasks by stage

StageTaskTable& TasksByStage() { return StageTableSlot(); }

const std::vector<TaskWithId>& TasksOfStage(std::string_view stage) {
  static const std::vector<TaskWithId> none;
  const auto& table = TasksByStage();
  auto it = table.find(stage);
  return it == table.end() ? none : it->second;
}

size_t NextTaskIndex(std::string_view stage, std::string_view taskName) {
  const std::string prefix = std::string(stage) + "-" + std::string(taskName) + "-";
  size_t next = 0;
  for (const auto& t : TasksOfStage(stage)) {
    if (!t.Id.starts_with(prefix)) continue;
    std::string_view index = std::string_view(t.Id).substr(prefix.size());
    if (index.empty() || index.size() > 18 || !std::all_of(index.begin(), index.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    next = std::max<size_t>(next, std::stoull(std::string(index)) + 1);
  }
  return next;
}

ScopedTasksByStage::ScopedTasksByStage(StageTaskTable table) : saved_(std::move(StageTableSlot())) {
  StageTableSlot() = std::move(table);
}
ScopedTasksByStage::~ScopedTasksByStage() { StageTableSlot() = std::move(saved_); }

// ---------------------------------------------------------------- loading

EnvironmentMap BuildEnvironmentTable(const std::vector<std::string>& entries) {
  EnvironmentMap table;
  for (const auto& entry : entries) {
    const size_t eq = entry.find('=');
    std::string name = morvath::common::text::ToUpperAscii(std::string_view(entry).substr(0, eq));
    std::string value = eq == std::string::npos ? std::string() : entry.substr(eq + 1);
    table[std::move(name)] = std::move(value);
  }
  return table;
}

void SetEnvironmentVariables() { SetEnvironmentTable(BuildEnvironmentTable(morvath::common::process::EnvironmentEntries())); }

Result<morvath::common::schema::DocumentSchema> getPublicConfig(morvath::dependencies::util::Util& util) {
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
Status CheckRunSize(std::string_view stage, size_t adding) {
  size_t total = adding;
  for (const auto& [name, list] : TasksByStage()) total += list.size();
  if (total > morvath::agent::state::kMaxRunTasks) {
    return Fail(Errorf("too many tasks: stage %v would bring the run to %d tasks, and a run holds at most %d", stage,
                       total, morvath::agent::state::kMaxRunTasks));
  }
  return Ok();
}

}  // namespace

Status AppendTasks(std::string_view stage, std::vector<TaskWithId> tasks) {
  if (tasks.empty()) return Ok();
  if (auto st = CheckRunSize(stage, tasks.size()); !st) return st;
  auto& list = TasksByStage()[std::string(stage)];
  list.insert(list.end(), std::make_move_iterator(tasks.begin()), std::make_move_iterator(tasks.end()));
  return Ok();
}

Status CreateTask(const std::vector<morvath::common::schema::TaskSchema>& entries, std::string_view stage, std::string_view source,
                  morvath::dependencies::util::Util& util) {
  if (entries.empty()) return Fail(Errorf("'tasks' field was not detected for stage: %v", stage));
  std::vector<TaskWithId> created;
  // Entries of one name continue one numbering, here and after the tasks the
  // stage already has, so every task keeps an id of its own.
  std::map<std::string, size_t, std::less<>> nextIndex;
  for (const auto& entry : entries) {
    if (source == PublicSource && IsBuiltInOnlyTask(entry.Task)) continue;
    auto constructor = GetTaskConstructor(entry.Task);
    if (!constructor) return Fail(constructor.error());
    auto tasks = (*constructor)(entry.InputsNode, util);
    if (!tasks) return Fail(tasks.error());
    auto next = nextIndex.find(entry.Task);
    if (next == nextIndex.end()) next = nextIndex.emplace(entry.Task, NextTaskIndex(stage, entry.Task)).first;
    for (auto& t : *tasks) created.push_back(TaskWithId{std::move(t), MakeTaskId(stage, entry.Task, next->second++)});
    // Stops early: the entries left could make many more.
    if (auto st = CheckRunSize(stage, created.size()); !st) return st;
  }
  return AppendTasks(stage, std::move(created));
}

Status InitializeTasks(morvath::common::schema::DocumentSchema& document, std::string_view source, morvath::dependencies::util::Util& util) {
  for (auto& stage : document.Configurations) {
    if (!morvath::common::config::IsStage(stage.Stage)) return Fail(Errorf("Invalid Stage: %v ", stage.Stage));
    auto entries = morvath::common::schema::ParseStageToTask(stage);
    if (!entries) return Fail(entries.error());
    if (auto st = CreateTask(stage.Tasks, stage.Stage, source, util); !st) return st;
  }
  return Ok();
}

Status Initialize(morvath::dependencies::util::Util& util) {
  SetEnvironmentVariables();
  SetExpansionLogger(util.Logger);
  auto builtIn = morvath::common::schema::ParseDocument(BuiltInTaskDocument);
  if (!builtIn) return Fail(builtIn.error());
  auto agentConfig = getPublicConfig(util);
  if (!agentConfig) return Fail(agentConfig.error());
  if (auto st = InitializeTasks(*builtIn, PrivateSource, util); !st) return st;
  if (auto st = InitializeTasks(*agentConfig, PublicSource, util); !st) {
    return Fail(Errorf("Error initializing %s: %v", morvath::common::config::Paths().AgentConfigPath, st.error()));
  }
  return Ok();
}

}  // namespace morvath::agent::task
