/*
 * Builds a path table from fixed test-machine variables, each one overridable by the caller.
 */
#include "TestSupport/test_paths.h"

namespace morvath::testing {

morvath::common::config::PathValues TestPaths(const std::map<std::string, std::string>& variables) {
  // std::less<> lets find take ComputePaths' string_view without building a string.
  std::map<std::string, std::string, std::less<>> env = {
      {"LocalAppData", R"(C:\Users\Administrator\AppData\Local)"},
      {"ProgramFiles", R"(C:\Program Files)"},
      {"ProgramData", R"(C:\ProgramData)"},
      {"SystemDrive", "C:"},
      {"SystemRoot", R"(C:\Windows)"},
  };
  for (const auto& [name, value] : variables) env[name] = value;
  return morvath::common::config::ComputePaths([&](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(name);
    // An empty value reads as unset, so passing {"SystemRoot", ""} removes that default.
    if (it == env.end() || it->second.empty()) return std::nullopt;
    return it->second;
  });
}

}  // namespace morvath::testing
