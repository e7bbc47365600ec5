// A signature check for tests: only the paths it was told to trust verify.
// Every call is recorded (args: the path).
#pragma once

#include <mutex>
#include <set>
#include <string>

#include "Sys/trust/trust.h"
#include "TestSupport/call_recorder.h"

namespace morvath::testing {

class FakeTrustManager : public morvath::sys::trust::Manager, public CallRecorder {
 public:
  bool VerifySignature(const std::string& path) override;
  void Trust(const std::string& path);

 private:
  std::mutex mu_;
  std::set<std::string> trusted_;
};

}  // namespace morvath::testing
