/*
 * Reads an environment variable and turns an unset variable into an empty string.
 */
#include "Telemetry/environment/environment.h"

#include "Common/process/env.h"

namespace morvath::telemetry::environment {

std::string StandardEnvironment::Getenv(std::string_view name) {
  return morvath::common::process::GetEnv(name).value_or(std::string());
}

}  // namespace morvath::telemetry::environment
