// The service host's Windows calls (ANSI forms of the service and event-log
// functions).
#pragma once

#include "servicehost/service_platform.h"

namespace morvath::servicehost {

class WindowsServicePlatform final : public ServicePlatform {
 public:
  types::OwnedHandle OpenEventSource(std::string_view sourceName) override;
  bool WriteEvent(EventSourceHandle source, uint16_t eventType, uint32_t eventId,
                   std::string_view insertion) override;
  StatusHandle RegisterControlHandler(std::string_view serviceName, void (*handler)(uint32_t)) override;
  bool SetStatus(StatusHandle handle, const ServiceStatus& status) override;
  uint32_t RunDispatcher(std::string_view serviceName, void (*serviceMain)()) override;
  int RunCommandInterpreter(std::string_view commandLine) override;
};

}  // namespace morvath::servicehost
