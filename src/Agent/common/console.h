// The serial console writer: the one place a line of the boot run reaches
// the console port, for the engine, the boot waits, the tasks and the
// closing telemetry step alike. The port itself is Util's Sp
// (Sys/serialport), or the one the closing step finds anew; the console log
// is the logger's copy of every line written here.
#pragma once

#include <string>

#include "Dependencies/util/util.h"

namespace morvath::sys::serialport {
class Port;
}
namespace morvath::types {
class Logger;
}

namespace morvath::agent::common {

// One line on the console port; while no port was ever found (the port wait
// gave up), only its copy in the console log.
void WriteConsole(morvath::dependencies::util::Util& util, const std::string& text);
// The same with another text for the console log, for a line whose port text
// must not reach a log (the administrator's encrypted password).
void WriteConsole(morvath::dependencies::util::Util& util, const std::string& portText, const std::string& logText);
// The same on a port other than Util's (none: the console log only).
void WriteConsole(morvath::sys::serialport::Port* port, morvath::types::Logger& logger, const std::string& portText,
                  const std::string& logText);

}  // namespace morvath::agent::common
