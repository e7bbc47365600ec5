#include "spcrreader/spcr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace morvath::spcrreader {
namespace {

// A firmware that holds one table and answers as GetSystemFirmwareTable does:
// the table's size, copying it only when the offered buffer is large enough.
class TableFirmware : public Firmware {
 public:
  std::vector<uint8_t> table;
  bool present = true;
  uint32_t lastError = 0;
  std::string message;
  std::vector<size_t> offered;

  FirmwareCall GetSystemFirmwareTable(uint32_t provider, uint32_t tableId, std::span<uint8_t> buffer) override {
    EXPECT_EQ(provider, 0x41435049u);
    EXPECT_EQ(tableId, 0x52435053u);
    offered.push_back(buffer.size());
    if (!present) return {0, lastError};
    if (table.size() <= buffer.size()) std::copy(table.begin(), table.end(), buffer.begin());
    return {static_cast<uint32_t>(table.size()), 0};
  }
  std::string SystemMessage(uint32_t code) override {
    EXPECT_EQ(code, lastError);
    return message;
  }
};

struct Pci {
  uint16_t vendor, device;
  uint8_t segment, bus, dev, function;
};

// An SPCR table of `size` bytes (80 is the usual one), built byte by byte.
std::vector<uint8_t> SpcrTable(Pci pci, size_t size = 80, const char* signature = "SPCR") {
  std::vector<uint8_t> t(size, 0);
  auto put = [&](size_t at, uint8_t v) {
    if (at < t.size()) t[at] = v;
  };
  for (size_t i = 0; i < 4; ++i) put(i, static_cast<uint8_t>(signature[i]));
  put(4, static_cast<uint8_t>(size & 0xFF));  // the table's own length
  put(5, static_cast<uint8_t>(size >> 8));
  put(8, 2);                                   // revision
  for (size_t i = 0; i < 6; ++i) put(10 + i, static_cast<uint8_t>("OEMID "[i]));
  put(36, 0);                                  // interface type: 16550
  put(40, 1);                                  // base address: system I/O
  put(44, 0xF8);
  put(45, 0x03);
  put(58, 7);                                  // baud rate 115200
  put(62, 3);                                  // terminal type ANSI
  put(64, static_cast<uint8_t>(pci.device & 0xFF));
  put(65, static_cast<uint8_t>(pci.device >> 8));
  put(66, static_cast<uint8_t>(pci.vendor & 0xFF));
  put(67, static_cast<uint8_t>(pci.vendor >> 8));
  put(68, pci.bus);
  put(69, pci.dev);
  put(70, pci.function);
  put(71, 0xFF);                               // PCI flags, unused
  put(75, pci.segment);
  return t;
}

struct Outcome {
  int code;
  std::string out;
};

Outcome RunOn(TableFirmware& fw) {
  std::string out;
  int code = Run(fw, [&](std::string_view text) { out += text; });
  return {code, out};
}

TEST(SpcrReader, PrintsTheTablesPciFieldsInLowerCaseHex) {
  struct Case {
    const char* name;
    Pci pci;
    std::string fields;
  };
  const Case cases[] = {
      {"pci uart", {0x1b36, 0x0002, 0, 0, 3, 0},
       "\tVendorID: 1b36\n\tDeviceID: 2\n\tSegment: 0\n\tBus: 0\n\tDevice: 3\n\tFunction: 0\n"},
      // 8-bit fields whose values are printable characters still print as numbers.
      {"letters as numbers", {0x00ab, 0x1000, 0x41, 0x61, 0x1f, 7},
       "\tVendorID: ab\n\tDeviceID: 1000\n\tSegment: 41\n\tBus: 61\n\tDevice: 1f\n\tFunction: 7\n"},
      // A UART that is not on PCI: the table marks it by 0xFFFF identifiers or zeros.
      {"non-pci, ffff", {0xFFFF, 0xFFFF, 0, 0, 0, 0},
       "\tVendorID: ffff\n\tDeviceID: ffff\n\tSegment: 0\n\tBus: 0\n\tDevice: 0\n\tFunction: 0\n"},
      {"non-pci, zeros", {0, 0, 0, 0, 0, 0},
       "\tVendorID: 0\n\tDeviceID: 0\n\tSegment: 0\n\tBus: 0\n\tDevice: 0\n\tFunction: 0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TableFirmware fw;
    fw.table = SpcrTable(c.pci);
    Outcome o = RunOn(fw);
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.out, "Result buffer size: 80\nSize of SPCR: 80\nSPCR table signature: SPCR\n" + c.fields);
    EXPECT_EQ(fw.offered, std::vector<size_t>{4096});
  }
}

// A table shorter than the record would have its fields read from the
// buffer's zero padding and printed as the firmware's: each is refused, by
// its own length field and by the size the system returned.
TEST(SpcrReader, TableShorterThanTheRecordFails) {
  struct Case {
    const char* name;
    std::vector<uint8_t> table;
    std::string failure;
  };
  std::vector<uint8_t> lengthTooSmall = SpcrTable({0x1b36, 2, 0, 0, 3, 0});
  lengthTooSmall[4] = 66;
  std::vector<uint8_t> lengthPastTheEnd = SpcrTable({0x1b36, 2, 0, 0, 3, 0});
  lengthPastTheEnd[4] = 200;
  const Case cases[] = {
      {"signature only", {'S', 'P', 'C', 'R'}, "length field 0, 4 bytes returned, 80 needed."},
      {"66 bytes", SpcrTable({0x1b36, 0x0002, 1, 2, 3, 4}, 66), "length field 66, 66 bytes returned, 80 needed."},
      {"length field too small", lengthTooSmall, "length field 66, 80 bytes returned, 80 needed."},
      {"length field past the end", lengthPastTheEnd, "length field 200, 80 bytes returned, 80 needed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TableFirmware fw;
    fw.table = c.table;
    Outcome o = RunOn(fw);
    EXPECT_EQ(o.code, -1);
    EXPECT_EQ(o.out, "Result buffer size: " + std::to_string(c.table.size()) +
                         "\nSize of SPCR: 80\nException caught: SPCR table too short: " + c.failure + "\n");
  }
  const uint8_t four[] = {'S', 'P', 'C', 'R'};
  EXPECT_FALSE(ReadSpcrFields(four));
}

TEST(SpcrReader, TableLargerThanTheFirstBufferIsReadAgainAtItsSize) {
  TableFirmware fw;
  fw.table = SpcrTable({0x8086, 0x7113, 0, 0, 0x1f, 3}, 5000);
  Outcome o = RunOn(fw);
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out,
            "Result buffer size: 5000\nSize of SPCR: 80\nResult buffer size: 5000\nSize of SPCR: 80\n"
            "SPCR table signature: SPCR\n"
            "\tVendorID: 8086\n\tDeviceID: 7113\n\tSegment: 0\n\tBus: 0\n\tDevice: 1f\n\tFunction: 3\n");
  EXPECT_EQ(fw.offered, (std::vector<size_t>{4096, 5000}));
}

TEST(SpcrReader, WrongSignatureFails) {
  TableFirmware fw;
  fw.table = SpcrTable({0x1b36, 2, 0, 0, 3, 0}, 80, "SPCX");
  Outcome o = RunOn(fw);
  EXPECT_EQ(o.code, -1);
  EXPECT_EQ(o.out, "Result buffer size: 80\nSize of SPCR: 80\nException caught: Bad SPCR signature.\n");
}

TEST(SpcrReader, MissingTableReportsTheSystemsErrorText) {
  struct Case {
    uint32_t lastError;
    std::string message;
    std::string shown;
  };
  const Case cases[] = {
      {120, "This function is not supported on this system.\r\n", "This function is not supported on this system."},
      {1, "Incorrect function.\r\n\r\n", "Incorrect function."},
      {2, "", ""},
      {0, "", ""},  // no last error: no text
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lastError);
    TableFirmware fw;
    fw.present = false;
    fw.lastError = c.lastError;
    fw.message = c.message;
    Outcome o = RunOn(fw);
    EXPECT_EQ(o.code, -1);
    EXPECT_EQ(o.out, "Result buffer size: 0\nSize of SPCR: 80\nException caught: GetSystemFirmwareTable() failed.  "
                     "LastError: " + c.shown + "\n");
  }
}

TEST(SpcrReader, TrimTrailingLineEndsKeepsInnerOnes) {
  EXPECT_EQ(TrimTrailingLineEnds("abc\r\n\n\r"), "abc");
  EXPECT_EQ(TrimTrailingLineEnds("a\r\nb \r\n"), "a\r\nb ");
  EXPECT_EQ(TrimTrailingLineEnds("\r\n"), "");
}

}  // namespace
}  // namespace morvath::spcrreader
