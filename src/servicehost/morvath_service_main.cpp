// MorvathService.exe: the service "Talvern Morvath", which starts the agent's
// boot run at every boot.
#include "servicehost/service_host.h"
#include "servicehost/service_platform_win.h"

int main() {
  // Never destroyed: the detached worker may still use it while the process
  // ends.
  static auto* platform = new morvath::servicehost::WindowsServicePlatform();
  morvath::servicehost::SetPlatform(platform);
  return morvath::servicehost::Main();
}
