// The state of the boot run in progress, kept in "state.json" after every
// change so that a run that restarts the machine resumes where it stopped.
//
// Every save replaces the file whole through the file system's atomic writer
// (a flushed sibling file moved over it), so a crash or power cut at any
// instant leaves the old or the new document, never a torn one. The file is
// held only logically between saves: an open handle would block that
// replace, and so does another program's, for which a save waits a little. Once IsAgentReset has seen the three files gone (a script ran
// `reset`), no save writes the file again.
#pragma once

#include <array>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "Common/config/paths.h"
#include "Common/scope/scoped_override.h"
#include "Common/states/states.h"
#include "Types/clock.h"
#include "Types/error.h"
#include "Types/filesystem.h"
#include "Types/record.h"

namespace morvath::dependencies::json {
class Json;
}
namespace morvath::types {
class Logger;
}

namespace morvath::agent::state {

// The document of "state.json": a plain record. Its operations change it in
// memory only; the run saves it through its StateFileBinding.
struct OverallState {
  std::vector<morvath::common::states::StageState> State;

  static constexpr auto Fields() { return std::tuple{Field{"State", "state", &OverallState::State}}; }

  // Adds {id, 0, "pending"} to the first stage entry of that name for each
  // id that no stage entry of that name holds yet, in their order, each
  // once; the number added. "unknown stage %v" when no stage entry has the
  // name. Linear in the stage's entries and the ids.
  Result<size_t> AddTaskEntries(morvath::common::config::Stage stage, std::span<const std::string> ids);
  // Sets the first task entry with the id, in any stage.
  Status SetTaskStatus(std::string_view id, morvath::common::states::TaskStatus status);
  // Adds one to the first task entry's reboot count.
  Status AddRebootCount(std::string_view id);
  // Sets the first stage entry of that name.
  Status SetStageStatus(morvath::common::config::Stage stage, morvath::common::states::TaskStatus status);
  // The first stage entry of that name; null when there is none.
  morvath::common::states::StageState* FindStage(morvath::common::config::Stage stage);
  const morvath::common::states::StageState* FindStage(morvath::common::config::Stage stage) const;
  // The ids of the first stage entry of that name, in file order; none when
  // there is no such entry.
  std::vector<std::string> TaskIds(morvath::common::config::Stage stage) const;
  // The status as stored; "cannot find task with id %v" when no entry has the id.
  Result<morvath::common::states::StoredStatus> GetTaskStatus(std::string_view id) const;
  // The status as stored; "cannot find stage %v" when no entry has the name.
  Result<morvath::common::states::StoredStatus> GetStageStatus(morvath::common::config::Stage stage) const;
  // For the stage entry of that name: every task entry not yet "success" or
  // "failed" (whatever else a restart or a hand edit left in it) whose id is
  // not among the configured ones (the configuration or the user data changed
  // between two boots of one run) is logged as a warning and recorded
  // "failed" instead of stopping the run. The entries it failed, as they are
  // now.
  std::vector<morvath::common::states::TaskState> FailUnconfiguredTasks(
      morvath::common::config::Stage stage, const std::set<std::string, std::less<>>& configuredIds,
      types::Logger& logger);

  // Adds each of the six stages that no stage entry names (a state file
  // edited by hand), "pending" with no tasks, before the first entry of a
  // later stage. The names added, in stage order.
  std::vector<morvath::common::config::Stage> AddMissingStages();

  // The record in the text form of StructToString.
  std::string String() const;
  std::string ToString() const { return String(); }
};

// A fresh state: the six stages in stage order, each "pending" with no tasks.
OverallState NewOverallState();

// The exact bytes of "state.json": four blanks per level, members in field
// order, "[]" for an empty list, no line end after the closing brace.
std::string Serialize(const OverallState& state);
// The same into `out`, whose earlier content goes (its room is reused).
void SerializeInto(std::string& out, const OverallState& state);

// The state in a document's bytes, decoded through the JSON facade: keys
// matched exactly, otherwise without regard to case; unknown keys and null
// entries ignored; a document that is not an object, or a state beyond the
// bounds below (CheckStateBounds), is refused.
Result<OverallState> DecodeStateDocument(morvath::dependencies::json::Json& json, std::string_view bytes);

// Larger files are refused rather than read.
inline constexpr size_t kMaxStateFileBytes = 16 * 1024 * 1024;

// The most tasks one run holds, from the built-in document, the agent
// configuration and the user data together. Every task has an entry in
// "state.json", which the next boot must be able to read back.
inline constexpr size_t kMaxRunTasks = 10'000;

// The bounds of a state, the same when "state.json" is read and when it is
// written, so that the agent never writes a file that the next boot refuses.
// A state is written with four blanks per level, and a text with JSON's
// escapes (up to six bytes for one), so a compact file far below
// kMaxStateFileBytes could come out far above it: these bounds keep the
// written form of any state they allow below kMaxStateFileBytes. Task
// entries, over all stage entries: a run's tasks, and as many kept from an
// earlier configuration or earlier user data of the same run.
inline constexpr size_t kMaxStateTasks = 2 * kMaxRunTasks;
// Stage entries, counting the stages a resumed run adds (AddMissingStages).
inline constexpr size_t kMaxStateStages = 64;
// A task id's bytes; the agent's own ids take at most 43.
inline constexpr size_t kMaxStateIdBytes = 64;
// A stage's name and a status text, in bytes.
inline constexpr size_t kMaxStateNameBytes = 32;

// The state within the bounds above, or what exceeds them and where.
Status CheckStateBounds(const OverallState& state);

// ---------------------------------------------------------------- the file

// A save that the system refuses because another program has "state.json"
// open (a reader that does not share deletion blocks the replace) is tried
// again at this interval for up to this long before its error is returned.
inline constexpr Duration kSaveRetryInterval = std::chrono::milliseconds(50);
inline constexpr Duration kSaveRetryTimeout = std::chrono::seconds(2);

// The state file of a run: where "state.json" lives, with
// "previous-state.json" and ".run-once" beside it, the one file system that
// reads, writes and deletes it, the clock of the save's retries, whether it
// is held and whether a reset was seen. A boot run owns one (RunContext) for
// its whole length and saves its OverallState through it; the process's own
// is at the process-wide StateFilePath on the operating system's file system.
class StateFileBinding {
 public:
  // Bound to nothing: every operation fails, nothing is a reset.
  StateFileBinding() = default;
  // At the path, nothing held and no reset seen; the real clock when none.
  StateFileBinding(std::string path, std::shared_ptr<types::FileSystem> files,
                   std::shared_ptr<morvath::Clock> clock = nullptr);

  // The first save of a binding first deletes, in the state file's folder,
  // the files that an interrupted save of the atomic writer left there
  // (named exactly "~mv", five hexadecimal digits, ".tmp"); nothing else.
  //
  // A save (Create or Save) of a state beyond CheckStateBounds, or whose
  // bytes would pass kMaxStateFileBytes, writes nothing and fails ("%s is
  // not written: %w"): the file keeps the last state the next boot reads.
  //
  // Writes the state as the new "state.json" and holds the file, unless it
  // is held already (then nothing is written and no error returned).
  Status Create(const OverallState& state);
  // Rewrites "state.json" whole (Create when not held).
  Status Save(const OverallState& state);
  // Reads and decodes "state.json" and holds the file. Errors: "Failed to
  // open the state.json file: %w" (missing or unreadable; nothing held),
  // "Failed to read the state.json file: %w", "Failed to parse the
  // state.json file: %w".
  Result<OverallState> Read(morvath::dependencies::json::Json& json);
  // Lets go of the file and deletes it.
  Status Delete();
  // Lets go of the file while a script the run awaits runs; the next save
  // writes it anew with the whole state.
  Status Release();
  // Copies "state.json" to "previous-state.json" (replaced atomically), lets
  // go of the file and deletes it.
  Status MoveToPrevious();
  // True only when "state.json", "previous-state.json" and ".run-once" all
  // do not exist (a script ran `reset`); from then on no save writes the file.
  bool IsAgentReset();

  // "state.json", "previous-state.json" and ".run-once", in that order: the
  // files whose absence IsAgentReset reads as a reset, and which `reset`
  // deletes.
  std::array<std::string, 3> ResetFilePaths() const { return {path_, previousPath_, runOncePath_}; }
  const std::string& Path() const { return path_; }
  const std::string& PreviousPath() const { return previousPath_; }
  // The run-once marker beside the state file.
  const std::string& RunOncePath() const { return runOncePath_; }
  // Between Create/Read and Release/Delete.
  bool IsHeld() const { return held_; }

 private:
  Status Write(const OverallState& state);
  void RemoveWriterLeftovers();

  std::string path_;
  std::string previousPath_;
  std::string runOncePath_;
  std::shared_ptr<types::FileSystem> files_;
  std::shared_ptr<morvath::Clock> clock_;
  bool held_ = false;
  // IsAgentReset saw the three files gone: the file is never written again.
  bool resetSeen_ = false;
  bool leftoversRemoved_ = false;
  // The last document written: its room serves the next save.
  std::string bytes_;
};

// The binding of the run in progress. Process-wide because the scripts that
// a task awaits let go of the file (Release) and look for a reset from far
// below the run, and the commands that delete the state files (`reset`,
// `sysprep`) take its paths: a run (or a test) points it at its own binding
// while it lasts (ScopedStateFile), and it points at the process's own
// otherwise.
StateFileBinding*& StateFileSlot();
using ScopedStateFile = morvath::common::scope::ScopedOverride<&StateFileSlot>;
// The binding the slot points at.
inline StateFileBinding& CurrentStateFile() { return *StateFileSlot(); }

}  // namespace morvath::agent::state
