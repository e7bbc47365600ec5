/*
 * Writes a ZIP archive through minizip into a caller's Output, adding one deflated entry per input
 * path. WriteArchive builds a Stream over the Output and gives minizip its address as opaque, so
 * the callbacks write at pos and track the furthest byte in end. The first WriteAt failure is kept
 * in the Stream, and ZipError reports it in place of minizip's code. AddEntry sets each entry's
 * DOS time, Unix mode and extended timestamp, then copies the Input in 32 KiB chunks. The inputs
 * stay open until the last entry, then are closed, followed by the central directory, Flush and
 * Close.
 */
#include "Common/fs/zip_writer.h"

#include <zip.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>

#include "Common/errfmt/errfmt.h"
#include "Types/clock.h"
#include "Types/format.h"

namespace morvath::common::fs::zip {

namespace {

// minizip talks to the archive through these callbacks; the first failure of
// the Output is kept so that the caller sees it rather than a bare ZIP_ERRNO.
struct Stream {
  Output* out = nullptr;
  // Offset of the next write; seeks move it.
  uint64_t pos = 0;
  // Furthest offset written, so a seek back to patch an earlier header does not shrink it;
  // SEEK_END counts from here.
  uint64_t end = 0;
  // Once set, WriteCb writes nothing more and ErrorCb reports 1.
  MaybeError failure;
};

voidpf ZCALLBACK OpenCb(voidpf opaque, const void*, int) { return opaque; }
uLong ZCALLBACK ReadCb(voidpf, voidpf, void*, uLong) { return 0; }
uLong ZCALLBACK WriteCb(voidpf, voidpf stream, const void* buf, uLong size) {
  auto* s = static_cast<Stream*>(stream);
  // Later writes report zero bytes, so the first error stays the one the caller sees.
  if (s->failure) return 0;
  auto st = s->out->WriteAt(s->pos, std::string_view(static_cast<const char*>(buf), size));
  if (!st) {
    s->failure = st.error();
    return 0;
  }
  s->pos += size;
  s->end = std::max(s->end, s->pos);
  return size;
}
ZPOS64_T ZCALLBACK TellCb(voidpf, voidpf stream) { return static_cast<Stream*>(stream)->pos; }
long ZCALLBACK SeekCb(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  auto* s = static_cast<Stream*>(stream);
  switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET: s->pos = offset; break;
    case ZLIB_FILEFUNC_SEEK_CUR: s->pos += offset; break;
    case ZLIB_FILEFUNC_SEEK_END: s->pos = s->end + offset; break;
    default: return -1;
  }
  return 0;
}
int ZCALLBACK CloseCb(voidpf, voidpf) { return 0; }
int ZCALLBACK ErrorCb(voidpf, voidpf stream) { return static_cast<Stream*>(stream)->failure ? 1 : 0; }

Error ZipError(std::string_view what, int code, Stream& s) {
  // The Output's own error wins over minizip's code, which after a failed write says only that a
  // write failed.
  if (s.failure) return *s.failure;
  return Error(Sprintf("zip: %s failed (error %d)", std::string(what), code));
}

tm_zip DosTime(TimePoint t) {
  // A time the C library cannot convert counts as before 1980.
  const std::tm local = LocalCalendarTime(t).value_or(std::tm{});
  tm_zip z{};
  // DOS dates start in 1980; earlier times are clamped to its first day.
  if (local.tm_year < 80) {
    z.tm_year = 1980;
    z.tm_mon = 0;
    z.tm_mday = 1;
    return z;
  }
  // tm_mon stays zero-based, as in std::tm.
  z.tm_sec = static_cast<uInt>(local.tm_sec);
  z.tm_min = static_cast<uInt>(local.tm_min);
  z.tm_hour = static_cast<uInt>(local.tm_hour);
  z.tm_mday = static_cast<uInt>(local.tm_mday);
  z.tm_mon = static_cast<uInt>(local.tm_mon);
  // std::tm counts years from 1900, while tm_zip holds the full year.
  z.tm_year = static_cast<uInt>(local.tm_year + 1900);
  return z;
}

// Decides whether the entry gets the UTF-8 name flag.
bool IsAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Adds one entry and copies the input into it.
Status AddEntry(zipFile zf, Stream& stream, const std::string& path, Input& in) {
  auto info = in.Info();
  if (!info) return Fail(info.error());

  zip_fileinfo zi{};
  zi.tmz_date = DosTime(info->ModTime);
  // Unix mode bits in the high half, as ZIP readers expect from a "made by
  // Unix" entry; read-only also as the MS-DOS attribute.
  uint32_t mode = 0100000u | (info->Mode & 0777u);
  // Mode 0644 gives 0100644 in the high half and attribute 0; mode 0444 lacks the owner write bit
  // 0200, so the low byte is 0x01, read-only.
  zi.external_fa = (static_cast<uLong>(mode) << 16) | ((info->Mode & 0200u) ? 0u : 0x01u);

  // Extended timestamp: the modification time in UTC seconds.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(info->ModTime.time_since_epoch()).count();
  // Times before the epoch become 0 and those past 32 bits become UINT32_MAX, so the value fits
  // the four bytes below.
  auto t = static_cast<uint32_t>(std::clamp<int64_t>(secs, 0, UINT32_MAX));
  // The last four bytes hold t little-endian, low byte first.
  std::array<unsigned char, 9> extra = {0x55, 0x54, 5, 0, 1,
                                        static_cast<unsigned char>(t), static_cast<unsigned char>(t >> 8),
                                        static_cast<unsigned char>(t >> 16), static_cast<unsigned char>(t >> 24)};

  std::string name = EntryName(path);
  uLong flags = IsAscii(name) ? 0 : 0x800;  // names in UTF-8
  // A size that fills the 32-bit field asks for ZIP64 records.
  int zip64 = info->Size >= 0xFFFFFFFFLL ? 1 : 0;
  // The same extra field goes into both the local and the central header. -MAX_WBITS asks zlib for
  // raw deflate, and the version-made-by value puts 3, the Unix host, in its high byte, which is
  // what makes readers read external_fa's high half as Unix mode bits.
  int rc = zipOpenNewFileInZip4_64(zf, name.c_str(), &zi, extra.data(), extra.size(), extra.data(),
                                   extra.size(), nullptr, Z_DEFLATED, Z_DEFAULT_COMPRESSION, 0,
                                   -MAX_WBITS, 8, Z_DEFAULT_STRATEGY, nullptr, 0, (3u << 8) | 20u,
                                   flags, zip64);
  if (rc != ZIP_OK) return Fail(ZipError("adding entry " + name, rc, stream));

  std::vector<char> buf(32 * 1024);
  for (;;) {
    auto n = in.Read(buf.data(), buf.size());
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    // Each chunk is at most 32 KiB, so the cast to unsigned cannot cut it.
    rc = zipWriteInFileInZip(zf, buf.data(), static_cast<unsigned>(*n));
    if (rc != ZIP_OK) return Fail(ZipError("writing entry " + name, rc, stream));
  }
  rc = zipCloseFileInZip(zf);
  if (rc != ZIP_OK) return Fail(ZipError("finishing entry " + name, rc, stream));
  return Ok();
}

}  // namespace

// A UNC path "\\server\share\f" has its first separator at 0, becomes "/server/share/f" and, with
// the leading slash stripped, "server/share/f".
std::string EntryName(std::string_view path) {
  auto sep = path.find_first_of("\\/");
  std::string name(sep == std::string_view::npos ? path : path.substr(sep + 1));
  std::replace(name.begin(), name.end(), '\\', '/');
  // A UNC or rooted path must not give an absolute entry name.
  name.erase(0, name.find_first_not_of('/') == std::string::npos ? name.size() : name.find_first_not_of('/'));
  return name;
}

MaybeError WriteArchive(Output& out, const std::vector<std::string>& paths, const Opener& open) {
  Stream stream;
  stream.out = &out;
  // Positional: follows the member order of zlib_filefunc64_def, from open through error to
  // opaque.
  zlib_filefunc64_def funcs{OpenCb, ReadCb, WriteCb, TellCb, SeekCb, CloseCb, ErrorCb, &stream};
  MaybeError result;
  // Owns every opened input so that each stays open until the end.
  std::vector<std::unique_ptr<Input>> inputs;

  zipFile zf = zipOpen2_64(&stream, APPEND_STATUS_CREATE, nullptr, &funcs);
  if (zf == nullptr) {
    // No entry is added and no input is opened, but out is still closed below.
    result = ZipError("starting the archive", ZIP_ERRNO, stream);
  } else {
    for (const auto& path : paths) {
      auto in = open(path);
      if (!in) {
        result = in.error();
        break;
      }
      // Stored before AddEntry so that an input whose entry fails is still closed.
      inputs.push_back(std::move(*in));
      if (auto st = AddEntry(zf, stream, path, *inputs.back()); !st) {
        result = st.error();
        break;
      }
    }
  }

  for (auto it = inputs.rbegin(); it != inputs.rend(); ++it) {
    auto st = (*it)->Close();
    // Each close failure is appended to result rather than replacing an earlier error.
    result = morvath::common::errfmt::AppendToErr(result, "failed to close file", st ? MaybeError{} : MaybeError{st.error()});
  }
  if (zf != nullptr) {
    MaybeError closeErr;
    // zipClose writes the central directory. Flush runs only when that succeeded, and either
    // failure is appended under one heading.
    if (int rc = zipClose(zf, nullptr); rc != ZIP_OK) closeErr = ZipError("writing the central directory", rc, stream);
    if (!closeErr) {
      if (auto st = out.Flush(); !st) closeErr = st.error();
    }
    result = morvath::common::errfmt::AppendToErr(result, "failed to close zip file writer", closeErr);
  }
  // Runs on every path, including when the archive never started.
  auto st = out.Close();
  result = morvath::common::errfmt::AppendToErr(result, "failed to close zip file", st ? MaybeError{} : MaybeError{st.error()});
  return result;
}

}  // namespace morvath::common::fs::zip
