// Local accounts and the command runner exist only on Windows.
#include <cstdio>

#include "Agent/cli/internal/randomizepassword/randomizepassword.h"
#include "Common/process/stop.h"

namespace morvath::agent::cli::internal::randomizepassword {

void randomizePasswordCmdInvoke(const std::string&) {
  std::fputs("Error setting password: local accounts are only available on Windows", stderr);
  morvath::common::process::Exit(1);
}

}  // namespace morvath::agent::cli::internal::randomizepassword
