#include "TestSupport/fake_runasuser.h"

namespace morvath::testing {

Status FakeRunAsUser::CleanUpEnvironment(const runasuser::Environment& env) {
  if (auto err = Record("CleanUpEnvironment", {std::to_string(reinterpret_cast<uintptr_t>(env.Token))}))
    return Fail(*err);
  std::lock_guard lock(mu_);
  if (outstanding_.erase(env.Token) == 0) return Fail(Error::WithCode("The handle is invalid.", 6));
  return Ok();
}

runasuser::RunResult FakeRunAsUser::RunCommandAsUser(const std::string& userName, const std::string& password,
                                                     const std::string& commandLine) {
  std::lock_guard lock(mu_);
  lastPassword_ = password;
  if (auto err = Record("RunCommandAsUser", {userName, commandLine})) return {0, {}, err};
  runasuser::RunResult r;
  r.Pid = nextPid_;
  auto next = [&] { return reinterpret_cast<runasuser::Handle>(nextHandle_ += 8); };
  r.Env.EnvInfo = next();
  r.Env.Token = next();
  r.Env.Process = next();
  r.Env.Profile.Size = 56;
  r.Env.Profile.UserName = userName;
  r.Env.Profile.Profile = next();
  outstanding_.insert(r.Env.Token);
  return r;
}

void FakeRunAsUser::SetNextPid(int pid) {
  std::lock_guard lock(mu_);
  nextPid_ = pid;
}

std::string FakeRunAsUser::LastPassword() const {
  std::lock_guard lock(mu_);
  return lastPassword_;
}

size_t FakeRunAsUser::OutstandingEnvironments() const {
  std::lock_guard lock(mu_);
  return outstanding_.size();
}

}  // namespace morvath::testing
