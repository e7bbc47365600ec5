// The identity of the platform the agent was built for, as telemetry reports
// it ("windows" / "amd64").
#pragma once

#include <string>

namespace morvath::telemetry::rt {

class Manager {
 public:
  virtual ~Manager() = default;
  virtual std::string ArchName() = 0;
  virtual std::string OsName() = 0;
};

class StandardRuntime final : public Manager {
 public:
  std::string ArchName() override;
  std::string OsName() override;
};

}  // namespace morvath::telemetry::rt
