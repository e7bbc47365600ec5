/*
 * Environment access for non-Windows builds. Entries come straight from the C `environ` array and
 * lookups from getenv. Changes go through setenv, which overwrites, or through unsetenv when the
 * value is nullopt.
 */
#include "Common/process/env.h"

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace morvath::common::process {

std::vector<std::string> EnvironmentEntries() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

std::optional<std::string> GetEnv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  // The value is copied, since a later setenv or unsetenv may invalidate the pointer that getenv
  // returned.
  return std::string(v);
}

void SetEnv(std::string_view name, const std::optional<std::string>& value) {
  if (value) ::setenv(std::string(name).c_str(), value->c_str(), 1);
  else ::unsetenv(std::string(name).c_str());
}

}  // namespace morvath::common::process
