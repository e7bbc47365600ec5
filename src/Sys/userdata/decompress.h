// User data may come as a ZIP archive holding the one user-data file.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "Types/error.h"

namespace morvath::sys::userdata {

// Archives that expand to more than this are refused: the metadata service
// caps user data far below it, so only a crafted archive gets there.
inline constexpr size_t kMaxExpandedSize = 64u << 20;

struct Decompressed {
  std::string Content{};
  // Any error means failure. Only a failure of the entry's final close
  // (such as a checksum mismatch) comes together with the content.
  MaybeError Err{};
};

// The content of the archive's single entry (a folder counts as an entry).
Decompressed DecompressUserData(std::string_view data, size_t maxExpanded = kMaxExpandedSize);

}  // namespace morvath::sys::userdata
