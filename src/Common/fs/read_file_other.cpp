// The host build's reader (the Windows one lives in standard_file_win.cpp).

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sys/stat.h>

#include "Common/fs/path_error.h"
#include "Common/fs/read_file.h"
#include "Common/syserror/syserror.h"
#include "Types/format.h"

namespace morvath::common::fs {

Result<std::string> ReadWholeFile(const std::string& path, size_t maxBytes) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    int err = errno;
    namespace syserror = morvath::common::syserror;
    // ENOENT and EACCES become the Windows not-found and access-denied codes, so IsNotExistError
    // and HasCode checks work. Any other errno keeps its strerror text and carries no code.
    uint32_t code = err == ENOENT ? morvath::common::syserror::kErrorFileNotFound : err == EACCES ? morvath::common::syserror::kErrorAccessDenied : 0;
    Error cause = code != 0 ? morvath::common::syserror::StandardError(code) : Error(std::strerror(err));
    return Fail(PathError("open", path, cause));
  }
  // A folder is reported as access denied rather than read.
  if (S_ISDIR(st.st_mode))
    return Fail(PathError("read", path, morvath::common::syserror::StandardError(morvath::common::syserror::kErrorAccessDenied)));
  if (static_cast<uint64_t>(st.st_size) > maxBytes) {
    return Fail(PathError("read", path, Error(Sprintf("file is larger than %d bytes", static_cast<uint64_t>(maxBytes)))));
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(PathError("open", path, Error(std::strerror(errno))));
  std::string out;
  char buf[65536];
  // The size is checked again while reading, as the file may grow after stat. The loop also keeps
  // the last partial block, where read fails but gcount is still above zero.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    out.append(buf, static_cast<size_t>(in.gcount()));
    if (out.size() > maxBytes) {
      return Fail(PathError("read", path, Error(Sprintf("file is larger than %d bytes", static_cast<uint64_t>(maxBytes)))));
    }
  }
  return out;
}

}  // namespace morvath::common::fs
