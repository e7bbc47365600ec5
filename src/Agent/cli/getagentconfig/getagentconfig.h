// The `get-agent-config` command: "agent-config.yml" printed as it is, or
// parsed and written as JSON or YAML. A file that does not parse is never
// printed.
#pragma once

#include <memory>
#include <string>

#include "Agent/cli/framework/command.h"
#include "Common/schema/schema.h"
#include "Dependencies/util/util.h"
#include "Types/error.h"
#include "Types/filesystem.h"

namespace morvath::agent::cli::getagentconfig {

std::unique_ptr<morvath::agent::cli::framework::Command> ConstructCommand(morvath::dependencies::util::Util& util);

// The configuration file's bytes and its parsed document.
struct AgentConfig {
  std::string Bytes;
  morvath::common::schema::DocumentSchema Document;
};
// Reads and parses "agent-config.yml": "Error occurred while reading '%s':  %w"
// or "Failed to parse the config file: %w".
Result<AgentConfig> readAgentConfig(types::FileSystem& files);

// The text to print for a format (compared in lower case): "" the bytes as
// read, "json" (four blanks per level), "yaml"; any other format is refused
// with the format as given.
Result<std::string> getAgentConfigInDesiredFormat(types::FileSystem& files, const std::string& format);

}  // namespace morvath::agent::cli::getagentconfig
