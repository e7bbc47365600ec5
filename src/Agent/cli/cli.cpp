#include "Agent/cli/cli.h"

#include <iostream>

#include "Agent/cli/internal/cmdtree/cmdtree.h"
#include "Agent/cli/version/version.h"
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

Status ExecuteRootCmd(const std::vector<std::string>& args) {
  // Deliberately never destroyed: commands may end the process at any point,
  // and facilities such as the PowerShell session must stay valid until then.
  static dependencies::Util* util = dependencies::InitializeUtil().release();
  return ExecuteRootCmd(args, *util, std::cout, std::cerr);
}

int Main(const std::vector<std::string>& args) {
  version::SetVersion(version::kBuildVersion);
  Status s = ExecuteRootCmd(args);
  if (!s) {
    std::cout << s.error().Message() << "\n" << std::flush;
    return 1;
  }
  return 0;
}

}  // namespace morvath::cli
