/*
 * Sends one console line to the serial port, which also copies it into the console log, or, when
 * there is no port, writes it to the logger's console output only.
 */
#include "Agent/common/console.h"

#include "Sys/serialport/serialport.h"
#include "Types/logger.h"

namespace morvath::agent::common {

void WriteConsole(morvath::sys::serialport::Port* port, morvath::types::Logger& logger, const std::string& portText,
                  const std::string& logText) {
  if (port != nullptr) {
    port->WriteToPortAndConsoleLogFile(portText, logText);
  } else {
    logger.Console(logText);
  }
}

// Util's Sp may be null; the overload above handles that case.
void WriteConsole(morvath::dependencies::util::Util& util, const std::string& portText, const std::string& logText) {
  WriteConsole(util.Sp.get(), *util.Logger, portText, logText);
}

void WriteConsole(morvath::dependencies::util::Util& util, const std::string& text) { WriteConsole(util, text, text); }

}  // namespace morvath::agent::common
