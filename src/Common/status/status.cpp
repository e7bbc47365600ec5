/*
 * Answers questions about the previous run's state file: its JSON is parsed into a generic value,
 * each object's keys are mapped onto the record's field keys, null task entries are dropped, and
 * the value is decoded into overallState. Each provider call reads and decodes the file again,
 * then either folds all stage statuses into one or returns the first stage or task, in file order,
 * that matches.
 */
#include "Common/status/status.h"

#include <algorithm>
#include <cctype>
#include <string_view>

#include "Common/fs/read_file.h"
#include "Common/json/json.h"
#include "Common/text/ascii.h"
#include "Types/format.h"

namespace morvath::common::status {

namespace states = morvath::common::states;

namespace {

// The members of an object that are the record's fields, under the record's
// own keys (an exact match first, then one without regard to case); a later
// key for the same field replaces an earlier one, as a JSON decoder
// overwrites a field. Other keys are left out, however many there are:
// nothing reads them.
template <class T>
Value CanonicalKeys(const Value& v) {
  if (!v.IsObject()) return v;
  Value::Object out;  // at most one member per field
  for (const auto& [k, e] : v.AsObject()) {
    std::string_view key;
    // A field claims the key only while none has matched, so the first exact match in field order
    // wins.
    std::apply([&](const auto&... fs) { ((key = key.empty() && fs.Key() == k ? fs.Key() : key), ...); }, T::Fields());
    // Only without an exact match does a case-insensitive one apply, giving the field's own
    // spelling, e.g. "STAGE" becomes "stage".
    std::apply([&](const auto&... fs) {
      ((key = key.empty() && morvath::common::text::EqualFold(fs.Key(), k) ? fs.Key() : key), ...);
    }, T::Fields());
    if (key.empty()) continue;
    // out holds at most one member per field, so this scan stays short however many unknown keys
    // there are; a repeat such as "status" then "Status" overwrites the first value.
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& m) { return m.first == key; });
    if (it != out.end()) {
      it->second = e;
    } else {
      out.emplace_back(std::string(key), e);
    }
  }
  return Value::MakeObject(std::move(out));
}

Value Normalize(const Value& root) {
  Value doc = CanonicalKeys<overallState>(root);
  Value* stages = doc.Find("state");
  if (stages == nullptr || !stages->IsArray()) return doc;
  for (Value& stage : stages->AsArray()) {
    stage = CanonicalKeys<states::StageState>(stage);
    Value* tasks = stage.Find("tasks");
    if (tasks == nullptr || !tasks->IsArray()) continue;
    Value::Array kept;
    for (const Value& t : tasks->AsArray()) {
      // Nulls are dropped here rather than passed to the record decoder.
      if (!t.IsNull()) kept.push_back(CanonicalKeys<states::TaskState>(t));
    }
    *tasks = Value::MakeArray(std::move(kept));
  }
  return doc;
}

Result<overallState> ReadState() {
  auto bytes = morvath::common::fs::ReadWholeFile(morvath::common::config::Paths().PreviousStateFilePath, kMaxStateFileBytes);
  if (!bytes) return Fail(bytes.error());
  return DecodeOverallState(*bytes);
}

}  // namespace

Result<overallState> DecodeOverallState(std::string_view json) {
  auto v = morvath::common::json::Parse(json);
  if (!v) return Fail(v.error());
  overallState out;
  if (auto st = morvath::common::record::FromValue(Normalize(*v), out); !st) return Fail(st.error());
  return out;
}

Result<states::StoredStatus> FoldStageStatuses(const std::vector<states::StageState>& stages) {
  // Starting at success makes an empty list fold to success and lets the first stage's status
  // replace it.
  states::StoredStatus current = states::TaskStatus::Success;
  for (const auto& stage : stages) {
    if (current == states::TaskStatus::Success) {
      current = stage.Status;
    } else if (current == states::TaskStatus::Running || current == states::TaskStatus::Pending) {
      if (stage.Status == states::TaskStatus::Failed) current = states::TaskStatus::Failed;
    } else if (current == states::TaskStatus::Failed) {
      // stays failed
    } else {
      // An unknown text errors only once another stage follows it; as the last stage it is
      // returned as read, so success then paused gives paused.
      return Fail(Errorf("currentStatus is set to unknown value: '%v'", current));
    }
  }
  return current;
}

Result<states::StoredStatus> StandardProvider::GetOverallStageStatus() {
  auto state = ReadState();
  if (!state) return Fail(state.error());
  return FoldStageStatuses(state->State);
}

Result<states::StoredStatus> StandardProvider::GetStageStatus(morvath::common::config::Stage stage) {
  auto state = ReadState();
  if (!state) return Fail(state.error());
  for (const auto& s : state->State) {
    if (s.Stage == stage) return s.Status;
  }
  return Fail(Errorf("cannot find stage '%v'", morvath::common::config::StageText(stage)));
}

Result<states::StoredStatus> StandardProvider::GetTaskStatus(const std::string& taskId) {
  auto state = ReadState();
  if (!state) return Fail(state.error());
  for (const auto& s : state->State) {
    for (const auto& t : s.Tasks) {
      if (t.Id == taskId) return t.Status;
    }
  }
  return Fail(Errorf("cannot find task with id '%v'", taskId));
}

}  // namespace morvath::common::status
