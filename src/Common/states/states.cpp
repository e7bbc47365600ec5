/*
 * Converts TaskStatus to and from text through one table, so printing, parsing and streaming
 * always agree, and decodes a stored name's text with exactly a text field's rules while telling
 * null apart from an empty string.
 */
#include "Common/states/states.h"

#include <array>
#include <ostream>
#include <utility>

#include "Common/algorithm/algorithm.h"
#include "Common/record/record_value.h"

namespace morvath::common::states {

namespace {

// Each status has exactly one row, so Text and Parse undo each other for every status.
constexpr morvath::common::algorithm::EnumTexts<TaskStatus, 4> kTexts = {{{
    {TaskStatus::Pending, "pending"},
    {TaskStatus::Running, "running"},
    {TaskStatus::Success, "success"},
    {TaskStatus::Failed, "failed"},
}}};

}  // namespace

std::string_view StatusText(TaskStatus status) { return kTexts.Text(status); }

std::optional<TaskStatus> ParseStatus(std::string_view text) { return kTexts.Parse(text); }

std::ostream& operator<<(std::ostream& out, TaskStatus status) { return out << StatusText(status); }

morvath::Status DecodeStoredText(const Value& v, std::string_view field, std::optional<std::string>& text) {
  std::string decoded;
  // The text field's own decoding: the same acceptance and the same error.
  if (auto st = morvath::common::record::FromValue(v, decoded, {}, field); !st) return st;
  // Null must leave the optional empty, so StoredName::FromDocValue keeps its earlier value rather
  // than reading the empty text.
  if (v.IsNull()) {
    text.reset();
  } else {
    text = std::move(decoded);
  }
  return Ok();
}

std::string TaskState::String() const { return morvath::common::algorithm::StructToString(*this); }
std::string StageState::String() const { return morvath::common::algorithm::StructToString(*this); }

}  // namespace morvath::common::states
