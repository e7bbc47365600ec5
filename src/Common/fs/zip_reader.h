// Reading a ZIP archive held in memory.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "Types/error.h"

namespace morvath::common::fs::zip {

struct Entry {
  std::string Name;  // as stored, forward slashes
  bool IsDir = false;
  std::string Content;
};

// Refuses archives whose expanded content would pass this.
inline constexpr size_t kMaxExpandedBytes = 256 * 1024 * 1024;

// True for a relative entry name that stays inside the folder it is expanded
// into: no leading slash or backslash, no drive, no ".." element.
bool IsSafeEntryName(std::string_view name);

// Every entry with its content, in archive order. A corrupt archive, a bad
// checksum, an entry name that would land outside the target folder or more
// than maxExpanded bytes of content give an error.
Result<std::vector<Entry>> ReadArchive(std::string_view bytes, size_t maxExpanded = kMaxExpandedBytes);

}  // namespace morvath::common::fs::zip
