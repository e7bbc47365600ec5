// Tasks whose behaviour a test scripts, for tests of the stage engine and the
// boot run. While a ScriptedTasks lives, every task name of the constructor
// table makes one scripted task, named by its "name" input or, without inputs
// (the built-in document), by the task name; the scripts are looked up by
// that name and every Execute call is recorded.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Agent/stage/loader.h"
#include "Common/config/paths.h"
#include "Common/states/states.h"
#include "Types/error.h"

namespace morvath::testing {

struct TaskScript {
  // One answer per Execute call; the last one repeats.
  std::vector<Result<morvath::agent::TaskStatus>> answers = {morvath::agent::TaskStatus::Success};
  // The task's frequency, in place of its row's; the stages it may run in are its row's.
  morvath::agent::task::Frequency frequency = morvath::agent::task::Frequency::Always;
  // Runs before the answer is given (a script that resets the agent, a fault ...).
  std::function<void(morvath::agent::Util&)> effect;
  size_t calls = 0;
};

struct TaskCall {
  std::string name;
  morvath::agent::Stage stage;
  morvath::agent::TaskStatus previous;
};

class ScriptedTasks {
 public:
  ScriptedTasks();
  ScriptedTasks(const ScriptedTasks&) = delete;
  ScriptedTasks& operator=(const ScriptedTasks&) = delete;

  TaskScript& operator[](const std::string& name) { return scripts_[name]; }
  std::vector<TaskCall>& Calls() { return calls_; }
  std::vector<std::string> CalledNames() const;

 private:
  std::map<std::string, TaskScript> scripts_;
  std::vector<TaskCall> calls_;
  std::unique_ptr<morvath::agent::stage::ScopedTaskConstructors> table_;
};

}  // namespace morvath::testing
