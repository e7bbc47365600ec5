// The firmware-table call and the system's message texts of the running
// Windows.
#include <windows.h>

#include "Common/win/unique_any_win.h"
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

  std::string SystemMessage(uint32_t code) override {
    morvath::common::win::UniqueLocal owned;
    char* text = nullptr;
    const DWORD length = ::FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
        0x400 /* the user's default language */, reinterpret_cast<char*>(&text), 0, nullptr);
    owned.reset(text);
    if (length == 0 || text == nullptr) return "";
    return std::string(text, length);
  }
};

}  // namespace

Firmware& SystemFirmware() {
  static SystemFirmwareTables firmware;
  return firmware;
}

}  // namespace morvath::spcrreader
