// ZIP archives made by hand, so that tests control every field a crafted
// archive could lie in (sizes, checksums, flags, names).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace morvath::testing {

struct ZipEntry {
  std::string name{};
  std::string content{};
  bool deflate = true;
  uint16_t flags = 0;
  std::optional<uint32_t> crc{};           // default: the content's
  std::optional<uint32_t> declaredSize{};  // default: the content's
};

// Local headers, data and a central directory, no archive comment.
std::string BuildZip(const std::vector<ZipEntry>& entries);

}  // namespace morvath::testing
