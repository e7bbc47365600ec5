// Tessmar's work, apart from the one firmware call: read the SPCR table into a
// growing buffer, pick the console UART's PCI identity and location out of it
// and print them. The agent parses this output (serialport), so its lines are
// a contract between the two programs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace morvath::spcrreader {

// GetSystemFirmwareTable's provider signature 'ACPI' and the table id 'SPCR'
// (the signature's bytes read as a little-endian number).
inline constexpr uint32_t kAcpiProvider = 0x41435049;
inline constexpr uint32_t kSpcrTableId = 0x52435053;
inline constexpr size_t kInitialBufferSize = 4096;
// The revision-2 table record that the fields are read from.
inline constexpr size_t kSpcrRecordSize = 80;

// Byte offsets in the table.
inline constexpr size_t kOffsetLength = 4;  // the table's own length, 32 bits
inline constexpr size_t kOffsetPciDeviceId = 64;
inline constexpr size_t kOffsetPciVendorId = 66;
inline constexpr size_t kOffsetPciBus = 68;
inline constexpr size_t kOffsetPciDevice = 69;
inline constexpr size_t kOffsetPciFunction = 70;
inline constexpr size_t kOffsetPciSegment = 75;

struct SpcrFields {
  uint32_t Signature = 0;  // the first four bytes, little-endian
  uint16_t PciDeviceId = 0;
  uint16_t PciVendorId = 0;
  uint8_t PciBus = 0;
  uint8_t PciDevice = 0;
  uint8_t PciFunction = 0;
  uint8_t PciSegment = 0;
};

// The fields at their offsets; nullopt when `table` is shorter than the record.
std::optional<SpcrFields> ReadSpcrFields(std::span<const uint8_t> table);

// What one firmware-table call gave: the table's size (0 on failure) and the
// thread's last error right after the call.
struct FirmwareCall {
  uint32_t Size = 0;
  uint32_t LastError = 0;
};

// The system's firmware-table interface.
class Firmware {
 public:
  virtual ~Firmware() = default;
  virtual FirmwareCall GetSystemFirmwareTable(uint32_t provider, uint32_t tableId, std::span<uint8_t> buffer) = 0;
  // The system's message for a non-zero error code, as the system gives it
  // (empty when it has none).
  virtual std::string SystemMessage(uint32_t code) = 0;
};

// The firmware of the running system (Windows only).
Firmware& SystemFirmware();

// The message text without the carriage returns and line feeds at its end.
std::string TrimTrailingLineEnds(std::string text);

// Where the report goes: each piece of text as it is printed ("\n" ends a
// line; the program writes to standard output in text mode).
using Print = std::function<void(std::string_view)>;

// Reads the table and prints the report; gives the exit code (0, or -1 on
// any failure, after an "Exception caught: " line).
int Run(Firmware& firmware, const Print& print);

}  // namespace morvath::spcrreader
