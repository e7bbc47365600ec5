// Off Windows there are no COM ports: the facility builds, and opening fails.

#include "Sys/serialport/serialport.h"
#include "Types/format.h"

namespace morvath::sys::serialport {

Result<std::shared_ptr<Stream>> Management::Open(const Options& options) {
  return Fail(Error(Sprintf("open %s: serial ports are not supported on this platform", DevicePath(options.PortName))));
}

}  // namespace morvath::sys::serialport
