// The stage engine: the six stages of the boot run around the ready message,
// kept in "state.json" after every change so that a run cut short by a
// restart resumes where it stopped, reported task by task and stage by stage
// in the event log. The run's state and the resume rules are resume.h's, the
// events events.h's, the waits and the ready message boot_waits.h's.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "Agent/names.h"
#include "Agent/stage/loader.h"
#include "Agent/state/state.h"
#include "Types/clock.h"
#include "Types/error.h"

namespace morvath::agent::stage {

// The bench lines of one task run: "Task memory: ..." and "Task: ...".
using TaskMemoryBench = std::function<void(int64_t heapAtStart, const std::string& id, Util& util)>;
using TaskTimeBench = std::function<void(TimePoint start, const std::string& id, Util& util)>;
struct TaskBench {
  TaskMemoryBench Memory;
  TaskTimeBench Time;
};
// BenchmarkMemory and BenchmarkTask.
TaskBench StandardTaskBench();

// What one boot run owns: its tasks by stage, the environment table their
// inputs expand against (the loader fills it), the bench lines of its tasks
// and its state file, through which the walk saves every change (read,
// written and moved aside through the run's own file system; ExecuteStages
// binds it and points the process-wide slot at it for the run, for the
// scripts that let go of it). ExecuteStages builds it and hands it down.
struct RunContext {
  StageTaskTable Tasks;
  morvath::agent::task::EnvironmentExpansion Environment;
  TaskBench Bench = StandardTaskBench();
  morvath::agent::state::StateFileBinding StateFile;
};

// Loads the tasks, creates or resumes the state, runs the stages before the
// ready message, fetches the user data, writes the ready message, runs the
// stages after it, restarts the machine when a task asked for it, and marks
// a complete run. An error makes the agent run abort.
Status ExecuteStages(Util& util);
// The same with the run given (a test's bench lines).
Status ExecuteStages(Util& util, RunContext& run);

}  // namespace morvath::agent::stage
