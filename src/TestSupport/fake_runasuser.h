// A run-as-user manager for tests: nothing is started. RunCommandAsUser gives
// the next process identifier (4242 unless set) and an Environment of
// distinct placeholder handles, outstanding until its token is released
// (by CleanUpEnvironment, or when the Environment goes; the fake must outlive
// its environments). Every call is recorded (args: RunCommandAsUser user name
// and command line, never the password; CleanUpEnvironment the environment's
// token as a number, 0 when none) and any operation can be told to fail (a
// failed start gives Pid 0 and an empty Environment, as the real one does).
#pragma once

#include <mutex>
#include <set>
#include <string>

#include "Sys/runasuser/runasuser.h"
#include "TestSupport/call_recorder.h"

namespace morvath::testing {

class FakeRunAsUser : public morvath::sys::runasuser::Manager, public CallRecorder {
 public:
  Status CleanUpEnvironment(morvath::sys::runasuser::Environment& env) override;
  morvath::sys::runasuser::RunResult RunCommandAsUser(const std::string& userName, const std::string& password,
                                        const std::string& commandLine) override;

  void SetNextPid(int pid);
  // The password of the last start (for tests of callers).
  std::string LastPassword() const;
  // Environments handed out and not yet cleaned up.
  size_t OutstandingEnvironments() const;

 private:
  mutable std::mutex mu_;
  int nextPid_ = 4242;
  uintptr_t nextHandle_ = 0x1000;
  std::string lastPassword_;
  std::set<morvath::sys::runasuser::Handle> outstanding_;
};

}  // namespace morvath::testing
