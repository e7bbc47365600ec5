// The serial console writer: the one place a line of the boot run reaches
// the console port, for the engine, the boot waits and the tasks alike. The
// port itself is Util's Sp (Sys/serialport); the console log is the logger's
// copy of every line written here.
#pragma once

#include <string>

#include "Dependencies/util/util.h"

namespace morvath::agent::common {

// One line on the console port; while no port was ever found (the port wait
// gave up), only its copy in the console log.
void WriteConsole(morvath::dependencies::util::Util& util, const std::string& text);

}  // namespace morvath::agent::common
