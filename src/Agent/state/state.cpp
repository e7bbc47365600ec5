#include "Agent/state/state.h"

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "Common/algorithm/algorithm.h"
#include "Common/config/paths.h"
#include "Common/fs/path_error.h"
#include "Common/fs/standard_files.h"
#include "Common/json/json.h"
#include "Common/retry/retry.h"
#include "Common/syserror/syserror.h"
#include "Dependencies/json/standard_json.h"
#include "Types/format.h"
#include "Types/logger.h"

namespace morvath::agent::state {

namespace {

// The process-wide file side of the state.
struct FileState {
  std::string path;
  std::string previousPath;
  std::string runOncePath;
  std::shared_ptr<types::FileSystem> files;
  std::shared_ptr<morvath::Clock> clock = std::make_shared<RealClock>();
  // Between CreateStateFile/GetStateFromStateFile and ReleaseStateFile/ResetStateFile.
  bool held = false;
  // IsAgentReset saw the three files gone: the file is never written again.
  bool resetSeen = false;
};

FileState DefaultFileState() {
  const auto& paths = morvath::common::config::Paths();
  FileState s;
  s.path = paths.StateFilePath;
  s.previousPath = paths.PreviousStateFilePath;
  s.runOncePath = paths.RunOnceMarkerPath;
  // The standard file system is a process-lifetime object; not owned here.
  if (types::FileSystem* files = morvath::common::fs::StandardFileSystem()) {
    s.files = std::shared_ptr<types::FileSystem>(std::shared_ptr<void>(), files);
  }
  return s;
}

FileState& Files() {
  static FileState state = DefaultFileState();
  return state;
}

Error ResetError(const FileState& f) { return Errorf("the agent was reset; %v is not written again", f.path); }

// Writes the whole document through the atomic writer: a crash leaves the
// old file or the new one.
Status Save(const OverallState& state) {
  FileState& f = Files();
  if (f.resetSeen) return Fail(ResetError(f));
  if (!f.files) return Fail(Error("the state file is not available on this platform"));
  const std::string bytes = Serialize(state);
  auto outcome = morvath::common::retry::RetryWithExponentialBackoff<bool>(
      [&]() -> morvath::common::retry::Attempt<bool> {
        auto st = f.files->WriteFile(f.path, bytes, 0666);
        if (st) return {true, std::nullopt, std::nullopt};
        // Only a file in use by another program is worth waiting for.
        if (st.error().HasCode(morvath::common::syserror::kErrorSharingViolation) || st.error().HasCode(morvath::common::syserror::kErrorAccessDenied)) {
          return {false, st.error(), std::nullopt};
        }
        return {false, std::nullopt, st.error()};
      },
      nullptr, kSaveRetryInterval, kSaveRetryInterval, kSaveRetryTimeout, *f.clock, 1);
  if (outcome.err) return Fail(*outcome.err);
  return Ok();
}

morvath::common::states::TaskState* FindTask(OverallState& state, std::string_view id) {
  for (auto& stage : state.State)
    for (auto& task : stage.Tasks)
      if (task.Id == id) return &task;
  return nullptr;
}

morvath::common::states::StageState* FindStage(OverallState& state, std::string_view name) {
  for (auto& stage : state.State)
    if (stage.Stage == name) return &stage;
  return nullptr;
}

// Drops null entries of the stage and task lists, which decode into records
// with nothing in them.
void DropNullEntries(Value& doc) {
  if (!doc.IsObject()) return;
  for (auto& [key, stages] : doc.AsObject()) {
    if (!stages.IsArray()) continue;
    auto& list = stages.AsArray();
    std::erase_if(list, [](const Value& v) { return v.IsNull(); });
    for (auto& stage : list) {
      if (!stage.IsObject()) continue;
      for (auto& [k, tasks] : stage.AsObject()) {
        if (tasks.IsArray()) std::erase_if(tasks.AsArray(), [](const Value& v) { return v.IsNull(); });
      }
    }
  }
}

}  // namespace

// ---------------------------------------------------------------- the record

Result<size_t> OverallState::AddTaskEntries(std::string_view stage, std::span<const std::string> ids) {
  morvath::common::states::StageState* entry = FindStage(*this, stage);
  if (entry == nullptr) return Fail(Errorf("unknown stage %v", stage));
  std::unordered_set<std::string> held;
  for (const auto& s : State) {
    if (s.Stage != stage) continue;
    for (const auto& t : s.Tasks) held.insert(t.Id);
  }
  size_t added = 0;
  for (const std::string& id : ids) {
    if (!held.insert(id).second) continue;
    entry->Tasks.push_back(morvath::common::states::TaskState{id, 0, morvath::common::states::TaskStatus::Pending});
    ++added;
  }
  return added;
}

Status OverallState::InitializeTaskStates(std::string_view stage, std::span<const std::string> ids) {
  auto added = AddTaskEntries(stage, ids);
  if (!added) return Fail(added.error());
  return *added > 0 ? writeToStateFile(*this) : Ok();
}

Status OverallState::InitializeTaskState(std::string_view stage, std::string_view id) {
  const std::string one[] = {std::string(id)};
  return InitializeTaskStates(stage, one);
}

Status OverallState::UpdateTaskStatus(std::string_view id, morvath::common::states::TaskStatus status) {
  morvath::common::states::TaskState* task = FindTask(*this, id);
  if (task == nullptr) return Fail(Errorf("cannot find task with id %v", id));
  task->Status = status;
  return writeToStateFile(*this);
}

Status OverallState::UpdateTaskRebootCount(std::string_view id) {
  morvath::common::states::TaskState* task = FindTask(*this, id);
  if (task == nullptr) return Fail(Errorf("cannot find task with id %v", id));
  // A count read from the file can be anything; it stops at the largest value.
  if (task->RebootCount < std::numeric_limits<int64_t>::max()) ++task->RebootCount;
  return writeToStateFile(*this);
}

Status OverallState::UpdateStageStatus(std::string_view stage, morvath::common::states::TaskStatus status) {
  morvath::common::states::StageState* entry = FindStage(*this, stage);
  if (entry == nullptr) return Fail(Errorf("unknown stage %v", stage));
  entry->Status = status;
  return writeToStateFile(*this);
}

Result<morvath::common::states::StoredStatus> OverallState::GetTaskStatus(std::string_view id) const {
  for (const auto& s : State)
    for (const auto& t : s.Tasks)
      if (t.Id == id) return t.Status;
  return Fail(Errorf("cannot find task with id %v", id));
}

Result<morvath::common::states::StoredStatus> OverallState::GetStageStatus(std::string_view stage) const {
  for (const auto& s : State)
    if (s.Stage == stage) return s.Status;
  return Fail(Errorf("cannot find stage %v", stage));
}

Result<std::vector<morvath::common::states::TaskState>> OverallState::FailUnconfiguredTasks(
    std::string_view stage, const std::set<std::string, std::less<>>& configuredIds, types::Logger& logger) {
  std::vector<morvath::common::states::TaskState> failed;
  for (auto& s : State) {
    if (s.Stage != stage) continue;
    for (auto& t : s.Tasks) {
      if (t.Status == morvath::common::states::TaskStatus::Success || t.Status == morvath::common::states::TaskStatus::Failed) continue;
      if (configuredIds.contains(t.Id)) continue;
      logger.Warnf("Task:'%v' is no longer configured; recording it as failed.", t.Id);
      t.Status = morvath::common::states::TaskStatus::Failed;
      failed.push_back(t);
    }
  }
  if (!failed.empty()) {
    if (auto st = writeToStateFile(*this); !st) return Fail(st.error());
  }
  return failed;
}

std::vector<std::string> OverallState::AddMissingStages() {
  const auto& stages = morvath::common::config::AllStages;
  auto position = [&](std::string_view name) {
    return static_cast<size_t>(std::find(stages.begin(), stages.end(), name) - stages.begin());
  };
  std::vector<std::string> added;
  for (size_t i = 0; i < stages.size(); ++i) {
    if (FindStage(*this, stages[i]) != nullptr) continue;
    // Entries of unknown names stay where they are.
    auto later = std::find_if(State.begin(), State.end(), [&](const morvath::common::states::StageState& s) {
      const size_t at = position(s.Stage);
      return at < stages.size() && at > i;
    });
    State.insert(later, morvath::common::states::StageState{std::string(stages[i]),
                                                            morvath::common::states::TaskStatus::Pending, {}});
    added.emplace_back(stages[i]);
  }
  return added;
}

std::string OverallState::String() const { return morvath::common::algorithm::StructToString(*this); }

OverallState NewOverallState() {
  OverallState state;
  for (auto stage : morvath::common::config::AllStages) {
    state.State.push_back(morvath::common::states::StageState{std::string(stage), morvath::common::states::TaskStatus::Pending, {}});
  }
  return state;
}

std::string Serialize(const OverallState& state) { return morvath::common::json::Encode(state, "    "); }

Result<OverallState> DecodeStateDocument(morvath::dependencies::json::Json& json, std::string_view bytes) {
  auto doc = json.Unmarshal(bytes);
  if (!doc) return Fail(doc.error());
  if (!doc->IsObject()) return Fail(Errorf("the document is %s, not an object", doc->TypeName()));
  DropNullEntries(*doc);
  OverallState state;
  if (auto st = morvath::common::record::FromValue(*doc, state, morvath::common::record::DecodeOptions{.caseInsensitiveKeys = true}); !st) {
    return Fail(st.error());
  }
  return state;
}

// ---------------------------------------------------------------- the file

Status CreateStateFile(const OverallState& state) {
  FileState& f = Files();
  if (f.resetSeen) return Fail(ResetError(f));
  if (f.held) return Ok();
  f.held = true;
  return Save(state);
}

Status writeToStateFile(const OverallState& state) {
  if (!Files().held) return CreateStateFile(state);
  return Save(state);
}

Result<OverallState> GetStateFromStateFile(morvath::dependencies::json::Json& json) {
  FileState& f = Files();
  if (!f.files) return Fail(Errorf("Failed to open the state.json file: %w", Error("the state file is not available on this platform")));
  types::FileSystem& fs = *f.files;
  // A missing file is not created: an empty state.json would fail every
  // later boot, where no file starts a fresh run.
  auto info = fs.Stat(f.path);
  if (!info) return Fail(Errorf("Failed to open the state.json file: %w", info.error()));
  f.held = true;
  if (info->Size > static_cast<int64_t>(kMaxStateFileBytes)) {
    return Fail(Errorf("Failed to read the state.json file: %w",
                       Error(Sprintf("%s is larger than %d bytes", f.path, static_cast<int64_t>(kMaxStateFileBytes)))));
  }
  auto bytes = fs.ReadFile(f.path);
  if (!bytes) return Fail(Errorf("Failed to read the state.json file: %w", bytes.error()));
  auto state = DecodeStateDocument(json, *bytes);
  if (!state) return Fail(Errorf("Failed to parse the state.json file: %w", state.error()));
  return state;
}

Status ResetStateFile() {
  FileState& f = Files();
  f.held = false;
  if (!f.files) return Fail(Error("the state file is not available on this platform"));
  return f.files->Delete(f.path);
}

Status ReleaseStateFile() {
  // Nothing is open between saves; the next save writes the file anew.
  Files().held = false;
  return Ok();
}

Status MoveToPreviousStateFile() {
  FileState& f = Files();
  f.held = false;
  if (!f.files) return Fail(Error("the state file is not available on this platform"));
  auto bytes = f.files->ReadFile(f.path);
  if (!bytes) return Fail(bytes.error());
  // Written through the atomic writer: a crash leaves the old or the new
  // "previous-state.json", and "state.json" goes only once the copy is whole.
  if (auto st = f.files->WriteFile(f.previousPath, *bytes, 0666); !st) return st;
  return ResetStateFile();
}

bool IsAgentReset() {
  FileState& f = Files();
  if (!f.files) return false;
  types::FileSystem& fs = *f.files;
  for (const std::string* path : {&f.path, &f.previousPath, &f.runOncePath}) {
    auto info = fs.Stat(*path);
    if (info || !fs.IsNotExist(info.error())) return false;
  }
  f.resetSeen = true;
  f.held = false;
  return true;
}

std::array<std::string, 3> ResetFilePaths() {
  const FileState& f = Files();
  return {f.path, f.previousPath, f.runOncePath};
}

bool IsStateFileHeld() { return Files().held; }

// ---------------------------------------------------------------- tests

struct ScopedStateFile::Saved {
  FileState state;
};

ScopedStateFile::ScopedStateFile(StateFileLocation location) : saved_(std::make_unique<Saved>(Saved{Files()})) {
  FileState s;
  const std::string dir = morvath::common::config::ParentPath(location.Path);
  s.path = location.Path;
  s.previousPath = morvath::common::config::JoinPath({dir, "previous-state.json"});
  s.runOncePath = morvath::common::config::JoinPath({dir, ".run-once"});
  s.files = std::move(location.Files);
  if (location.Clock) s.clock = std::move(location.Clock);
  Files() = std::move(s);
}

ScopedStateFile::~ScopedStateFile() { Files() = std::move(saved_->state); }

}  // namespace morvath::agent::state
