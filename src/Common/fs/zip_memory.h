// Reading a ZIP archive held in memory through minizip. Only the two archive
// readers include this (it pulls in minizip's header).
#pragma once

#include <unzip.h>

#include <cstdint>
#include <memory>
#include <string_view>
#include <type_traits>

namespace morvath::common::fs::zip {

struct MemorySource {
  std::string_view data;
  uint64_t pos = 0;
};

struct UnzCloser {
  void operator()(unzFile f) const { unzClose(f); }
};
using UniqueUnzFile = std::unique_ptr<std::remove_pointer_t<unzFile>, UnzCloser>;

// Opens the archive in `source`, which must outlive the returned handle; a
// null handle when minizip finds no archive there.
UniqueUnzFile OpenMemoryArchive(MemorySource& source);

}  // namespace morvath::common::fs::zip
