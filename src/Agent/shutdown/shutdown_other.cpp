/*
 * Non-Windows process start that always fails, so restart and shutdown report an error.
 */
#include "Agent/shutdown/shutdown.h"

namespace morvath::agent::shutdown {

Status StartDetachedProcess(types::Command&) {
  return Fail(Error("restarting the machine needs Windows"));
}

}  // namespace morvath::agent::shutdown
