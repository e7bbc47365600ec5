#include "Agent/cli/validate/validate.h"

#include <iostream>

#include "Agent/common/common.h"
#include "Agent/task/boot_waits.h"
#include "Agent/task/task.h"
#include "Common/config/paths.h"
#include "Types/format.h"

namespace morvath::agent::cli::validate {

namespace framework = morvath::agent::cli::framework;

void runCmd(morvath::dependencies::util::Util& util) {
  morvath::agent::task::InitializeFileLogger(util);
  const std::string name(morvath::common::config::AgentConfigFileName);
  auto loaded = morvath::agent::task::Initialize(util);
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
