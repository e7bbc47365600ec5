#include "Agent/cli/cli.h"

#include <iostream>

#include "Agent/cli/internal/cmdtree/cmdtree.h"
#include "Types/filesystem.h"
#include "Types/logger.h"

namespace morvath::cli {

Status ExecuteRootCmd(const std::vector<std::string>& args, dependencies::Util& util, std::ostream& out,
                      std::ostream& err) {
  struct CloseLogFiles {
    dependencies::Util& util;
    ~CloseLogFiles() {
      if (util.Logger && util.File) (void)util.Logger->CloseFiles(*util.File);
    }
  } closer{util};
  auto root = cmdtree::GetCommand(util);
  return root->Execute(args, out, err);
}

}  // namespace morvath::cli
