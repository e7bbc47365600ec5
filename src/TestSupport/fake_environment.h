// Test doubles of the process environment and the runtime identity.
#pragma once

#include <initializer_list>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "Telemetry/environment/environment.h"
#include "Telemetry/rt/rt.h"

namespace morvath::testing {

// An environment of its own variables; records the names asked for.
class FakeEnvironment : public morvath::telemetry::environment::Environment {
 public:
  FakeEnvironment() = default;
  FakeEnvironment(std::initializer_list<std::pair<const std::string, std::string>> vars);
  std::string Getenv(std::string_view name) override;
  void Set(std::string_view name, std::string_view value);
  void Unset(std::string_view name);
  std::vector<std::string> Lookups() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string, std::less<>> vars_;
  std::vector<std::string> lookups_;
};

// A runtime identity with settable names.
class FakeRuntime : public morvath::telemetry::rt::Manager {
 public:
  FakeRuntime(std::string os = "windows", std::string arch = "amd64")
      : os_(std::move(os)), arch_(std::move(arch)) {}
  std::string ArchName() override { return arch_; }
  std::string OsName() override { return os_; }

 private:
  std::string os_;
  std::string arch_;
};

}  // namespace morvath::testing
