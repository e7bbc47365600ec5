#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvath::common::conversions {

// An IP address in its 16-byte form; IPv4 addresses in IPv4-mapped IPv6 form
// (ten zero bytes, two 0xFF bytes, then the four address bytes).
struct IP {
  std::array<uint8_t, 16> bytes{};
  bool Is4() const;
  // The four IPv4 bytes, most significant first (only meaningful when Is4()).
  std::array<uint8_t, 4> V4() const;
  std::string ToString() const;
  bool operator==(const IP&) const = default;
};

std::optional<IP> ParseIP(std::string_view text);

// One entry per text, in order; texts that are no address give an empty entry.
std::vector<std::optional<IP>> ParseIPs(const std::vector<std::string>& texts);

}  // namespace morvath::common::conversions
