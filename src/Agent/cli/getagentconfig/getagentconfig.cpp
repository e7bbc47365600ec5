/*
 * Implements get-agent-config, which reads the agent configuration file, parses it, and prints it
 * raw, as JSON or as YAML. readAgentConfig returns both the bytes and the parsed document, so even
 * the raw output is produced only for a file that parses. The command's action sets up file
 * logging before reading. On failure it logs the error and asks the runner to exit with code 1.
 */
#include "Agent/cli/getagentconfig/getagentconfig.h"

#include <iostream>

#include "Dependencies/logger/logger.h"
#include "Common/config/paths.h"
#include "Types/format.h"
#include "Common/json/json.h"
#include "Common/serialize/serialize.h"
#include "Common/text/ascii.h"
#include "Types/logger.h"
#include "Types/runner.h"

namespace morvath::agent::cli::getagentconfig {
namespace {

namespace framework = morvath::agent::cli::framework;
namespace config = morvath::common::config;

}  // namespace

Result<AgentConfig> readAgentConfig(types::FileSystem& files) {
  const std::string& path = config::Paths().AgentConfigPath;
  auto bytes = morvath::common::schema::ReadConfigFile(files, path);
  // A read failure is wrapped with the file name and stops before any parsing.
  if (!bytes) return Fail(Errorf("Error occurred while reading '%s':  %w", config::AgentConfigFileName, bytes.error()));
  auto doc = morvath::common::schema::ParseDocument(*bytes, path);
  if (!doc) return Fail(Errorf("Failed to parse the config file: %w", doc.error()));
  return AgentConfig{std::move(*bytes), std::move(*doc)};
}

Result<std::string> getAgentConfigInDesiredFormat(types::FileSystem& files, const std::string& format) {
  auto agentConfig = readAgentConfig(files);
  if (!agentConfig) return Fail(agentConfig.error());
  // The format is compared in lower case, so "JSON" and "Yaml" are accepted, while the refusal
  // message quotes the format as given.
  const std::string lower = morvath::common::text::ToLowerAscii(format);
  // With no format, the bytes are printed exactly as read, with no re-encoding.
  if (lower.empty()) return std::move(agentConfig->Bytes);
  // JSON output indents four blanks per level.
  if (lower == "json") return morvath::common::json::Encode(agentConfig->Document, "    ");
  if (lower == "yaml") {
    auto text = morvath::common::serialize::MarshalYaml(agentConfig->Document);
    if (!text)
      return Fail(Errorf("Error occurred while marshaling '%s' file to '%s': %w", config::AgentConfigFileName, format,
                         text.error()));
    return std::move(*text);
  }
  return Fail(Errorf("Supported formats include 'json' and 'yaml'. Format '%s' isn't supported.", format));
}

std::unique_ptr<framework::Command> ConstructCommand(morvath::dependencies::util::Util& util) {
  const std::string name(config::AgentConfigFileName);
  auto cmd = std::make_unique<framework::Command>("get-agent-config");
  cmd->Short = "Print " + name + " content in selected format";
  cmd->Long = "Print " + name + " in selected format. If no format is specified, " + name +
              " is printed as is. E.g \n" + "\tmorvath get-agent-config --format=json";
  auto format = cmd->StringP("format", "f", "", "Output format of agent-config file: json, yaml");
  // The lambda holds util by reference, so util must outlive the command. format is the shared
  // flag value that parsing fills in before RunE runs.
  cmd->RunE = [&util, format](framework::Command&, const framework::ArgList&) -> Status {
    morvath::dependencies::logger::InitializeFileLogger(*util.Logger, *util.File, util.Permission.get());
    auto text = getAgentConfigInDesiredFormat(*util.File, *format);
    if (!text) {
      util.Logger->Error(text.error());
      util.Runner->Exit(1);
    }
    std::cout << *text << '\n' << std::flush;
    return Ok();
  };
  return cmd;
}

}  // namespace morvath::agent::cli::getagentconfig
