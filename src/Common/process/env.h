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
// Every entry of the process environment ("NAME=value"), in the system's order.
std::vector<std::string> EnvironmentEntries();

}  // namespace morvath::common::process
