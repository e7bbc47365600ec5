// The Windows GUID record and its text form.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "Types/error.h"
#include "Types/record.h"

namespace morvath::common::binary {

// In memory 16 bytes, the three numbers little-endian.
struct Guid {
  uint32_t Data1 = 0;
  uint16_t Data2 = 0;
  uint16_t Data3 = 0;
  std::array<uint8_t, 8> Data4{};

  static constexpr auto Fields() {
    return std::tuple{Field{"Data1", "", &Guid::Data1}, Field{"Data2", "", &Guid::Data2},
                      Field{"Data3", "", &Guid::Data3}, Field{"Data4", "", &Guid::Data4}};
  }
  bool operator==(const Guid&) const = default;
  std::string ToString() const;
};

// Canonical text: 8-4-4-4-12 hex digits, either case, no braces.
Result<Guid> GUIDFromString(std::string_view text);
// Lower-case canonical text.
std::string GUIDToString(const Guid& g);
// A new random GUID from a version-4 UUID (bytes 0-3, 4-5 and 6-7 read
// little-endian into Data1..Data3, bytes 8-15 into Data4), drawn from the
// system's random source (Common/runner/random.h); fails only when it does.
Result<Guid> GenerateGuid();

// The 16-byte memory form and back.
std::array<uint8_t, 16> GuidBytes(const Guid& g);
Guid GuidFromBytes(const uint8_t* bytes16);

}  // namespace morvath::common::binary
