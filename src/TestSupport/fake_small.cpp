#include "TestSupport/fake_small.h"

namespace morvath::testing {

std::pair<std::string, std::string> FakeCredentials::Get() {
  (void)Record("Get");  // Get cannot fail: an injected failure has nowhere to go
  return real_.Get();
}

Status FakeCredentials::Set(const std::string& userName, const std::string& password) {
  // The password is not recorded: test output may be printed.
  if (auto err = Record("Set", {userName})) return Fail(*err);
  return real_.Set(userName, password);
}

Status FakeCredentials::Preset(std::string userName, std::string password) { return real_.Set(userName, password); }

Result<morvath::dependencies::desktop::Resolution> FakeDesktop::GetDesktopResolution() {
  if (auto err = Record("GetDesktopResolution")) return Fail(*err);
  return resolution;
}

Result<Value> FakeJson::Unmarshal(std::string_view bytes) {
  if (auto err = Record("Unmarshal", {std::string(bytes)})) return Fail(*err);
  return morvath::common::json::Parse(bytes);
}

}  // namespace morvath::testing
