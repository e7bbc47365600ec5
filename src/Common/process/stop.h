// The one way the process ends on its own: programming errors (Panic) and
// deliberate exits (Exit). Production ends the process at once; tests install
// hooks that throw ProcessStopped instead, so the stop can be asserted.
#pragma once

#include <functional>
#include <string>

#include "Common/scope/scoped_override.h"

namespace morvath::common::process {

// A hook must not return; if it does, the process aborts.
using PanicHook = std::function<void(const std::string& message)>;
using ExitHook = std::function<void(int code)>;

// A programming error: by default writes "panic: <message>" to standard error
// and ends the process with exit code 2.
[[noreturn]] void Panic(const std::string& message);
// Ends the process with `code` (standard streams flushed first).
[[noreturn]] void Exit(int code);

PanicHook SetPanicHook(PanicHook hook);
ExitHook SetExitHook(ExitHook hook);

// What the test hooks throw.
struct ProcessStopped {
  int code = 0;
  std::string message;  // the panic message; empty for Exit
  bool panic = false;
};

// Installs throwing hooks for its lifetime (tests only).
class ScopedThrowingStopHooks {
 public:
  ScopedThrowingStopHooks();

 private:
  morvath::common::scope::ScopedOverride<&SetPanicHook> panic_;
  morvath::common::scope::ScopedOverride<&SetExitHook> exit_;
};

}  // namespace morvath::common::process
