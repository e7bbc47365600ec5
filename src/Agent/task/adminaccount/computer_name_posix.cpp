// Off Windows the host name stands in for the computer name.
#ifndef _WIN32

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Agent/task/adminaccount/adminaccount.h"

namespace morvath::agent::task::adminaccount {

Result<std::string> LocalComputerName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0)
    return Fail(Error(std::string("gethostname: ") + std::strerror(errno)));
  return std::string(name);
}

}  // namespace morvath::agent::task::adminaccount

#endif
