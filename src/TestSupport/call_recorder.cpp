#include "TestSupport/call_recorder.h"

namespace morvath::testing {

MaybeError CallRecorder::Record(std::string op, std::vector<std::string> args) {
  std::lock_guard lock(mu_);
  calls_.push_back({op, args});
  if (auto it = next_.find(op); it != next_.end()) {
    Error err = std::move(it->second.front());
    it->second.pop_front();
    if (it->second.empty()) next_.erase(it);
    return err;
  }
  if (!args.empty()) {
    if (auto it = argFailures_.find({op, Compared(args.front())}); it != argFailures_.end()) return it->second;
  }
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

void CallRecorder::FailNext(const std::string& op, Error err, int times) {
  std::lock_guard lock(mu_);
  for (int i = 0; i < times; ++i) next_[op].push_back(err);
}

void CallRecorder::FailOperationOn(const std::string& op, const std::string& arg, MaybeError err) {
  std::lock_guard lock(mu_);
  if (err) argFailures_.insert_or_assign({op, Compared(arg)}, *err);
  else argFailures_.erase({op, Compared(arg)});
}

void CallRecorder::ClearFailures() {
  std::lock_guard lock(mu_);
  failures_.clear();
  next_.clear();
  argFailures_.clear();
}

}  // namespace morvath::testing
