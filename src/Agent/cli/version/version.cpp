#include "Agent/cli/version/version.h"

#include <iostream>

namespace morvath::version {
namespace {
std::string& Slot() {
  static std::string v;
  return v;
}
}  // namespace

void SetVersion(std::string v) { Slot() = std::move(v); }
const std::string& GetVersion() { return Slot(); }

std::unique_ptr<cli::framework::Command> ConstructCommand(dependencies::Util&) {
  auto cmd = std::make_unique<cli::framework::Command>("version");
  cmd->Short = "Get executable version";
  cmd->RunE = [](cli::framework::Command&, const cli::framework::ArgList&) -> Status {
    std::cout << GetVersion() << std::flush;
    return Ok();
  };
  return cmd;
}

}  // namespace morvath::version
