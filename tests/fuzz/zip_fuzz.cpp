// ZIP reading: the archive reader and the user-data expansion.
#include "Common/fs/zip_memory.h"
#include "Common/fs/zip_reader.h"
#include "Sys/userdata/decompress.h"
#include "fuzz.h"

using namespace morvath;
namespace fs = morvath::common::fs;
namespace userdata = morvath::sys::userdata;

namespace {
// The expansion cap, 4 MiB, shared by the archive reader and the user-data expansion so that both
// checks below test the same bound.
constexpr size_t kLimit = 1 << 22;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes = fuzz::AsText(data, size);

  // The sum of all entries' sizes is checked against the cap, not just each entry on its own.
  if (auto entries = fs::zip::ReadArchive(bytes, kLimit)) {
    size_t total = 0;
    for (const auto& e : *entries) {
      fuzz::Check(fs::zip::IsSafeEntryName(e.Name), "entry names stay inside the target folder");
      fuzz::Check(e.Name.find('\0') == std::string::npos, "entry names hold no NUL byte");
      total += e.Content.size();
    }
    fuzz::Check(total <= kLimit, "the expansion limit holds");
    // Every entry comes whole: as many bytes as the archive declares for it.
    fs::zip::MemorySource source{bytes};
    // The same bytes are opened a second time through minizip. The i-th entry is paired with the
    // i-th file of the walk, so this relies on ReadArchive keeping the archive's order. The walk
    // stops at whichever list ends first.
    fs::zip::UniqueUnzFile archive = fs::zip::OpenMemoryArchive(source);
    fuzz::Check(archive != nullptr, "an archive that reads opens");
    size_t i = 0;
    for (int rc = archive ? unzGoToFirstFile(archive.get()) : UNZ_END_OF_LIST_OF_FILE; rc == UNZ_OK && i < entries->size();
         rc = unzGoToNextFile(archive.get()), ++i) {
      unz_file_info64 info{};
      // A file whose header cannot be read ends the comparison rather than failing it.
      if (unzGetCurrentFileInfo64(archive.get(), &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) break;
      fuzz::Check((*entries)[i].Content.size() == info.uncompressed_size, "entries come whole");
    }
  }

  // The expansion always returns a result, even on failure, so only its size is checked.
  auto expanded = userdata::DecompressUserData(bytes, kLimit);
  fuzz::Check(expanded.Content.size() <= kLimit, "the user-data expansion limit holds");
  return 0;
}
