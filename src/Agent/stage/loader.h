// The loading of configuration documents into a run's tasks: the built-in
// task document, "agent-config.yml" and the tasks of YAML user data, each
// entry made by its task's constructor and given its id.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "Agent/task/task.h"
#include "Common/config/paths.h"
#include "Common/schema/schema.h"
#include "Common/scope/scoped_override.h"
#include "Types/error.h"
#include "Types/logger.h"

namespace morvath::agent::stage {

// ---------------------------------------------------------------- constructors

// The process-wide constructor table, the agent's own unless a test replaced
// it (ScopedTaskConstructors).
morvath::agent::task::ConstructorTable& TaskConstructorSlot();
const morvath::agent::task::ConstructorTable& TaskConstructors();
using ScopedTaskConstructors = morvath::common::scope::ScopedOverride<&TaskConstructorSlot>;

// The constructor of a name: "Unrecognized task: %v" when the table lacks it.
Result<morvath::agent::task::Constructor> GetTaskConstructor(std::string_view name);

// ---------------------------------------------------------------- tasks by stage

// Stage to its tasks, in load order: the built-in document's, then the agent
// configuration's, then the user data's. A stage without tasks has no entry.
using StageTaskTable = std::map<Stage, std::vector<morvath::agent::task::TaskWithId>>;

// The stage's tasks; empty when it has none.
const std::vector<morvath::agent::task::TaskWithId>& TasksOfStage(const StageTaskTable& table, Stage stage);
// The index the next task of that name in that stage gets: one past the
// highest index a task of that name in the stage already has, or 0.
// Two entries of one task in one stage so continue one numbering and every
// task keeps its own id.
size_t NextTaskIndex(const StageTaskTable& table, Stage stage, std::string_view taskName);

// ---------------------------------------------------------------- loading

// Where a document comes from: only "public" applies the built-in-only skip.
using Source = std::string;
inline constexpr std::string_view PrivateSource = "private";  // the built-in document
inline constexpr std::string_view PublicSource = "public";    // agent-config.yml and YAML user data

// The built-in task document (YAML).
extern const std::string_view BuiltInTaskDocument;

// What a load passes over without an error, kept when the caller asks for it
// (`validate` shows it): "agent-config.yml" as read, with the keys and
// entries the loader ignores, and the keys of tasks' inputs that no field of
// their task reads.
struct IgnoredInputKey {
  morvath::agent::Stage Stage;
  std::string Task;
  morvath::common::yaml::UnreadKey Key;
};
struct LoadNotes {
  morvath::common::schema::DocumentSchema Config;
  std::vector<IgnoredInputKey> InputKeys;
};

// Fills `environment` (the process environment's table, warnings about
// missing names to util.Logger), then `table` from the built-in document and
// "agent-config.yml", their inputs expanded against that table. With notes,
// also fills them from "agent-config.yml", as far as the load got when it
// fails (nothing when the file does not read as YAML).
Status Initialize(Util& util, morvath::agent::task::EnvironmentExpansion& environment, StageTaskTable& table,
                  LoadNotes* notes = nullptr);

// Adds the tasks of one parsed document, stage entry by stage entry; entries
// before a failing one keep what they added. A stage name that names no
// stage fails with "Invalid Stage: <name> ". Their inputs expand against
// `environment`; with notes, their unread keys are added to notes.
Status InitializeTasks(morvath::common::schema::DocumentSchema& document, std::string_view source, Util& util,
                       const morvath::agent::task::EnvironmentExpansion& environment, StageTaskTable& table,
                       LoadNotes* notes = nullptr);

// Appends tasks to the stage in the table: all of them, or none when the run
// would then hold more than kMaxRunTasks (then "too many tasks: ...").
Status AppendTasks(StageTaskTable& table, Stage stage, std::vector<morvath::agent::task::TaskWithId> tasks);

// Creates the tasks of one stage entry and appends them to the stage in the
// table (AppendTasks): all of them, or none when any entry fails. With
// notes, the keys of each entry's inputs that its task does not read are
// added to notes.
Status CreateTask(const std::vector<morvath::common::schema::TaskSchema>& entries, Stage stage,
                  std::string_view source, Util& util, const morvath::agent::task::EnvironmentExpansion& environment,
                  StageTaskTable& table, LoadNotes* notes = nullptr);

// The environment table of the process environment (BuildEnvironmentTable).
morvath::agent::task::EnvironmentMap ProcessEnvironmentTable();
// The table of environment entries ("NAME=value"): names in upper case,
// values after the first "=", a later name replacing an earlier one.
morvath::agent::task::EnvironmentMap BuildEnvironmentTable(const std::vector<std::string>& entries);

// Reads and parses "agent-config.yml"; with asRead, keeps the document as
// read there (schema::ParseDocument).
Result<morvath::common::schema::DocumentSchema> getPublicConfig(
    Util& util, morvath::common::schema::DocumentSchema* asRead = nullptr);

// What a load of "agent-config.yml" passed over, by its notes, in file
// order: keys that nothing reads (with the key meant, where one is near),
// YAML merge keys, and documents after the first. The boot warns of each
// (LogPassedOver), `validate` refuses them.
struct PassedOver {
  int Line = 0;
  int Column = 0;
  std::string Text;
};
std::vector<PassedOver> PassedOverParts(const LoadNotes& notes);
// One warning for each: "agent-config.yml: line L, column C: <text>".
void LogPassedOver(types::Logger& logger, const LoadNotes& notes);

}  // namespace morvath::agent::stage
