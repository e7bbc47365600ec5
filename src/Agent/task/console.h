// The console line that the boot run and the tasks write alike.
#pragma once

#include <string>

#include "Dependencies/util/util.h"

namespace morvath::agent::task {

// One line on the console port; while no port was ever found (the port wait
// gave up), only its copy in the console log.
void WriteConsole(morvath::dependencies::util::Util& util, const std::string& text);

}  // namespace morvath::agent::task
