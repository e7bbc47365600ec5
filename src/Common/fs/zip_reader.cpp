#include "Common/fs/zip_reader.h"

#include <algorithm>
#include <cstring>

#include "Common/fs/zip_memory.h"
#include "Types/format.h"

namespace morvath::common::fs::zip {

namespace {

Error Corrupt(std::string_view what, int code) {
  return Error(Sprintf("zip: not a valid ZIP archive: %s (error %d)", std::string(what), code));
}

}  // namespace

bool IsSafeEntryName(std::string_view name) {
  if (name.empty() || name[0] == '/' || name[0] == '\\') return false;
  if (name.size() >= 2 && name[1] == ':') return false;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(start, end - start);
    if (part == "..") return false;
    // Windows ignores trailing dots and blanks: "..." and ".. " mean "..".
    if (!part.empty() && part.find_first_not_of(". ") == std::string_view::npos && part.find("..") != std::string_view::npos) {
      return false;
    }
    if (part.find(':') != std::string_view::npos) return false;  // alternate data streams
    start = end + 1;
  }
  return true;
}

Result<std::vector<Entry>> ReadArchive(std::string_view bytes, size_t maxExpanded) {
  MemorySource source{bytes};
  UniqueUnzFile archive = OpenMemoryArchive(source);
  if (!archive) return Fail(Error("zip: not a valid ZIP archive"));
  std::vector<Entry> entries;
  size_t total = 0;
  int rc = unzGoToFirstFile(archive.get());
  while (rc == UNZ_OK) {
    unz_file_info64 info;
    char name[1024];
    rc = unzGetCurrentFileInfo64(archive.get(), &info, name, sizeof name, nullptr, 0, nullptr, 0);
    if (rc != UNZ_OK) return Fail(Corrupt("entry header", rc));
    // A longer name would be cut, and one holding a NUL byte would name
    // another file than the archive says ("..\0/x" passes the check below
    // and then reads as ".." to the file system).
    if (info.size_filename >= sizeof name) {
      return Fail(Error(Sprintf("zip: an entry name is longer than %d bytes", static_cast<int>(sizeof name - 1))));
    }
    Entry e;
    e.Name.assign(name, info.size_filename);
    if (e.Name.find('\0') != std::string::npos) {
      return Fail(Error(Sprintf("zip: entry name %q holds a NUL byte", e.Name)));
    }
    if (!IsSafeEntryName(e.Name)) {
      return Fail(Error(Sprintf("zip: entry %q would land outside the target folder", e.Name)));
    }
    e.IsDir = e.Name.back() == '/';
    if (info.uncompressed_size > maxExpanded - total) {
      return Fail(Error(Sprintf("zip: content is larger than %d bytes", static_cast<uint64_t>(maxExpanded))));
    }
    rc = unzOpenCurrentFile(archive.get());
    if (rc != UNZ_OK) return Fail(Corrupt("entry " + e.Name, rc));
    char buf[65536];
    for (;;) {
      int n = unzReadCurrentFile(archive.get(), buf, sizeof buf);
      if (n < 0) {
        unzCloseCurrentFile(archive.get());
        return Fail(Corrupt("entry " + e.Name, n));
      }
      if (n == 0) break;
      total += static_cast<size_t>(n);
      if (total > maxExpanded) {
        unzCloseCurrentFile(archive.get());
        return Fail(Error(Sprintf("zip: content is larger than %d bytes", static_cast<uint64_t>(maxExpanded))));
      }
      e.Content.append(buf, static_cast<size_t>(n));
    }
    // minizip reports data that ends before the declared size as a plain
    // end, and then skips the checksum: a cut-short entry would pass for the
    // whole one.
    if (e.Content.size() != info.uncompressed_size) {
      unzCloseCurrentFile(archive.get());
      return Fail(Error(Sprintf("zip: entry %q ends after %d of its %d bytes", e.Name,
                                static_cast<uint64_t>(e.Content.size()), static_cast<uint64_t>(info.uncompressed_size))));
    }
    rc = unzCloseCurrentFile(archive.get());
    if (rc == UNZ_CRCERROR) return Fail(Error(Sprintf("zip: checksum error in entry %q", e.Name)));
    if (rc != UNZ_OK) return Fail(Corrupt("entry " + e.Name, rc));
    entries.push_back(std::move(e));
    rc = unzGoToNextFile(archive.get());
  }
  if (rc != UNZ_END_OF_LIST_OF_FILE) return Fail(Corrupt("central directory", rc));
  return entries;
}

}  // namespace morvath::common::fs::zip
