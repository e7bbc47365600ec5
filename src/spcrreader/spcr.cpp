#include "spcrreader/spcr.h"

#include <exception>
#include <optional>
#include <vector>

#include "Types/format.h"

namespace morvath::spcrreader {

namespace {

uint16_t Le16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}

uint32_t Le32(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint32_t>(b[at]) | (static_cast<uint32_t>(b[at + 1]) << 8) |
         (static_cast<uint32_t>(b[at + 2]) << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

std::string ErrorText(Firmware& firmware, uint32_t code) {
  if (code == 0) return "";
  return TrimTrailingLineEnds(firmware.SystemMessage(code));
}

// The report, or the failure's message.
std::optional<std::string> ReadAndPrint(Firmware& firmware, const Print& print) {
  std::vector<uint8_t> buffer(kInitialBufferSize, 0);
  uint32_t offered = static_cast<uint32_t>(buffer.size());
  uint32_t tableSize = 0;
  for (;;) {
    FirmwareCall call = firmware.GetSystemFirmwareTable(kAcpiProvider, kSpcrTableId, std::span(buffer.data(), offered));
    print("Result buffer size: " + std::to_string(call.Size) + "\n");
    print("Size of SPCR: " + std::to_string(kSpcrRecordSize) + "\n");
    if (call.Size == 0) {
      return "GetSystemFirmwareTable() failed.  LastError: " + ErrorText(firmware, call.LastError);
    }
    if (call.Size <= offered) {
      tableSize = call.Size;
      break;
    }
    // A larger table: offer exactly its size on the next call.
    buffer.resize(call.Size, 0);
    offered = call.Size;
  }

  if (Le32(buffer, 0) != kSpcrTableId) return "Bad SPCR signature.";
  // Fields past the table's end would be read from the zero padding and
  // printed as if the firmware had said so: the table must hold the whole
  // record, by its own length field and by the size the system returned.
  const uint32_t length = Le32(buffer, kOffsetLength);
  if (tableSize < kSpcrRecordSize || length < kSpcrRecordSize || length > tableSize) {
    return "SPCR table too short: length field " + std::to_string(length) + ", " + std::to_string(tableSize) +
           " bytes returned, " + std::to_string(kSpcrRecordSize) + " needed.";
  }
  const std::optional<SpcrFields> read = ReadSpcrFields(std::span(buffer.data(), length));
  if (!read) return "SPCR table too short.";
  const SpcrFields& f = *read;

  // Integers only: an 8-bit field must print as a number, not a character.
  auto hex = [](unsigned v) { return Sprintf("%x", v); };
  print("SPCR table signature: " + std::string(reinterpret_cast<const char*>(buffer.data()), 4) + "\n");
  print("\tVendorID: " + hex(f.PciVendorId) + "\n");
  print("\tDeviceID: " + hex(f.PciDeviceId) + "\n");
  print("\tSegment: " + hex(f.PciSegment) + "\n");
  print("\tBus: " + hex(f.PciBus) + "\n");
  print("\tDevice: " + hex(f.PciDevice) + "\n");
  print("\tFunction: " + hex(f.PciFunction) + "\n");
  return std::nullopt;
}

}  // namespace

std::optional<SpcrFields> ReadSpcrFields(std::span<const uint8_t> table) {
  if (table.size() < kSpcrRecordSize) return std::nullopt;
  SpcrFields f;
  f.Signature = Le32(table, 0);
  f.PciDeviceId = Le16(table, kOffsetPciDeviceId);
  f.PciVendorId = Le16(table, kOffsetPciVendorId);
  f.PciBus = table[kOffsetPciBus];
  f.PciDevice = table[kOffsetPciDevice];
  f.PciFunction = table[kOffsetPciFunction];
  f.PciSegment = table[kOffsetPciSegment];
  return f;
}

std::string TrimTrailingLineEnds(std::string text) {
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
  return text;
}

int Run(Firmware& firmware, const Print& print) {
  std::optional<std::string> failure;
  try {
    failure = ReadAndPrint(firmware, print);
  } catch (const std::exception& e) {  // the buffer's allocation
    failure = e.what();
  }
  if (!failure) return 0;
  print("Exception caught: " + *failure + "\n");
  return -1;
}

}  // namespace morvath::spcrreader
