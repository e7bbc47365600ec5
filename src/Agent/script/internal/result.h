// What one script run came to, before it becomes a task status.
#pragma once

#include "Types/error.h"
#include "Types/runner.h"

namespace morvath::agent::script::internal {

struct Result {
  // The script ran to its end with exit code 0.
  bool IsSuccessful = false;
  // The script's exit code; -1 when it has none (it did not start, or the
  // run could not learn how it ended).
  types::ExitCode ExitCode = -1;
  MaybeError Err;
};

}  // namespace morvath::agent::script::internal
