#include "Common/fs/zip_reader.h"

#include <unzip.h>

#include <algorithm>
#include <cstring>

#include "Common/fmt/format.h"

namespace morvath::fs::zip {

namespace {

struct Mem {
  std::string_view bytes;
  uint64_t pos = 0;
};

voidpf ZCALLBACK OpenCb(voidpf opaque, const void*, int) { return opaque; }
uLong ZCALLBACK ReadCb(voidpf, voidpf stream, void* buf, uLong size) {
  auto* m = static_cast<Mem*>(stream);
  if (m->pos >= m->bytes.size()) return 0;
  uLong n = static_cast<uLong>(std::min<uint64_t>(size, m->bytes.size() - m->pos));
  std::memcpy(buf, m->bytes.data() + m->pos, n);
  m->pos += n;
  return n;
}
uLong ZCALLBACK WriteCb(voidpf, voidpf, const void*, uLong) { return 0; }
ZPOS64_T ZCALLBACK TellCb(voidpf, voidpf stream) { return static_cast<Mem*>(stream)->pos; }
long ZCALLBACK SeekCb(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  auto* m = static_cast<Mem*>(stream);
  uint64_t base = origin == ZLIB_FILEFUNC_SEEK_SET ? 0 : origin == ZLIB_FILEFUNC_SEEK_CUR ? m->pos : m->bytes.size();
  uint64_t to = base + offset;
  if (to > m->bytes.size()) return -1;
  m->pos = to;
  return 0;
}
int ZCALLBACK CloseCb(voidpf, voidpf) { return 0; }
int ZCALLBACK ErrorCb(voidpf, voidpf) { return 0; }

struct UnzCloser {
  unzFile f;
  ~UnzCloser() {
    if (f != nullptr) unzClose(f);
  }
};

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
  Mem mem{bytes};
  zlib_filefunc64_def funcs{OpenCb, ReadCb, WriteCb, TellCb, SeekCb, CloseCb, ErrorCb, &mem};
  UnzCloser zf{unzOpen2_64(&mem, &funcs)};
  if (zf.f == nullptr) return Fail(Error("zip: not a valid ZIP archive"));
  std::vector<Entry> entries;
  size_t total = 0;
  int rc = unzGoToFirstFile(zf.f);
  while (rc == UNZ_OK) {
    unz_file_info64 info;
    char name[1024];
    rc = unzGetCurrentFileInfo64(zf.f, &info, name, sizeof name, nullptr, 0, nullptr, 0);
    if (rc != UNZ_OK) return Fail(Corrupt("entry header", rc));
    Entry e;
    e.Name.assign(name, std::min<size_t>(info.size_filename, sizeof name - 1));
    if (!IsSafeEntryName(e.Name)) {
      return Fail(Error(Sprintf("zip: entry %q would land outside the target folder", e.Name)));
    }
    e.IsDir = e.Name.back() == '/';
    if (info.uncompressed_size > maxExpanded - total) {
      return Fail(Error(Sprintf("zip: content is larger than %d bytes", static_cast<uint64_t>(maxExpanded))));
    }
    rc = unzOpenCurrentFile(zf.f);
    if (rc != UNZ_OK) return Fail(Corrupt("entry " + e.Name, rc));
    char buf[65536];
    for (;;) {
      int n = unzReadCurrentFile(zf.f, buf, sizeof buf);
      if (n < 0) {
        unzCloseCurrentFile(zf.f);
        return Fail(Corrupt("entry " + e.Name, n));
      }
      if (n == 0) break;
      total += static_cast<size_t>(n);
      if (total > maxExpanded) {
        unzCloseCurrentFile(zf.f);
        return Fail(Error(Sprintf("zip: content is larger than %d bytes", static_cast<uint64_t>(maxExpanded))));
      }
      e.Content.append(buf, static_cast<size_t>(n));
    }
    rc = unzCloseCurrentFile(zf.f);
    if (rc == UNZ_CRCERROR) return Fail(Error(Sprintf("zip: checksum error in entry %q", e.Name)));
    if (rc != UNZ_OK) return Fail(Corrupt("entry " + e.Name, rc));
    entries.push_back(std::move(e));
    rc = unzGoToNextFile(zf.f);
  }
  if (rc != UNZ_END_OF_LIST_OF_FILE) return Fail(Corrupt("central directory", rc));
  return entries;
}

}  // namespace morvath::fs::zip
