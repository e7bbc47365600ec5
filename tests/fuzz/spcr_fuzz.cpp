// The SPCR table as the firmware gives it to Tessmar.
#include "spcrreader/spcr.h"
#include "fuzz.h"

#include <algorithm>

using namespace morvath;

namespace {

// A firmware double that answers the table request from the fuzz input. It ignores the table
// identifiers, and its message text is fixed whatever code is asked about.
class InputFirmware : public spcrreader::Firmware {
 public:
  explicit InputFirmware(std::string_view table) : table_(table) {}
  spcrreader::FirmwareCall GetSystemFirmwareTable(uint32_t, uint32_t, std::span<uint8_t> buffer) override {
    // An empty input answers with a zero size and a second member of 2 instead of 0.
    if (table_.empty()) return {0, 2};
    // The table is copied only when it fits. A smaller buffer gets no bytes, but the full size is
    // still returned: a 100-byte table against a 64-byte buffer returns 100.
    if (table_.size() <= buffer.size()) std::copy(table_.begin(), table_.end(), buffer.begin());
    return {static_cast<uint32_t>(table_.size()), 0};
  }
  std::string SystemMessage(uint32_t) override { return "The system cannot find the file specified.\r\n"; }

 private:
  std::string_view table_;
};

// Reads four bytes as a little-endian unsigned value.
uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  InputFirmware firmware(fuzz::AsText(data, size));
  std::string out;
  const int code = spcrreader::Run(firmware, [&](std::string_view text) { out += text; });
  if (code == 0) {
    fuzz::Check(size >= spcrreader::kSpcrRecordSize, "a report only from a whole table");
    // Bytes 4 to 7 hold the table's length. A success from a 60-byte input whose length field says
    // 200 breaks the check.
    if (size >= 8) {
      const uint32_t length = Le32(data + 4);
      fuzz::Check(length >= spcrreader::kSpcrRecordSize && length <= size, "a report only within the table's length");
    }
  }
  return 0;
}
