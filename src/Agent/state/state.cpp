#include "Agent/state/state.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <limits>
#include <optional>
#include <unordered_set>

#include "Common/algorithm/algorithm.h"
#include "Common/config/paths.h"
#include "Common/fs/path_error.h"
#include "Common/fs/standard_files.h"
#include "Common/fs/temp_name.h"
#include "Common/json/json.h"
#include "Common/retry/retry.h"
#include "Common/syserror/syserror.h"
#include "Dependencies/json/standard_json.h"
#include "Types/format.h"
#include "Types/logger.h"

namespace morvath::agent::state {

namespace {

// The process's own binding, which nothing but a run or a test replaces.
StateFileBinding& ProcessOwnStateFile() {
  static StateFileBinding binding = [] {
    // The standard file system is a process-lifetime object; not owned here.
    std::shared_ptr<types::FileSystem> files;
    if (types::FileSystem* standard = morvath::common::fs::StandardFileSystem()) {
      files = std::shared_ptr<types::FileSystem>(std::shared_ptr<void>(), standard);
    }
    return StateFileBinding(morvath::common::config::Paths().StateFilePath, std::move(files));
  }();
  return binding;
}

const Error kUnavailable("the state file is not available on this platform");

morvath::common::states::TaskState* FindTask(OverallState& state, std::string_view id) {
  for (auto& stage : state.State)
    for (auto& task : stage.Tasks)
      if (task.Id == id) return &task;
  return nullptr;
}

// The first entry of the stage in the list, const or not as the list is.
template <class Entries>
auto* FirstStageEntry(Entries& entries, morvath::common::config::Stage stage) {
  decltype(&entries.front()) found = nullptr;
  for (auto& entry : entries) {
    if (entry.Stage == stage) {
      found = &entry;
      break;
    }
  }
  return found;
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

Result<size_t> OverallState::AddTaskEntries(morvath::common::config::Stage stage, std::span<const std::string> ids) {
  morvath::common::states::StageState* entry = FindStage(stage);
  if (entry == nullptr) return Fail(Errorf("unknown stage %v", morvath::common::config::StageText(stage)));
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

Status OverallState::SetTaskStatus(std::string_view id, morvath::common::states::TaskStatus status) {
  morvath::common::states::TaskState* task = FindTask(*this, id);
  if (task == nullptr) return Fail(Errorf("cannot find task with id %v", id));
  task->Status = status;
  return Ok();
}

Status OverallState::AddRebootCount(std::string_view id) {
  morvath::common::states::TaskState* task = FindTask(*this, id);
  if (task == nullptr) return Fail(Errorf("cannot find task with id %v", id));
  // A count read from the file can be anything; it stops at the largest value.
  if (task->RebootCount < std::numeric_limits<int64_t>::max()) ++task->RebootCount;
  return Ok();
}

Status OverallState::SetStageStatus(morvath::common::config::Stage stage,
                                    morvath::common::states::TaskStatus status) {
  morvath::common::states::StageState* entry = FindStage(stage);
  if (entry == nullptr) return Fail(Errorf("unknown stage %v", morvath::common::config::StageText(stage)));
  entry->Status = status;
  return Ok();
}

morvath::common::states::StageState* OverallState::FindStage(morvath::common::config::Stage stage) {
  return FirstStageEntry(State, stage);
}

const morvath::common::states::StageState* OverallState::FindStage(morvath::common::config::Stage stage) const {
  return FirstStageEntry(State, stage);
}

std::vector<std::string> OverallState::TaskIds(morvath::common::config::Stage stage) const {
  std::vector<std::string> ids;
  if (const auto* entry = FindStage(stage)) {
    ids.reserve(entry->Tasks.size());
    for (const auto& t : entry->Tasks) ids.push_back(t.Id);
  }
  return ids;
}

Result<morvath::common::states::StoredStatus> OverallState::GetTaskStatus(std::string_view id) const {
  for (const auto& s : State)
    for (const auto& t : s.Tasks)
      if (t.Id == id) return t.Status;
  return Fail(Errorf("cannot find task with id %v", id));
}

Result<morvath::common::states::StoredStatus> OverallState::GetStageStatus(morvath::common::config::Stage stage) const {
  if (const auto* entry = FindStage(stage)) return entry->Status;
  return Fail(Errorf("cannot find stage %v", morvath::common::config::StageText(stage)));
}

std::vector<morvath::common::states::TaskState> OverallState::FailUnconfiguredTasks(
    morvath::common::config::Stage stage, const std::set<std::string, std::less<>>& configuredIds,
    types::Logger& logger) {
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
  return failed;
}

std::vector<morvath::common::config::Stage> OverallState::AddMissingStages() {
  const auto& stages = morvath::common::config::AllStages;
  auto position = [&](const morvath::common::states::StoredStage& name) {
    const auto known = name.Known();
    return known ? static_cast<size_t>(std::find(stages.begin(), stages.end(), *known) - stages.begin())
                 : stages.size();
  };
  std::vector<morvath::common::config::Stage> added;
  for (size_t i = 0; i < stages.size(); ++i) {
    if (FindStage(stages[i]) != nullptr) continue;
    // Entries of unknown names stay where they are.
    auto later = std::find_if(State.begin(), State.end(), [&](const morvath::common::states::StageState& s) {
      const size_t at = position(s.Stage);
      return at < stages.size() && at > i;
    });
    State.insert(later,
                 morvath::common::states::StageState{stages[i], morvath::common::states::TaskStatus::Pending, {}});
    added.push_back(stages[i]);
  }
  return added;
}

std::string OverallState::String() const { return morvath::common::algorithm::StructToString(*this); }

OverallState NewOverallState() {
  OverallState state;
  for (auto stage : morvath::common::config::AllStages) {
    state.State.push_back(morvath::common::states::StageState{stage, morvath::common::states::TaskStatus::Pending, {}});
  }
  return state;
}

// Written straight from the records rather than through a document tree: the
// engine saves the whole state twice a task, so this runs thousands of times
// over a file that grows with the run. The layout is the JSON writer's with
// four blanks, spelled out for the three fixed levels of records.
void SerializeInto(std::string& out, const OverallState& state) {
  using morvath::common::json::AppendString;
  out.clear();
  if (state.State.empty()) {
    out += "{\n    \"state\": []\n}";
    return;
  }
  out += "{\n    \"state\": [";
  for (size_t i = 0; i < state.State.size(); ++i) {
    const auto& stage = state.State[i];
    if (i > 0) out += ',';
    out += "\n        {\n            \"stage\": ";
    AppendString(out, stage.Stage.Text());
    out += ",\n            \"status\": ";
    AppendString(out, stage.Status.Text());
    out += ",\n            \"tasks\": ";
    if (stage.Tasks.empty()) {
      out += "[]";
    } else {
      out += '[';
      for (size_t j = 0; j < stage.Tasks.size(); ++j) {
        const auto& task = stage.Tasks[j];
        if (j > 0) out += ',';
        out += "\n                {\n                    \"id\": ";
        AppendString(out, task.Id);
        out += ",\n                    \"rebootCount\": ";
        char count[24];
        const auto written = std::to_chars(std::begin(count), std::end(count), task.RebootCount);
        out.append(count, written.ptr);
        out += ",\n                    \"status\": ";
        AppendString(out, task.Status.Text());
        out += "\n                }";
      }
      out += "\n            ]";
    }
    out += "\n        }";
  }
  out += "\n    ]\n}";
}

std::string Serialize(const OverallState& state) {
  std::string out;
  SerializeInto(out, state);
  return out;
}

Status CheckStateBounds(const OverallState& state) {
  size_t stages = state.State.size();
  for (auto stage : morvath::common::config::AllStages) {
    const bool named = std::any_of(state.State.begin(), state.State.end(),
                                   [&](const morvath::common::states::StageState& s) { return s.Stage == stage; });
    if (!named) ++stages;
  }
  if (stages > kMaxStateStages) {
    return Fail(Errorf("the document holds %d stage entries with the stages a run adds, more than the %d that a state "
                       "file may hold",
                       static_cast<int64_t>(stages), static_cast<int64_t>(kMaxStateStages)));
  }
  auto tooLong = [](std::string_view what, size_t stage, std::optional<size_t> task, size_t size, size_t limit) {
    const std::string where = task ? Sprintf("task entry %d of stage entry %d", static_cast<int64_t>(*task + 1),
                                             static_cast<int64_t>(stage + 1))
                                   : Sprintf("stage entry %d", static_cast<int64_t>(stage + 1));
    return Error(Sprintf("the %s of %s is %d bytes long, longer than %d", std::string(what), where,
                         static_cast<int64_t>(size), static_cast<int64_t>(limit)));
  };
  // A text counts as many bytes as the next boot reads back: the writer
  // replaces an invalid UTF-8 sequence by a character of three bytes.
  using morvath::common::json::ReadBackSize;
  size_t tasks = 0;
  for (size_t i = 0; i < state.State.size(); ++i) {
    const auto& stage = state.State[i];
    if (const size_t n = ReadBackSize(stage.Stage.Text()); n > kMaxStateNameBytes)
      return Fail(tooLong("name", i, std::nullopt, n, kMaxStateNameBytes));
    if (const size_t n = ReadBackSize(stage.Status.Text()); n > kMaxStateNameBytes)
      return Fail(tooLong("status", i, std::nullopt, n, kMaxStateNameBytes));
    for (size_t j = 0; j < stage.Tasks.size(); ++j) {
      const auto& task = stage.Tasks[j];
      if (const size_t n = ReadBackSize(task.Id); n > kMaxStateIdBytes)
        return Fail(tooLong("id", i, j, n, kMaxStateIdBytes));
      if (const size_t n = ReadBackSize(task.Status.Text()); n > kMaxStateNameBytes)
        return Fail(tooLong("status", i, j, n, kMaxStateNameBytes));
    }
    tasks += stage.Tasks.size();
  }
  if (tasks > kMaxStateTasks) {
    return Fail(Errorf("the document holds %d task entries, more than the %d that a state file may hold",
                       static_cast<int64_t>(tasks), static_cast<int64_t>(kMaxStateTasks)));
  }
  return Ok();
}

Result<OverallState> DecodeStateDocument(morvath::dependencies::json::Json& json, std::string_view bytes) {
  auto doc = json.Unmarshal(bytes);
  if (!doc) return Fail(doc.error());
  if (!doc->IsObject()) return Fail(Errorf("the document is %s, not an object", doc->TypeName()));
  DropNullEntries(*doc);
  OverallState state;
  if (auto st = morvath::common::record::FromValue(*doc, state, morvath::common::record::DecodeOptions{.caseInsensitiveKeys = true}); !st) {
    return Fail(st.error());
  }
  if (auto within = CheckStateBounds(state); !within) return Fail(within.error());
  return state;
}

// ---------------------------------------------------------------- the file

StateFileBinding::StateFileBinding(std::string path, std::shared_ptr<types::FileSystem> files,
                                   std::shared_ptr<morvath::Clock> clock)
    : path_(std::move(path)), files_(std::move(files)), clock_(std::move(clock)) {
  auto beside = morvath::common::config::StateFilesIn(morvath::common::config::ParentPath(path_));
  previousPath_ = std::move(beside.Previous);
  runOncePath_ = std::move(beside.RunOnce);
  if (!clock_) clock_ = std::make_shared<RealClock>();
}

// A save killed between writing its sibling file and moving it over
// "state.json" leaves that file behind, and nothing else would ever remove
// it. Only names of the writer's own pattern that stand for plain files are
// deleted. Best effort: a leftover that stays does no harm, and the save
// that follows must not fail for it.
void StateFileBinding::RemoveWriterLeftovers() {
  leftoversRemoved_ = true;
  const std::string dir = morvath::common::config::ParentPath(path_);
  auto names = files_->ReadDir(dir);
  if (!names) return;
  for (const std::string& name : *names) {
    if (!morvath::common::fs::IsSiblingName(name)) continue;
    const std::string path = morvath::common::config::JoinPath({dir, name});
    auto link = files_->IsLink(path);
    if (!link || *link) continue;
    auto info = files_->Stat(path);
    if (!info || info->IsDir) continue;
    (void)files_->Delete(path);
  }
}

// Writes the whole document through the atomic writer: a crash leaves the
// old file or the new one.
Status StateFileBinding::Write(const OverallState& state) {
  if (resetSeen_) return Fail(Errorf("the agent was reset; %v is not written again", path_));
  if (!files_) return Fail(kUnavailable);
  if (!leftoversRemoved_) RemoveWriterLeftovers();
  // What the next boot would refuse is not written: the file keeps the last
  // state that it reads.
  if (auto within = CheckStateBounds(state); !within) return Fail(Errorf("%s is not written: %w", path_, within.error()));
  SerializeInto(bytes_, state);
  const std::string& bytes = bytes_;
  if (bytes.size() > kMaxStateFileBytes) {
    return Fail(Errorf("%s is not written: its %d bytes are more than the %d that are read", path_,
                       static_cast<int64_t>(bytes.size()), static_cast<int64_t>(kMaxStateFileBytes)));
  }
  auto outcome = morvath::common::retry::RetryWithExponentialBackoff<bool>(
      [&]() -> morvath::common::retry::Attempt<bool> {
        auto st = files_->WriteOwnFile(path_, bytes);
        if (st) return {true, std::nullopt, std::nullopt};
        // Only a file in use by another program is worth waiting for.
        if (st.error().HasCode(morvath::common::syserror::kErrorSharingViolation) ||
            st.error().HasCode(morvath::common::syserror::kErrorAccessDenied)) {
          return {false, st.error(), std::nullopt};
        }
        return {false, std::nullopt, st.error()};
      },
      nullptr, kSaveRetryInterval, kSaveRetryInterval, kSaveRetryTimeout, *clock_, 1);
  if (outcome.err) return Fail(*outcome.err);
  return Ok();
}

Status StateFileBinding::Create(const OverallState& state) {
  if (resetSeen_) return Fail(Errorf("the agent was reset; %v is not written again", path_));
  if (held_) return Ok();
  held_ = true;
  return Write(state);
}

Status StateFileBinding::Save(const OverallState& state) {
  if (!held_) return Create(state);
  return Write(state);
}

Result<OverallState> StateFileBinding::Read(morvath::dependencies::json::Json& json) {
  if (!files_) return Fail(Errorf("Failed to open the state.json file: %w", kUnavailable));
  // A missing file is not created: an empty state.json would fail every
  // later boot, where no file starts a fresh run.
  auto info = files_->Stat(path_);
  if (!info) return Fail(Errorf("Failed to open the state.json file: %w", info.error()));
  held_ = true;
  if (info->Size > static_cast<int64_t>(kMaxStateFileBytes)) {
    return Fail(Errorf("Failed to read the state.json file: %w",
                       Error(Sprintf("%s is larger than %d bytes", path_, static_cast<int64_t>(kMaxStateFileBytes)))));
  }
  auto bytes = files_->ReadFile(path_);
  if (!bytes) return Fail(Errorf("Failed to read the state.json file: %w", bytes.error()));
  auto state = DecodeStateDocument(json, *bytes);
  if (!state) return Fail(Errorf("Failed to parse the state.json file: %w", state.error()));
  return state;
}

Status StateFileBinding::Delete() {
  held_ = false;
  if (!files_) return Fail(kUnavailable);
  return files_->Delete(path_);
}

Status StateFileBinding::Release() {
  // Nothing is open between saves; the next save writes the file anew.
  held_ = false;
  return Ok();
}

Status StateFileBinding::MoveToPrevious() {
  held_ = false;
  if (!files_) return Fail(kUnavailable);
  auto bytes = files_->ReadFile(path_);
  if (!bytes) return Fail(bytes.error());
  // Written through the atomic writer: a crash leaves the old or the new
  // "previous-state.json", and "state.json" goes only once the copy is whole.
  if (auto st = files_->WriteFile(previousPath_, *bytes, 0666); !st) return st;
  return Delete();
}

bool StateFileBinding::IsAgentReset() {
  if (!files_) return false;
  // Asked after every task: the presence test is the file system's lightest
  // question (no file is opened).
  for (const std::string* path : {&path_, &previousPath_, &runOncePath_}) {
    auto present = files_->IsPathPresent(*path);
    if (!present || *present) return false;
  }
  resetSeen_ = true;
  held_ = false;
  return true;
}

StateFileBinding*& StateFileSlot() {
  static StateFileBinding* slot = &ProcessOwnStateFile();
  return slot;
}

}  // namespace morvath::agent::state
