// The call log and failure injection that fakes share: every call is
// recorded with its arguments as text, and an operation can be told to fail.
// A new fake derives from it (or holds one) and starts each operation with
//
//   if (auto err = Record("SetVolumeLabel", {root, label})) return Fail(*err);
//
// so that tests script failures the same way for every fake. Thread-safe.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Types/error.h"

namespace morvath::testing {

struct RecordedCall {
  std::string op;                 // the operation's name, e.g. "StartService"
  std::vector<std::string> args;  // its arguments as text, in order
  bool operator==(const RecordedCall&) const = default;
};

class CallRecorder {
 public:
  // How a fake compares first arguments for FailOperationOn (a file system
  // compares paths without regard to case): the argument as compared.
  using ArgumentKey = std::function<std::string(const std::string&)>;

  CallRecorder() = default;
  // First arguments compare through `key` (the calls keep them as given).
  explicit CallRecorder(ArgumentKey key) : key_(std::move(key)) {}

  // Records the call; gives the error the operation was told to fail with.
  MaybeError Record(std::string op, std::vector<std::string> args = {});
  std::vector<RecordedCall> Calls() const;
  // The calls of one operation, in order.
  std::vector<RecordedCall> Calls(const std::string& op) const;
  size_t Count(const std::string& op) const;
  void ClearCalls();
  // Every later call of `op` fails with `err` (nullopt: works again).
  void FailOperation(const std::string& op, MaybeError err);
  // The next `times` calls of `op` fail with `err`, after any failures still
  // pending for `op`; the ones after work.
  void FailNext(const std::string& op, Error err, int times = 1);
  // Every later call of `op` whose first argument is `arg` (a path, a key)
  // fails with `err` (nullopt: works again).
  void FailOperationOn(const std::string& op, const std::string& arg, MaybeError err);
  // Forgets every scripted failure.
  void ClearFailures();

 private:
  std::string Compared(const std::string& arg) const { return key_ ? key_(arg) : arg; }

  ArgumentKey key_;
  mutable std::mutex mu_;
  std::vector<RecordedCall> calls_;
  std::map<std::string, Error> failures_;
  std::map<std::string, std::deque<Error>> next_;
  std::map<std::pair<std::string, std::string>, Error> argFailures_;
};

}  // namespace morvath::testing
