// What a task is and what it is made from: the interface the stage engine
// runs, a created task with its id, the inputs its constructor decodes and
// the constructor table that names every task. Loading documents into tasks
// is the stage engine's (Agent/stage/loader.h).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Agent/names.h"
#include "Agent/task/inputs.h"
#include "Common/config/paths.h"
#include "Common/states/states.h"
#include "Types/error.h"

namespace morvath::common::yaml {
struct Node;
struct UnreadKey;
}

namespace morvath::agent::task {

// A runnable task. The stage engine uses tasks only through this interface;
// the stages a task may run in and its frequency are its row's
// (Agent/task/task_table.h).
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
  TaskWithId(std::shared_ptr<task::Task> task, morvath::agent::Stage stage, std::string_view name, size_t index);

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
std::string MakeTaskId(morvath::agent::Stage stage, std::string_view taskName, size_t index);

// The stage and task name of an id as the state file holds it, as texts (the
// file may hold a stage name that names no stage); none when the text has no
// "-" after its stage.
struct TaskIdParts {
  std::string_view Stage;
  std::string_view Name;
};
std::optional<TaskIdParts> ParseTaskId(std::string_view id);

// A constructor's inputs: the node of a configuration entry's "inputs" as
// the parsed document holds it, so that every scalar keeps its text as
// written, its tag, and its line and column in that document (errors name
// them). YAML text is taken too and parsed here, for callers that have only
// text. DecodeInputs (decode.h) turns them into the task's input record.
//
// The inputs carry the expansion that their paths expand %NAME% against
// (the run's, from the loader); none expands against an empty table. They
// may carry a list that decoding adds the keys to that no field of the
// task's input record reads (the task ignores them).
using UnreadKeyList = std::vector<morvath::common::yaml::UnreadKey>;
class TaskInputs {
 public:
  // Refers to the node, the expansion and the list, which must outlive this
  // value.
  TaskInputs(const morvath::common::yaml::Node& node,  // NOLINT: implicit
             const EnvironmentExpansion* environment = nullptr, UnreadKeyList* unread = nullptr)
      : node_(&node), environment_(environment), unread_(unread) {}
  TaskInputs(std::string_view yamlText, const EnvironmentExpansion* environment = nullptr);  // NOLINT: implicit
  TaskInputs(const std::string& yamlText,  // NOLINT: implicit
             const EnvironmentExpansion* environment = nullptr)
      : TaskInputs(std::string_view(yamlText), environment) {}
  TaskInputs(const char* yamlText, const EnvironmentExpansion* environment = nullptr)  // NOLINT: implicit
      : TaskInputs(std::string_view(yamlText), environment) {}

  // The node, or the YAML reader's error for text that does not parse.
  Result<const morvath::common::yaml::Node*> Root() const;
  const EnvironmentExpansion* Environment() const { return environment_; }
  UnreadKeyList* Unread() const { return unread_; }

 private:
  std::shared_ptr<const morvath::common::yaml::Node> parsed_;  // what node_ points into, for text
  const morvath::common::yaml::Node* node_ = nullptr;
  const EnvironmentExpansion* environment_ = nullptr;
  UnreadKeyList* unread_ = nullptr;
  MaybeError error_;
};

// ---------------------------------------------------------------- constructors

// Makes the tasks of one configuration entry from its inputs (the entry's
// node in the parsed document): one task for most, one per input item for
// the program, script and file tasks. Input errors are the task's own.
using Constructor = std::function<Result<TaskList>(const TaskInputs& inputs, Util& util)>;

// Task name to constructor. A name whose task is not part of this build yet
// has an empty constructor.
using ConstructorTable = std::map<std::string, Constructor, std::less<>>;
// The agent's own table, one entry per row of task_table.cpp.
ConstructorTable StandardTaskConstructors();

}  // namespace morvath::agent::task
