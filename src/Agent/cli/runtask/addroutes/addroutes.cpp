#include "Agent/cli/runtask/addroutes/addroutes.h"

#include "Agent/task/routes/routes.h"
#include "Types/format.h"
#include "Types/logger.h"
#include "Types/runner.h"

namespace morvath::agent::cli::runtask::addroutes {

namespace framework = morvath::agent::cli::framework;

void runCmd(morvath::dependencies::util::Util& util, bool persistent) {
  morvath::agent::task::routes::Routes task(persistent);
  // The command adds the routes as the network stage does.
  auto result = task.Execute(util, TaskStatus::Pending, Stage::Network);
  if (result) return;
  // The kind is filled in first; the outcome is the format of the line.
  const std::string format =
      Sprintf("Failed to add '%s' routes: %s", persistent ? "persistent" : "non-persistent", "%v");
  util.Logger->Errorf(format, result.error());
  util.Runner->Exit(1);
}

std::unique_ptr<framework::Command> ConstructCommand(morvath::dependencies::util::Util& util) {
  auto cmd = std::make_unique<framework::Command>("add-routes");
  cmd->Short = "Add network routes";
  cmd->Long = "Add network routes.";
  auto persistent = cmd->BoolP("persistent", "p", false, "Add network routes as persistent routes");
  cmd->RunE = [&util, persistent](framework::Command&, const framework::ArgList&) -> Status {
    runCmd(util, *persistent);
    return Ok();
  };
  return cmd;
}

}  // namespace morvath::agent::cli::runtask::addroutes
