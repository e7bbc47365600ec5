// What one script run needs from the dependency record, and the release of
// the agent's open files around a script that may reset the agent.
#pragma once

#include "Types/error.h"

namespace morvath::types {
class Logger;
class FileSystem;
class Runner;
class AclManager;
}  // namespace morvath::types
namespace morvath::sys::runasuser {
class Manager;
}  // namespace morvath::sys::runasuser
namespace morvath::dependencies::admin {
class Credentials;
}  // namespace morvath::dependencies::admin
namespace morvath::dependencies::util {
struct Util;
}  // namespace morvath::dependencies::util

namespace morvath::agent::script::dependencies {

// Made anew for each run from the record's fields; it owns none of them.
struct Runtime {
  types::Logger& Logger;
  types::FileSystem& File;
  types::Runner& Runner;
  morvath::sys::runasuser::Manager& RunAs;
  ::morvath::dependencies::admin::Credentials& AdminCreds;
  types::AclManager* Permission = nullptr;

  // The record's Logger, File, Runner, RunAs, Creds and Permission.
  static Runtime From(::morvath::dependencies::util::Util& util);

  // Lets go of the state file and closes the four log files (logging then
  // reaches only the console streams), so that a script the run waits for
  // may reset or generalise the agent. "Failed to close state file: %w",
  // "Failed to close log files: %w".
  Status ReleaseFiles();
  // Opens the log files again ("Failed to reinitialize log files: %w"). The
  // state file needs nothing: its next save writes it anew.
  Status ReconnectFiles();
};

}  // namespace morvath::agent::script::dependencies
