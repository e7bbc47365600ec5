/*
 * Builds a run's StageTaskTable from configuration documents. Initialize fills the environment
 * table, then parses the built-in document and "agent-config.yml" before adding any task.
 * InitializeTasks walks each stage entry of a document and hands its task entries to CreateTask.
 * CreateTask looks each name up in the replaceable constructor table, runs the constructor on the
 * entry's inputs, and numbers the results with NextTaskIndex. AppendTasks then adds the stage's
 * tasks all at once under the kMaxRunTasks bound. Keys that nothing read are gathered in
 * LoadNotes, and PassedOverParts and LogPassedOver turn them into warnings sorted by place in the
 * file.
 */
#include "Agent/stage/loader.h"

#include <algorithm>
#include <span>
#include <tuple>

#include "Agent/state/state.h"
#include "Agent/task/task_table.h"
#include "Common/process/env.h"
#include "Common/text/ascii.h"
#include "Common/text/near.h"
#include "Common/yaml/yaml.h"
#include "Dependencies/util/util.h"
#include "Types/filesystem.h"
#include "Types/format.h"
#include "Types/logger.h"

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
  // The table is built from StandardTaskConstructors on first use and lives here for the whole
  // process. ScopedTaskConstructors is tied to this function, and the tests show the agent's own
  // table comes back when such a scope ends.
  static task::ConstructorTable table = task::StandardTaskConstructors();
  return table;
}

const task::ConstructorTable& TaskConstructors() { return TaskConstructorSlot(); }

Result<task::Constructor> GetTaskConstructor(std::string_view name) {
  const auto& table = TaskConstructors();
  auto it = table.find(name);
  if (it == table.end()) return Fail(Errorf("Unrecognized task: %v", name));
  // A name can be in the table with an empty constructor. That case fails with its own message,
  // apart from a name the table lacks, so the two stay distinguishable.
  if (!it->second) return Fail(Errorf("Task %v is not available in this build of the agent", name));
  return it->second;
}

// ---------------------------------------------------------------- tasks by stage

const std::vector<task::TaskWithId>& TasksOfStage(const StageTaskTable& table, Stage stage) {
  // The static empty list lets a stage without an entry be answered by reference without inserting
  // one. This keeps the rule that a stage without tasks has no entry in the table.
  static const std::vector<task::TaskWithId> none;
  auto it = table.find(stage);
  return it == table.end() ? none : it->second;
}

size_t NextTaskIndex(const StageTaskTable& table, Stage stage, std::string_view taskName) {
  size_t next = 0;
  for (const auto& t : TasksOfStage(table, stage)) {
    // The highest index plus one is taken, not a count, so a new task never reuses an index that
    // is already taken. For example, addRoutes tasks with indices 0 and 1 give 2, and a different
    // name such as "execute" gives 0.
    if (t.Name == taskName) next = std::max(next, t.Index + 1);
  }
  return next;
}

// ---------------------------------------------------------------- loading

task::EnvironmentMap BuildEnvironmentTable(const std::vector<std::string>& entries) {
  task::EnvironmentMap table;
  for (const auto& entry : entries) {
    const size_t eq = entry.find('=');
    // For an entry with no '=', such as "NOSIGN", find gives npos and substr(0, npos) takes the
    // whole entry as the name. Names are upper-cased, so "windir" and "WinDir" end up as one key.
    std::string name = morvath::common::text::ToUpperAscii(std::string_view(entry).substr(0, eq));
    // Only the first '=' splits the entry, so "Path=C:\a=b" keeps "C:\a=b" as its value, and
    // "EMPTY=" gets an empty value.
    std::string value = eq == std::string::npos ? std::string() : entry.substr(eq + 1);
    // Plain assignment lets a later entry of the same upper-cased name replace an earlier one.
    table[std::move(name)] = std::move(value);
  }
  return table;
}

task::EnvironmentMap ProcessEnvironmentTable() { return BuildEnvironmentTable(morvath::common::process::EnvironmentEntries()); }

Result<morvath::common::schema::DocumentSchema> getPublicConfig(Util& util,
                                                               morvath::common::schema::DocumentSchema* asRead) {
  const std::string& path = morvath::common::config::Paths().AgentConfigPath;
  auto bytes = morvath::common::schema::ReadConfigFile(*util.File, path);
  if (!bytes) {
    // %w keeps the read error as the cause, so a caller can still tell that the file did not
    // exist.
    return Fail(Errorf("Failed to read configuration file '%s': %w", morvath::common::config::AgentConfigFileName, bytes.error()));
  }
  // A parse error is returned unchanged. Initialize passes it on without the "Error initializing"
  // prefix that task errors get.
  return morvath::common::schema::ParseDocument(*bytes, path, asRead);
}

namespace {

// Every task of the run has an entry in "state.json", which must stay
// readable at the next boot.
Status CheckRunSize(const StageTaskTable& table, Stage stage, size_t adding) {
  size_t total = adding;
  // Every stage already in the table counts toward the bound, together with the tasks about to be
  // added. The bound is for the whole run, not per stage.
  for (const auto& [name, list] : table) total += list.size();
  // For example, with B built-in tasks, a configuration adding kMaxRunTasks - B + 1 tasks brings
  // the total to kMaxRunTasks + 1 and fails. The message names no place, so the callers add one.
  if (total > morvath::agent::state::kMaxRunTasks) {
    return Fail(Errorf("too many tasks: stage %v would bring the run to %d tasks, and a run holds at most %d",
                       morvath::common::config::StageText(stage),
                       total, morvath::agent::state::kMaxRunTasks));
  }
  return Ok();
}

// The task names a configuration may schedule, for suggestions.
std::vector<std::string_view> ConfigurableTaskNames() {
  std::vector<std::string_view> names;
  for (const auto& row : task::TaskRows())
    if (!row.Traits.BuiltInOnly) names.push_back(row.Name);
  return names;
}

std::string DidYouMean(std::string_view text, std::span<const std::string_view> names) {
  const auto near = morvath::common::text::NearestName(text, names);
  // When no name is near, the text is empty, and WithPlace gets no suggestion to append.
  return near.empty() ? std::string() : Sprintf("did you mean %q?", near);
}

// A constructor may decode an item more than once: each key is noted once.
void AddInputKeys(LoadNotes& notes, Stage stage, const std::string& taskName, task::UnreadKeyList unread) {
  for (auto& key : unread) {
    const bool seen = std::ranges::any_of(notes.InputKeys, [&](const IgnoredInputKey& k) {
      // Keys are told apart by their line and column. The same key reported by two decodes of one
      // item therefore becomes one note.
      return k.Key.Line == key.Line && k.Key.Column == key.Column;
    });
    if (!seen) notes.InputKeys.push_back({stage, taskName, std::move(key)});
  }
}

}  // namespace

Status AppendTasks(StageTaskTable& table, Stage stage, std::vector<task::TaskWithId> tasks) {
  // An empty list returns before table[stage] can create an entry. For example, a public entry
  // holding only setTpm adds nothing and leaves the stage absent.
  if (tasks.empty()) return Ok();
  // The bound is checked before table[stage] is touched, so a refusal adds neither tasks nor an
  // empty stage entry.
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
    // Only a public document drops built-in-only names, and it does so silently, so the built-in
    // document's own entries of them are kept.
    if (source == PublicSource && task::IsBuiltInOnlyTask(entry.Task)) continue;
    auto constructor = GetTaskConstructor(entry.Task);
    if (!constructor) {
      // A name known to the task rows but missing from the table returns its error unchanged. Only
      // a name that no row knows gets the place of its name and a suggestion.
      if (task::FindTaskRow(entry.Task) != nullptr) return Fail(constructor.error());
      return Fail(Error(morvath::common::yaml::WithPlace(constructor.error().Message(), entry.NameLine,
                                                         entry.NameColumn,
                                                         DidYouMean(entry.Task, ConfigurableTaskNames()))));
    }
    task::UnreadKeyList unread;
    // Unread input keys are gathered only when the caller asked for notes. Otherwise the
    // constructor gets a null list.
    auto tasks = (*constructor)(task::TaskInputs(entry.InputsNode, &environment, notes ? &unread : nullptr), util);
    // Also on a failure: a key written wrong is often its cause.
    if (notes != nullptr) AddInputKeys(*notes, stage, entry.Task, std::move(unread));
    if (!tasks) {
      // An error that names no place is put at the entry it came from.
      if (morvath::common::yaml::NamesPlace(tasks.error().Message())) return Fail(tasks.error());
      return Fail(Error(morvath::common::yaml::WithPlace(tasks.error().Message(), entry.Line, entry.Column)));
    }
    auto next = nextIndex.find(entry.Task);
    // The first entry of a name in this call starts from the table's next index, and later entries
    // continue from the map. Two executeScript entries in one call therefore get 0 and 1 rather
    // than both 0.
    if (next == nextIndex.end()) next = nextIndex.emplace(entry.Task, NextTaskIndex(table, stage, entry.Task)).first;
    for (auto& t : *tasks) created.emplace_back(std::move(t), stage, entry.Task, next->second++);
    // Stops early: the entries left could make many more.
    if (auto st = CheckRunSize(table, stage, created.size()); !st) return st;
  }
  return AppendTasks(table, stage, std::move(created));
}

Status InitializeTasks(morvath::common::schema::DocumentSchema& document, std::string_view source, Util& util,
                       const task::EnvironmentExpansion& environment, StageTaskTable& table, LoadNotes* notes) {
  std::vector<std::string_view> stageNames;
  // The stage names become the candidates for the suggestion on a misspelled stage, for example
  // "PreReady" leads to "preReady".
  for (const auto s : morvath::common::config::AllStages) stageNames.push_back(morvath::common::config::StageText(s));
  for (auto& stage : document.Configurations) {
    const auto known = morvath::common::config::ParseStage(stage.Stage);
    if (!known) {
      // The place is that of the stage's value, for example column 12 in "  - stage: PreReady".
      return Fail(Error(morvath::common::yaml::WithPlace(Sprintf("Invalid Stage: %v ", stage.Stage), stage.NameLine,
                                                         stage.NameColumn, DidYouMean(stage.Stage, stageNames))));
    }
    auto entries = morvath::common::schema::ParseStageToTask(stage);
    if (!entries) return Fail(entries.error());
    if (auto st = CreateTask(stage.Tasks, *known, source, util, environment, table, notes); !st) {
      if (morvath::common::yaml::NamesPlace(st.error().Message())) return st;
      // Stages handled earlier keep the tasks they appended. Only the failing stage entry adds
      // nothing.
      return Fail(Error(morvath::common::yaml::WithPlace(st.error().Message(), stage.Line, stage.Column)));
    }
  }
  return Ok();
}

Status Initialize(Util& util, task::EnvironmentExpansion& environment, StageTaskTable& table, LoadNotes* notes) {
  // The environment is set before anything can fail, so a failed load still leaves it filled.
  environment = {ProcessEnvironmentTable(), util.Logger};
  auto builtIn = morvath::common::schema::ParseDocument(BuiltInTaskDocument);
  if (!builtIn) return Fail(builtIn.error());
  auto agentConfig = getPublicConfig(util, notes != nullptr ? &notes->Config : nullptr);
  // Both documents are parsed before any task is made. A missing or unparsable configuration
  // therefore leaves the table empty, without even the built-in tasks.
  if (!agentConfig) return Fail(agentConfig.error());
  // The built-in document loads first, as the private source and without notes. Its tasks come
  // first in each stage, and its built-in-only names are kept.
  if (auto st = InitializeTasks(*builtIn, PrivateSource, util, environment, table); !st) return st;
  if (auto st = InitializeTasks(*agentConfig, PublicSource, util, environment, table, notes); !st) {
    // Only task errors from the configuration get this prefix. Read and parse errors returned
    // above do not.
    return Fail(Errorf("Error initializing %s: %v", morvath::common::config::Paths().AgentConfigPath, st.error()));
  }
  return Ok();
}

std::vector<PassedOver> PassedOverParts(const LoadNotes& notes) {
  std::vector<PassedOver> found;
  // Merge keys are reported once, from MergeKeys below, so they are dropped from every unread-key
  // list.
  const std::string_view merge = morvath::common::yaml::kMergeKey;
  auto add = [&](const morvath::common::yaml::UnreadKey& key, std::string text) {
    // The suggestion is appended only when the reader found a near key.
    if (!key.Suggestion.empty()) text += Sprintf("; did you mean %q?", key.Suggestion);
    found.push_back({key.Line, key.Column, std::move(text)});
  };
  const auto& config = notes.Config;
  for (const auto& key : config.UnreadKeys) {
    if (key.Key == merge) continue;
    add(key, Sprintf("unknown key %q at the top of the file: the agent reads only \"version\" and \"config\" there "
                     "and ignores this key with everything under it",
                     key.Key));
  }
  for (const auto& entry : config.Configurations) {
    const std::string stage = entry.Stage.empty() ? std::string("a stage entry without a stage")
                                                  : Sprintf("the entry of stage %q", entry.Stage);
    for (const auto& key : entry.UnreadKeys) {
      if (key.Key == merge) continue;
      add(key, Sprintf("unknown key %q in %s: the agent reads only \"stage\" and \"tasks\" there and ignores it",
                       key.Key, stage));
    }
    for (const auto& t : entry.Tasks) {
      const std::string where = t.Task.empty() ? "a task entry without a task" : Sprintf("the entry of task %q", t.Task);
      for (const auto& key : t.UnreadKeys) {
        if (key.Key == merge) continue;
        add(key, Sprintf("unknown key %q in %s in stage %q: the agent reads only \"task\" and \"inputs\" there and "
                         "ignores it",
                         key.Key, where, entry.Stage));
      }
    }
  }
  for (const auto& input : notes.InputKeys) {
    if (input.Key.Key == merge) continue;
    add(input.Key, Sprintf("unknown key %q in the inputs of task %q in stage %q: the task does not read it and "
                           "ignores it",
                           input.Key.Key, input.Task, morvath::common::config::StageText(input.Stage)));
  }
  for (const auto& key : config.MergeKeys) {
    found.push_back({key.Line, key.Column,
                     Sprintf("merge key %q: the agent does not read YAML merge keys; it takes %q for an ordinary "
                             "key, ignores it and merges nothing in; write the keys out in full",
                             merge, merge)});
  }
  for (const auto& doc : config.LaterDocuments) {
    found.push_back({doc.line, doc.column,
                     "a YAML document after the first starts here: the agent reads only the first document of the "
                     "file and ignores this one with everything in it"});
  }
  // Sorting by line then column gives file order. The stable sort keeps the order above for notes
  // at the same place.
  std::stable_sort(found.begin(), found.end(), [](const PassedOver& a, const PassedOver& b) {
    return std::tie(a.Line, a.Column) < std::tie(b.Line, b.Column);
  });
  return found;
}

void LogPassedOver(types::Logger& logger, const LoadNotes& notes) {
  for (const auto& part : PassedOverParts(notes)) {
    logger.Warn(Sprintf("%s: line %d, column %d: %s", morvath::common::config::AgentConfigFileName, part.Line,
                        part.Column, part.Text));
  }
}

}  // namespace morvath::agent::stage
