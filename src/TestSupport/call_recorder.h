// The call log shared by the fakes of the system-access facilities: every
// call is recorded with its arguments as text, and an operation can be told
// to fail. Thread-safe.
#pragma once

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
  // Records the call; gives the error the operation was told to fail with.
  MaybeError Record(std::string op, std::vector<std::string> args = {});
  std::vector<RecordedCall> Calls() const;
  // The calls of one operation, in order.
  std::vector<RecordedCall> Calls(const std::string& op) const;
  size_t Count(const std::string& op) const;
  void ClearCalls();
  // Every later call of `op` fails with `err` (nullopt: works again).
  void FailOperation(const std::string& op, MaybeError err);

 private:
  mutable std::mutex mu_;
  std::vector<RecordedCall> calls_;
  std::map<std::string, Error> failures_;
};

}  // namespace morvath::testing
