#include "Common/states/states.h"

#include <array>
#include <ostream>
#include <utility>

#include "Common/algorithm/algorithm.h"
#include "Common/record/record_value.h"

namespace morvath::common::states {

namespace {

constexpr std::array<std::pair<TaskStatus, std::string_view>, 4> kTexts = {{
    {TaskStatus::Pending, "pending"},
    {TaskStatus::Running, "running"},
    {TaskStatus::Success, "success"},
    {TaskStatus::Failed, "failed"},
}};

}  // namespace

std::string_view StatusText(TaskStatus status) {
  for (const auto& [s, text] : kTexts)
    if (s == status) return text;
  return {};
}

std::optional<TaskStatus> ParseStatus(std::string_view text) {
  for (const auto& [s, t] : kTexts)
    if (t == text) return s;
  return std::nullopt;
}

std::ostream& operator<<(std::ostream& out, TaskStatus status) { return out << StatusText(status); }

morvath::Status StoredStatus::FromDocValue(const Value& v) {
  std::string text;
  // The text field's own decoding: the same acceptance and the same error.
  if (auto st = morvath::common::record::FromValue(v, text, {}, "Status"); !st) return st;
  if (v.IsNull()) return Ok();
  known_ = ParseStatus(text);
  unknown_ = known_ ? std::string() : std::move(text);
  return Ok();
}

std::string TaskState::String() const { return morvath::common::algorithm::StructToString(*this); }
std::string StageState::String() const { return morvath::common::algorithm::StructToString(*this); }

}  // namespace morvath::common::states
