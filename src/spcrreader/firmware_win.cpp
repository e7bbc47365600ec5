// The firmware-table call and the system's message texts of the running
// Windows.
#include <windows.h>

#include "Common/syserror/syserror_win.h"
#include "spcrreader/spcr.h"

namespace morvath::spcrreader {

namespace {

class SystemFirmwareTables final : public Firmware {
 public:
  FirmwareCall GetSystemFirmwareTable(uint32_t provider, uint32_t tableId, std::span<uint8_t> buffer) override {
    FirmwareCall call;
    call.Size = ::GetSystemFirmwareTable(provider, tableId, buffer.data(), static_cast<DWORD>(buffer.size()));
    call.LastError = ::GetLastError();
    return call;
  }

  std::string SystemMessage(uint32_t code) override { return morvath::common::syserror::SystemMessage(code); }
};

}  // namespace

Firmware& SystemFirmware() {
  static SystemFirmwareTables firmware;
  return firmware;
}

}  // namespace morvath::spcrreader
