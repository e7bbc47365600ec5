// The production entry: InitializeUtil builds the Win32 facilities.
#include <iostream>

#include "Agent/cli/cli.h"
#include "Agent/cli/version/version.h"

namespace morvath::agent::cli {

Status ExecuteRootCmd(const std::vector<std::string>& args) {
  // Deliberately never destroyed: commands may end the process at any point,
  // and facilities such as the PowerShell session must stay valid until then.
  static morvath::dependencies::util::Util* util = morvath::dependencies::util::InitializeUtil().release();
  return ExecuteRootCmd(args, *util, std::cout, std::cerr);
}

int Main(const std::vector<std::string>& args) {
  morvath::agent::cli::version::SetVersion(morvath::agent::cli::version::kBuildVersion);
  Status s = ExecuteRootCmd(args);
  if (!s) {
    std::cout << s.error().Message() << "\n" << std::flush;
    return s.error().ExitCode().value_or(1);
  }
  return 0;
}

}  // namespace morvath::agent::cli
