// What one script run needs from the dependency record, and the release of
// the agent's open files around a script that may reset the agent.
#pragma once

#include "Types/error.h"

namespace morvath {
namespace types {
class Logger;
class FileSystem;
}  // namespace types
namespace cmd {
class Runner;
}
namespace runasuser {
class Manager;
}
namespace admin {
class Credentials;
}
namespace acl {
class AclManager;
}
namespace dependencies {
struct Util;
}
}  // namespace morvath

namespace morvath::agent::script::dependencies {

// Made anew for each run from the record's fields; it owns none of them.
struct Runtime {
  types::Logger& Logger;
  types::FileSystem& File;
  cmd::Runner& Runner;
  runasuser::Manager& RunAs;
  ::morvath::admin::Credentials& AdminCreds;
  acl::AclManager* Permission = nullptr;

  // The record's Logger, File, Runner, RunAs, Creds and Permission.
  static Runtime From(::morvath::dependencies::Util& util);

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
