#include "Agent/cli/validate/validate.h"

#include <iostream>

#include "Agent/common/common.h"
#include "Agent/stage/loader.h"
#include "Common/config/paths.h"
#include "Dependencies/logger/logger.h"
#include "Types/format.h"

namespace morvath::agent::cli::validate {

namespace framework = morvath::agent::cli::framework;

void runCmd(morvath::dependencies::util::Util& util) {
  morvath::dependencies::logger::InitializeFileLogger(*util.Logger, *util.File, util.Permission.get());
  const std::string name(morvath::common::config::AgentConfigFileName);
  morvath::agent::task::EnvironmentExpansion environment;
  morvath::agent::stage::StageTaskTable tasks;
  auto loaded = morvath::agent::stage::Initialize(util, environment, tasks);
  morvath::agent::common::Assert(
      static_cast<bool>(loaded),
      loaded ? std::string() : Sprintf("Invalid Morvath configuration file %s: %+v", name, loaded.error()));
  std::cout << "Valid Morvath configuration file " << name << '\n' << std::flush;
}

std::unique_ptr<framework::Command> ConstructCommand(morvath::dependencies::util::Util& util) {
  const std::string name(morvath::common::config::AgentConfigFileName);
  auto cmd = std::make_unique<framework::Command>("validate");
  cmd->Short = "Validate agent config file " + name;
  cmd->Long = "Validate agent config file C:\\ProgramData\\Talvern\\Morvath\\config\\" + name + ". E.g \n" +
              "\tmorvath validate";
  cmd->RunE = [&util](framework::Command&, const framework::ArgList&) -> Status {
    runCmd(util);
    return Ok();
  };
  return cmd;
}

}  // namespace morvath::agent::cli::validate
