/*
 * Reads an environment variable. An unset one reads as empty text, the same as one set to empty.
 */
#include "Dependencies/environment/environment.h"

#include "Common/process/env.h"

namespace morvath::environment {

std::string StandardEnvironment::Getenv(std::string_view name) {
  return process::GetEnv(name).value_or(std::string());
}

}  // namespace morvath::environment
