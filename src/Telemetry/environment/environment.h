// The process environment as telemetry reads it, behind an interface so tests
// can supply their own variables.
#pragma once

#include <string>
#include <string_view>

namespace morvath::telemetry::environment {

class Environment {
 public:
  virtual ~Environment() = default;
  // The variable's value; empty when unset.
  virtual std::string Getenv(std::string_view name) = 0;
};

class StandardEnvironment final : public Environment {
 public:
  std::string Getenv(std::string_view name) override;
};

}  // namespace morvath::telemetry::environment
