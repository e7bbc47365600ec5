/*
 * Converts GUIDs between the 36-character text form, the Guid record and a 16-byte little-endian
 * memory form, and makes random version-4 GUIDs. Text gives each number most significant digit
 * first, while memory stores it least significant byte first. GenerateGuid sets its version and
 * variant bits in memory order, then reads the record through GuidFromBytes.
 */
#include "Common/binary/guid.h"

#include "Common/runner/random.h"
#include "Types/format.h"

namespace morvath::common::binary {

std::string Guid::ToString() const { return GUIDToString(*this); }

Result<Guid> GUIDFromString(std::string_view text) {
  // Checking the length first keeps every text[i + 1] below in range. The last hex pair starts at
  // 34, and the 16 pairs fill the bytes exactly.
  if (text.size() != 36) return Fail(Errorf("invalid GUID length: %d", text.size()));
  // Hex digits only, with dashes at 8, 13, 18 and 23.
  std::array<uint8_t, 16> bytes{};
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return Fail(Errorf("invalid GUID format: %q", text));
      ++i;
      continue;
    }
    const int hi = HexDigitValue(text[i]);
    const int lo = HexDigitValue(text[i + 1]);
    // HexDigitValue returns a negative value for a character that is not a hex digit.
    if (hi < 0 || lo < 0) return Fail(Errorf("invalid GUID format: %q", text));
    bytes[n++] = static_cast<uint8_t>(hi << 4 | lo);
    i += 2;
  }
  // The text reads the three numbers most significant digit first.
  Guid g;
  // For 'e3c9e316-0b5c-...', Data1 becomes 0xe3c9e316 and Data2 becomes 0x0b5c.
  g.Data1 = static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
            static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
  g.Data2 = static_cast<uint16_t>(bytes[4] << 8 | bytes[5]);
  g.Data3 = static_cast<uint16_t>(bytes[6] << 8 | bytes[7]);
  for (std::size_t i = 0; i < 8; ++i) g.Data4[i] = bytes[8 + i];
  return g;
}

std::string GUIDToString(const Guid& g) {
  return Sprintf("%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", g.Data1, g.Data2, g.Data3, g.Data4[0],
                 g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
}

Result<Guid> GenerateGuid() {
  std::array<uint8_t, 16> u{};
  if (auto st = morvath::common::runner::FillRandom(std::span(reinterpret_cast<char*>(u.data()), u.size())); !st) {
    return Fail(st.error());
  }
  // GuidFromBytes reads byte 6 as the low byte of Data3, so this version nibble ends up in Data3
  // bits 4 to 7.
  u[6] = static_cast<uint8_t>((u[6] & 0x0F) | 0x40);  // version 4
  u[8] = static_cast<uint8_t>((u[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return GuidFromBytes(u.data());
}

std::array<uint8_t, 16> GuidBytes(const Guid& g) {
  std::array<uint8_t, 16> b{};
  // This is the inverse of GuidFromBytes: Data1 0xe3c9e316 gives the bytes 16 e3 c9 e3.
  for (std::size_t i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(g.Data1 >> (8 * i));
  for (std::size_t i = 0; i < 2; ++i) b[4 + i] = static_cast<uint8_t>(g.Data2 >> (8 * i));
  for (std::size_t i = 0; i < 2; ++i) b[6 + i] = static_cast<uint8_t>(g.Data3 >> (8 * i));
  for (std::size_t i = 0; i < 8; ++i) b[8 + i] = g.Data4[i];
  return b;
}

Guid GuidFromBytes(const uint8_t* b) {
  Guid g;
  g.Data1 = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
            static_cast<uint32_t>(b[3]) << 24;
  g.Data2 = static_cast<uint16_t>(b[4] | b[5] << 8);
  g.Data3 = static_cast<uint16_t>(b[6] | b[7] << 8);
  for (std::size_t i = 0; i < 8; ++i) g.Data4[i] = b[8 + i];
  return g;
}

}  // namespace morvath::common::binary
