// The production entry: InitializeUtil builds the Win32 facilities.
#include <iostream>

#include "Agent/cli/cli.h"

namespace morvath::agent::cli {

// Deliberately never destroyed: commands may end the process at any point,
// and facilities such as the PowerShell session must stay valid until then.
morvath::dependencies::util::Util*& CommandLineUtilSlot() {
  static morvath::dependencies::util::Util* util = nullptr;
  return util;
}

Status ExecuteRootCmd(const std::vector<std::string>& args) {
  auto& util = CommandLineUtilSlot();
  if (util == nullptr) util = morvath::dependencies::util::InitializeUtil().release();
  return ExecuteRootCmd(args, *util, std::cout, std::cerr);
}

int Main(const std::vector<std::string>& args, std::unique_ptr<morvath::dependencies::util::Util> util) {
  // Released, never destroyed, as the record InitializeUtil builds.
  const ScopedCommandLineUtil record(util.release());
  return Main(args);
}

int Main(const std::vector<std::string>& args) {
  Status s = ExecuteRootCmd(args);
  if (!s) {
    std::cout << s.error().Message() << "\n" << std::flush;
    return s.error().ExitCode().value_or(1);
  }
  return 0;
}

}  // namespace morvath::agent::cli
