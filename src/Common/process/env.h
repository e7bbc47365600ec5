#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvath::common::process {

// The process environment variable as UTF-8 (read through the wide API on
// Windows so non-ASCII values survive); nullopt when unset.
std::optional<std::string> GetEnv(std::string_view name);
// Sets (or, with nullopt, removes) a variable of this process.
void SetEnv(std::string_view name, const std::optional<std::string>& value);

// Sets (nullopt: removes) a variable for a test; puts back what it found
// (unset included) when it ends.
class ScopedEnvVar {
 public:
  ScopedEnvVar(std::string_view name, const std::optional<std::string>& value);
  ~ScopedEnvVar();
  ScopedEnvVar(const ScopedEnvVar&) = delete;
  ScopedEnvVar& operator=(const ScopedEnvVar&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};
// Every entry of the process environment ("NAME=value"), in the system's order.
std::vector<std::string> EnvironmentEntries();

}  // namespace morvath::common::process
