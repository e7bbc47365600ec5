/*
 * Stands in for the run-as-user manager: RunCommandAsUser starts nothing but returns the next pid
 * and an Environment of four fake handles, of which only the token is tracked in outstanding_, and
 * CleanUpEnvironment closes them all. The token's closer locks mu_ itself, so it must never run
 * while RunCommandAsUser holds the lock.
 */
#include "TestSupport/fake_runasuser.h"

#include "Common/syserror/syserror.h"

namespace morvath::testing {

Status FakeRunAsUser::CleanUpEnvironment(morvath::sys::runasuser::Environment& env) {
  if (auto err = Record("CleanUpEnvironment", {std::to_string(reinterpret_cast<uintptr_t>(env.Token.get()))}))
    return Fail(*err);
  MaybeError first;
  // All four handles are closed even after a failure; only the first error is returned.
  for (types::OwnedHandle* h : {&env.EnvInfo, &env.Profile.Profile, &env.Process, &env.Token}) {
    if (auto st = h->Close(); !st && !first) first = st.error();
  }
  if (first) return Fail(*first);
  return Ok();
}

morvath::sys::runasuser::RunResult FakeRunAsUser::RunCommandAsUser(const std::string& userName, const std::string& password,
                                                     const std::string& commandLine) {
  std::lock_guard lock(mu_);
  // Stored before the recorded call, so even a start scripted to fail keeps its password.
  lastPassword_ = password;
  if (auto err = Record("RunCommandAsUser", {userName, commandLine})) return {0, {}, err};
  morvath::sys::runasuser::RunResult r;
  r.Pid = nextPid_;
  auto next = [&](bool token = false) {
    // Handles step by 8 from 0x1000, so a first call gives EnvInfo 0x1008, Token 0x1010, Process
    // 0x1018 and Profile 0x1020.
    const auto h = reinterpret_cast<morvath::sys::runasuser::Handle>(nextHandle_ += 8);
    if (!token) return types::OwnedHandle(h, [](morvath::sys::runasuser::Handle) { return Ok(); });
    outstanding_.insert(h);
    return types::OwnedHandle(h, [this](morvath::sys::runasuser::Handle v) -> Status {
      std::lock_guard released(mu_);
      if (outstanding_.erase(v) == 0)
        return Fail(morvath::common::syserror::StandardError(morvath::common::syserror::kErrorInvalidHandle));
      return Ok();
    });
  };
  r.Env.EnvInfo = next();
  r.Env.Token = next(true);
  r.Env.Process = next();
  r.Env.Profile.Size = 56;
  r.Env.Profile.UserName = userName;
  r.Env.Profile.Profile = next();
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
