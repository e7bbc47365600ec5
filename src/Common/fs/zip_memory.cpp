/*
 * Gives minizip read callbacks over a MemorySource so that an archive held in memory opens like a
 * file. OpenMemoryArchive stores the source as the opaque pointer, and OpenCb returns it as the
 * stream, so every other callback casts it back and reads or moves its pos. WriteCb stores nothing
 * and reports zero bytes.
 */
#include "Common/fs/zip_memory.h"

#include <algorithm>

namespace morvath::common::fs::zip {
namespace {

voidpf ZCALLBACK OpenCb(voidpf opaque, const void*, int) { return opaque; }
uLong ZCALLBACK ReadCb(voidpf, voidpf stream, void* buf, uLong size) {
  auto* s = static_cast<MemorySource*>(stream);
  if (s->pos >= s->data.size()) return 0;
  // Capped at the bytes left: with 100 bytes, pos 90 and a request of 64, ten bytes are copied.
  const size_t n = std::min<uint64_t>(size, s->data.size() - s->pos);
  std::copy_n(s->data.data() + s->pos, n, static_cast<char*>(buf));
  s->pos += n;
  return static_cast<uLong>(n);
}
uLong ZCALLBACK WriteCb(voidpf, voidpf, const void*, uLong) { return 0; }
ZPOS64_T ZCALLBACK TellCb(voidpf, voidpf stream) { return static_cast<MemorySource*>(stream)->pos; }
// With 100 bytes and pos 90, SEEK_CUR by 10 reaches the end and passes, while SEEK_CUR by 11
// returns -1 and leaves pos unchanged.
long ZCALLBACK SeekCb(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  auto* s = static_cast<MemorySource*>(stream);
  uint64_t base;
  switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET: base = 0; break;
    case ZLIB_FILEFUNC_SEEK_CUR: base = s->pos; break;
    case ZLIB_FILEFUNC_SEEK_END: base = s->data.size(); break;
    default: return -1;
  }
  // Compared without adding, so a huge offset cannot wrap around.
  if (offset > s->data.size() - std::min<uint64_t>(base, s->data.size())) return -1;
  s->pos = base + offset;
  return 0;
}
int ZCALLBACK CloseCb(voidpf, voidpf) { return 0; }
int ZCALLBACK ErrorCb(voidpf, voidpf) { return 0; }

}  // namespace

UniqueUnzFile OpenMemoryArchive(MemorySource& source) {
  zlib_filefunc64_def io{};
  io.zopen64_file = OpenCb;
  io.zread_file = ReadCb;
  io.zwrite_file = WriteCb;
  io.ztell64_file = TellCb;
  io.zseek64_file = SeekCb;
  io.zclose_file = CloseCb;
  io.zerror_file = ErrorCb;
  io.opaque = &source;
  // The name only has to be non-null; the callbacks ignore it.
  return UniqueUnzFile(unzOpen2_64("memory", &io));
}

}  // namespace morvath::common::fs::zip
