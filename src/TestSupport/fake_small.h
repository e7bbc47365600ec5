// Fakes of the dependency record's small facilities: credentials, desktop
// size and JSON decoding. Each records its calls and can be told to fail.
#pragma once

#include <string>
#include <utility>

#include "Dependencies/admin/credentials.h"
#include "Dependencies/desktop/desktop.h"
#include "Dependencies/json/standard_json.h"
#include "TestSupport/call_recorder.h"

namespace morvath::testing {

// Behaves like the real record (set once) unless told to fail.
class FakeCredentials : public morvath::dependencies::admin::Credentials, public CallRecorder {
 public:
  std::pair<std::string, std::string> Get() override;
  Status Set(const std::string& userName, const std::string& password) override;
  // Presets the pair as if Set had been called (unrecorded); fails as Set
  // does when the pair is already set.
  Status Preset(std::string userName, std::string password);

 private:
  morvath::dependencies::admin::RealCredentials real_;
};

class FakeDesktop : public morvath::dependencies::desktop::Desktop, public CallRecorder {
 public:
  Result<morvath::dependencies::desktop::Resolution> GetDesktopResolution() override;
  morvath::dependencies::desktop::Resolution resolution{1920, 1080};
};

// Decodes for real; can be told to fail.
class FakeJson : public morvath::dependencies::json::Json, public CallRecorder {
 public:
  Result<Value> Unmarshal(std::string_view bytes) override;
};

}  // namespace morvath::testing
