// Runs code that may end the process (Assert, Runner::Exit, process::Exit)
// with the throwing stop hooks installed, and captures what it wrote on the
// standard streams.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace morvath::testing {

struct StopOutcome {
  std::optional<int> exitCode;  // nullopt: the code returned
  std::string out, err;
};

StopOutcome RunCapturingStop(const std::function<void()>& code);

}  // namespace morvath::testing
