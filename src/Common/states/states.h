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

// A status as a state file holds it. A text that names no status (an entry
// edited by hand, or one without a status) is kept as it was read: nothing
// compares equal to it, so the engine counts it as not finished, the
// readers of a finished run name it in their messages, and a rewrite of the
// file gives it back unchanged.
class StoredStatus {
 public:
  // No status at all (an entry without one): the empty text.
  StoredStatus() = default;
  StoredStatus(TaskStatus status) : known_(status) {}  // NOLINT(google-explicit-constructor): every status is one

  // The status, or none when the text names none.
  std::optional<TaskStatus> Known() const { return known_; }
  // The text as it is stored.
  std::string_view Text() const { return known_ ? StatusText(*known_) : std::string_view(unknown_); }

  bool operator==(TaskStatus status) const { return known_ == status; }
  bool operator==(const StoredStatus& other) const { return Text() == other.Text(); }

  // The text, for the text forms of the records and for messages.
  std::string ToString() const { return std::string(Text()); }
  // The document form: the text.
  Value ToDocValue() const { return Value::String(std::string(Text())); }
  // Any text is taken; null leaves the status as it is; another type is
  // refused as a text field refuses it.
  morvath::Status FromDocValue(const Value& v);

 private:
  std::optional<TaskStatus> known_;
  std::string unknown_;  // the text when known_ is empty
};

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
  morvath::common::config::StageEnum Stage;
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
