#include "TestSupport/call_recorder.h"

namespace morvath::testing {

MaybeError CallRecorder::Record(std::string op, std::vector<std::string> args) {
  std::lock_guard lock(mu_);
  calls_.push_back({op, std::move(args)});
  if (auto it = failures_.find(op); it != failures_.end()) return it->second;
  return std::nullopt;
}

std::vector<RecordedCall> CallRecorder::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<RecordedCall> CallRecorder::Calls(const std::string& op) const {
  std::lock_guard lock(mu_);
  std::vector<RecordedCall> out;
  for (const auto& c : calls_)
    if (c.op == op) out.push_back(c);
  return out;
}

size_t CallRecorder::Count(const std::string& op) const { return Calls(op).size(); }

void CallRecorder::ClearCalls() {
  std::lock_guard lock(mu_);
  calls_.clear();
}

void CallRecorder::FailOperation(const std::string& op, MaybeError err) {
  std::lock_guard lock(mu_);
  if (err) failures_.insert_or_assign(op, *err);
  else failures_.erase(op);
}

}  // namespace morvath::testing
