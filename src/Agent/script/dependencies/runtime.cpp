/*
 * Builds a Runtime that refers to a Util record's objects, and lets go of or reopens the agent's
 * state file and log files around a script run. ReleaseFiles stops at its first failure, so a
 * state file that cannot be released leaves the log files open.
 */
#include "Agent/script/dependencies/runtime.h"

#include "Agent/state/state.h"
#include "Dependencies/util/util.h"
#include "Types/format.h"
#include "Types/logger.h"

namespace morvath::agent::script::dependencies {

Runtime Runtime::From(::morvath::dependencies::util::Util& util) {
  // Permission is taken as a raw pointer from the record's owning pointer and may be null; the
  // other five are taken as references.
  return Runtime{*util.Logger, *util.File, *util.Runner, *util.RunAs, *util.Creds, util.Permission.get()};
}

Status Runtime::ReleaseFiles() {
  if (auto st = state::CurrentStateFile().Release(); !st) return Fail(Errorf("Failed to close state file: %w", st.error()));
  if (auto st = Logger.CloseFiles(File); !st) return Fail(Errorf("Failed to close log files: %w", st.error()));
  return Ok();
}

Status Runtime::ReconnectFiles() {
  if (auto st = Logger.Initialize(File, Permission); !st) {
    return Fail(Errorf("Failed to reinitialize log files: %w", st.error()));
  }
  return Ok();
}

}  // namespace morvath::agent::script::dependencies
