#pragma once

#include <memory>
#include <string>

#include "Agent/cli/framework/command.h"
#include "Dependencies/util/util.h"

namespace morvath::agent::cli::version {

// The version text of this build.
inline constexpr const char* kBuildVersion = "2.0.2046";

// The process-wide version text, stored once by the main routine.
void SetVersion(std::string v);
const std::string& GetVersion();

std::unique_ptr<morvath::agent::cli::framework::Command> ConstructCommand(morvath::dependencies::util::Util& util);

}  // namespace morvath::agent::cli::version
