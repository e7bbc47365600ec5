// Runs one test of the running test program in a child process, for what
// must end a process (a Critical line, a hardware fault) and be observed from
// outside.
#pragma once

#include <map>
#include <string>

#include "Types/error.h"

namespace morvath::testing {

struct ChildTestOptions {
  // Extra environment variables of the child (the parent's are restored).
  std::map<std::string, std::string> env;
  // Starts the child with no standard streams at all, as a service's child.
  bool noStdHandles = false;
};

// Runs the disabled test `filter` ("Suite.DISABLED_Name") in a child of this
// program, outside the parent's premature-exit check, and gives its exit code
// once it ended (at most 60 s).
Result<unsigned long> RunTestInChild(const std::string& filter, const ChildTestOptions& options = {});

}  // namespace morvath::testing
