// What a task is to the rest of the agent, and the loading of configuration
// documents into runnable tasks: the table from task names to constructors,
// the table of created tasks per stage, the built-in task document and the
// environment table of the %NAME% expansion.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Agent/names.h"
#include "Agent/task/decode.h"
#include "Agent/task/inputs.h"
#include "Common/config/paths.h"
#include "Common/schema/schema.h"
#include "Common/states/states.h"
#include "Types/error.h"

namespace morvath::agent::task {

// A runnable task. The stage engine uses tasks only through this interface;
// the stages a task may run in and its frequency are its row's
// (Agent/task/registry.h).
class Task {
 public:
  virtual ~Task() = default;
  // Runs the task in `stage`. `previous` is the status the state file held
  // before this call ("pending" on the first pass, "running" after a restart
  // the task asked for). Returns "success", "failed" or "running" (restart
  // the machine and call again); an error makes the engine record "failed".
  virtual Result<TaskStatus> Execute(Util& util, const TaskStatus& previous, const Stage& stage) = 0;
  // The frequency the task's input item chose; none where the row's holds.
  virtual std::optional<Frequency> InputFrequency() const { return std::nullopt; }
};

using TaskList = std::vector<std::shared_ptr<Task>>;

// A created task and where it stands: its stage, its name, its index among
// the tasks of that name in that stage, and the id made of them.
struct TaskWithId {
  TaskWithId(std::shared_ptr<task::Task> task, std::string_view stage, std::string_view name, size_t index);

  std::shared_ptr<task::Task> Task;
  std::string Id;  // "<stage>-<task name>-<index>", as the state file keys it
  morvath::agent::Stage Stage;
  std::string Name;
  size_t Index = 0;

  // {Task: <task type>, Id: network-addRoutes-0}
  std::string String() const;
  std::string ToString() const { return String(); }
};

// "<stage>-<task name>-<index>"
std::string MakeTaskId(std::string_view stage, std::string_view taskName, size_t index);

// The stage and task name of an id as the state file holds it; none when the
// text has no "-" after its stage.
struct TaskIdParts {
  std::string_view Stage;
  std::string_view Name;
};
std::optional<TaskIdParts> ParseTaskId(std::string_view id);

// ---------------------------------------------------------------- constructors

// Makes the tasks of one configuration entry from its inputs (the entry's
// node in the parsed document): one task for most, one per input item for
// the program, script and file tasks. Input errors are the task's own.
using Constructor = std::function<Result<TaskList>(const TaskInputs& inputs, Util& util)>;

// Names only the built-in document may schedule; a public source naming one is
// skipped without a message.
inline constexpr std::string_view BuiltInOnlyTasks[] = {"outputLog", "installGrafoManager", "setMonitorOn",
                                                        "setHibernation", "setTpm"};
bool IsBuiltInOnlyTask(std::string_view name);

// Task name to constructor. A name whose task is not part of this build yet
// has an empty constructor.
using ConstructorTable = std::map<std::string, Constructor, std::less<>>;
// The agent's own table, one entry per row of registry.cpp.
ConstructorTable StandardTaskConstructors();
// The process-wide table, the agent's own unless a test replaced it.
const ConstructorTable& TaskConstructors();

// The constructor of a name: "Unrecognized task: %v" when the table lacks it.
Result<Constructor> GetTaskConstructor(std::string_view name);

// Replaces the constructor table for a test; restores it when it ends.
class ScopedTaskConstructors {
 public:
  explicit ScopedTaskConstructors(ConstructorTable table);
  ~ScopedTaskConstructors();
  ScopedTaskConstructors(const ScopedTaskConstructors&) = delete;
  ScopedTaskConstructors& operator=(const ScopedTaskConstructors&) = delete;

 private:
  ConstructorTable saved_;
};

// ---------------------------------------------------------------- tasks by stage

// Stage to its tasks, in load order: the built-in document's, then the agent
// configuration's, then the user data's. A stage without tasks has no entry.
using StageTaskTable = std::map<morvath::common::config::StageEnum, std::vector<TaskWithId>, std::less<>>;

StageTaskTable& TasksByStage();
// The stage's tasks; empty when it has none.
const std::vector<TaskWithId>& TasksOfStage(std::string_view stage);
// The index the next task of that name in that stage gets: one past the
// highest index a task of that name in the stage already has, or 0.
// Two entries of one task in one stage so continue one numbering and every
// task keeps its own id.
size_t NextTaskIndex(std::string_view stage, std::string_view taskName);

// Replaces the table (empty by default) for a test; restores it when it ends.
class ScopedTasksByStage {
 public:
  explicit ScopedTasksByStage(StageTaskTable table = {});
  ~ScopedTasksByStage();
  ScopedTasksByStage(const ScopedTasksByStage&) = delete;
  ScopedTasksByStage& operator=(const ScopedTasksByStage&) = delete;

 private:
  StageTaskTable saved_;
};

// ---------------------------------------------------------------- loading

// Where a document comes from: only "public" applies the built-in-only skip.
using Source = std::string;
inline constexpr std::string_view PrivateSource = "private";  // the built-in document
inline constexpr std::string_view PublicSource = "public";    // agent-config.yml and YAML user data

// The built-in task document (YAML).
extern const std::string_view BuiltInTaskDocument;

// Fills the environment table and TasksByStage from the built-in document and
// "agent-config.yml". Runs once per process.
Status Initialize(Util& util);

// Adds the tasks of one parsed document, stage entry by stage entry; entries
// before a failing one keep what they added.
Status InitializeTasks(morvath::common::schema::DocumentSchema& document, std::string_view source, Util& util);

// Appends tasks to the stage in TasksByStage: all of them, or none when the
// run would then hold more than kMaxRunTasks (then "too many tasks: ...").
Status AppendTasks(std::string_view stage, std::vector<TaskWithId> tasks);

// Creates the tasks of one stage entry and appends them to the stage in
// TasksByStage (AppendTasks): all of them, or none when any entry fails.
Status CreateTask(const std::vector<morvath::common::schema::TaskSchema>& entries, std::string_view stage, std::string_view source,
                  Util& util);

// Builds the environment table from the process environment: names in upper
// case, values after the first "=", a later name replacing an earlier one.
void SetEnvironmentVariables();
// The table of environment entries ("NAME=value") as SetEnvironmentVariables builds it.
EnvironmentMap BuildEnvironmentTable(const std::vector<std::string>& entries);

// Reads and parses "agent-config.yml".
Result<morvath::common::schema::DocumentSchema> getPublicConfig(Util& util);

}  // namespace morvath::agent::task
