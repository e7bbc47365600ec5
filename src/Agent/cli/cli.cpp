#include "Agent/cli/cli.h"

#include <iostream>

#include "Agent/cli/internal/cmdtree/cmdtree.h"
#include "Common/scope/scope_exit.h"
#include "Types/filesystem.h"
#include "Types/logger.h"

namespace morvath::agent::cli {

Status ExecuteRootCmd(const std::vector<std::string>& args, morvath::dependencies::util::Util& util, std::ostream& out,
                      std::ostream& err) {
  const morvath::common::scope::ScopeExit closeLogFiles([&util] {
    // On the way out there is nowhere left to report a close that fails.
    if (util.Logger && util.File) (void)util.Logger->CloseFiles(*util.File);
  });
  auto root = morvath::agent::cli::internal::cmdtree::GetCommand(util);
  return root->Execute(args, out, err);
}

}  // namespace morvath::agent::cli
