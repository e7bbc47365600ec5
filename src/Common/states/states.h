// The progress records of a boot run, as kept in "state.json".
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "Common/config/paths.h"
#include "Types/error.h"
#include "Types/record.h"
#include "Types/value.h"

namespace morvath::common::states {

// What a task or a stage has come to. It is text only in the state files,
// the events and the messages, as StatusText spells it.
enum class TaskStatus : uint8_t {
  Pending,  // "pending": not yet run
  Running,  // "running": started, waiting for a reboot
  Success,  // "success"
  Failed,   // "failed"
};

// The text of a status: "pending", "running", "success" or "failed".
std::string_view StatusText(TaskStatus status);
// The status a text names, in exactly that spelling; none for any other text.
std::optional<TaskStatus> ParseStatus(std::string_view text);
// Its text, for streams (a test's message, a failed expectation).
std::ostream& operator<<(std::ostream& out, TaskStatus status);

// The text of a stored name as a text field decodes it (the same acceptance
// and the same error, naming `field`); none for null.
morvath::Status DecodeStoredText(const Value& v, std::string_view field, std::optional<std::string>& text);

// A name as a state file holds it (a status, a stage). A text that names
// none (an entry edited by hand, or one without it) is kept as it was read:
// nothing compares equal to it, so the engine counts such a status as not
// finished and finds no such stage, the readers of a finished run name it in
// their messages, and a rewrite of the file gives it back unchanged.
// `Names` gives the enum (`Enum`), the field's name in decoding errors
// (`Field`) and the conversions both ways (`Text`, `Parse`).
template <class Names>
class StoredName {
 public:
  using Enum = typename Names::Enum;

  // None at all (an entry without it): the empty text.
  StoredName() = default;
  StoredName(Enum known) : known_(known) {}  // NOLINT(google-explicit-constructor): every name is one

  // The name the text names, or the text kept as it is.
  static StoredName Read(std::string text) {
    StoredName stored;
    stored.known_ = Names::Parse(text);
    if (!stored.known_) stored.unknown_ = std::move(text);
    return stored;
  }

  // The name, or none when the text names none.
  std::optional<Enum> Known() const { return known_; }
  // The text as it is stored.
  std::string_view Text() const { return known_ ? Names::Text(*known_) : std::string_view(unknown_); }

  bool operator==(Enum known) const { return known_ == known; }
  bool operator==(const StoredName& other) const { return Text() == other.Text(); }

  // The text, for the text forms of the records and for messages.
  std::string ToString() const { return std::string(Text()); }
  // The document form: the text.
  Value ToDocValue() const { return Value::String(std::string(Text())); }
  // Any text is taken; null leaves it as it is; another type is refused as a
  // text field refuses it.
  morvath::Status FromDocValue(const Value& v) {
    std::optional<std::string> text;
    if (auto st = DecodeStoredText(v, Names::Field, text); !st) return st;
    if (text) *this = Read(std::move(*text));
    return Ok();
  }

 private:
  std::optional<Enum> known_;
  std::string unknown_;  // the text when known_ is empty
};

struct StatusNames {
  using Enum = TaskStatus;
  static constexpr std::string_view Field = "Status";
  static std::string_view Text(TaskStatus status) { return StatusText(status); }
  static std::optional<TaskStatus> Parse(std::string_view text) { return ParseStatus(text); }
};
struct StageNames {
  using Enum = morvath::common::config::Stage;
  static constexpr std::string_view Field = "Stage";
  static std::string_view Text(Enum stage) { return morvath::common::config::StageText(stage); }
  static std::optional<Enum> Parse(std::string_view text) { return morvath::common::config::ParseStage(text); }
};

// A task's or a stage's status as stored.
using StoredStatus = StoredName<StatusNames>;
// A stage entry's name as stored: an unknown name keeps its entry where it
// is, and no stage of the walk finds it.
using StoredStage = StoredName<StageNames>;

struct TaskState {
  std::string Id;  // stage name, task name and index joined by "-"
  int64_t RebootCount = 0;
  StoredStatus Status;

  static constexpr auto Fields() {
    return std::tuple{Field{"Id", "id", &TaskState::Id}, Field{"RebootCount", "rebootCount", &TaskState::RebootCount},
                      Field{"Status", "status", &TaskState::Status}};
  }
  // {Id: boot-extendRootPartition-0, RebootCount: 0, Status: success}
  std::string String() const;
  std::string ToString() const { return String(); }
};

struct StageState {
  StoredStage Stage;
  StoredStatus Status;
  std::vector<TaskState> Tasks;

  static constexpr auto Fields() {
    return std::tuple{Field{"Stage", "stage", &StageState::Stage}, Field{"Status", "status", &StageState::Status},
                      Field{"Tasks", "tasks", &StageState::Tasks}};
  }
  // {Stage: boot, Status: success, Tasks: [{Id: ..., ...}, ...]}
  std::string String() const;
  std::string ToString() const { return String(); }
};

}  // namespace morvath::common::states
