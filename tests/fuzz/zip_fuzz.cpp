// ZIP reading: the archive reader and the user-data expansion.
#include "Common/fs/zip_reader.h"
#include "Sys/userdata/decompress.h"
#include "fuzz.h"

using namespace morvath;

namespace {
constexpr size_t kLimit = 1 << 22;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes = fuzz::AsText(data, size);

  if (auto entries = fs::zip::ReadArchive(bytes, kLimit)) {
    size_t total = 0;
    for (const auto& e : *entries) {
      fuzz::Check(fs::zip::IsSafeEntryName(e.Name), "entry names stay inside the target folder");
      fuzz::Check(e.Name.find('\0') == std::string::npos, "entry names hold no NUL byte");
      total += e.Content.size();
    }
    fuzz::Check(total <= kLimit, "the expansion limit holds");
  }

  auto expanded = userdata::DecompressUserData(bytes, kLimit);
  fuzz::Check(expanded.Content.size() <= kLimit, "the user-data expansion limit holds");
  return 0;
}
