#include "Agent/common/console.h"

#include "Sys/serialport/serialport.h"
#include "Types/logger.h"

namespace morvath::agent::common {

void WriteConsole(morvath::dependencies::util::Util& util, const std::string& text) {
  if (util.Sp) {
    util.Sp->WriteToPort(text);
  } else {
    util.Logger->Console(text);
  }
}

}  // namespace morvath::agent::common
