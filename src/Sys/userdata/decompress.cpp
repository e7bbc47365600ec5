/*
 * Turns user data that arrives as a ZIP archive into the content of its single entry. It refuses
 * empty, multi-entry, encrypted or oddly compressed archives, and it stops as soon as the expanded
 * size would pass a limit. The archive is read from memory through a MemorySource. That source is
 * declared before the unzFile handle, so it is still alive when the handle is closed. ZipError
 * turns minizip return codes into messages, and each failure is wrapped with the step it happened
 * in (expand, open, read or close). The content is cleared on every error except a failed final
 * close, which comes back with the content.
 */
#include "Sys/userdata/decompress.h"

#include <algorithm>
#include <memory>

#include "Common/fs/zip_memory.h"
#include "Types/format.h"

namespace morvath::sys::userdata {

namespace {

// Maps a minizip or zlib return code to a message. UNZ_ERRNO and Z_DATA_ERROR share one text, and
// any code not listed is printed as its number.
Error ZipError(int code) {
  switch (code) {
    case UNZ_CRCERROR: return Error("zip: checksum error");
    case UNZ_BADZIPFILE: return Error("zip: not a valid zip file");
    case UNZ_ERRNO:
    case Z_DATA_ERROR: return Error("zip: corrupt compressed data");
    default: return Errorf("zip: error %d", code);
  }
}

// An archive of no entries is its end record alone, which minizip does not
// find at offset 0.
bool IsEmptyArchive(std::string_view data) {
  // 22 bytes is the size of an end record with an empty comment. The record must sit at offset 0,
  // so any leading bytes rule this case out and leave the archive to minizip.
  if (data.size() < 22 || !data.starts_with("PK\x05\x06")) return false;
  // Reads a little-endian 16-bit field at the given offset.
  auto u16 = [&](size_t at) { return static_cast<size_t>(uint8_t(data[at])) | (size_t(uint8_t(data[at + 1])) << 8); };
  // Offsets 8 and 10 hold the entry counts for this disk and in total, and both must be zero. The
  // comment length at offset 20 must account for the rest exactly: 22 bytes with a comment length
  // of 0 qualifies, while 30 bytes with a comment length of 0 does not.
  return u16(8) == 0 && u16(10) == 0 && 22 + u16(20) == data.size();
}

// The limit is passed as 64-bit for %d, so the default limit prints as 67108864.
Error TooLarge(size_t limit) {
  return Errorf("the user data expands to more than %d bytes, the limit", static_cast<uint64_t>(limit));
}

}  // namespace

Decompressed DecompressUserData(std::string_view data, size_t maxExpanded) {
  morvath::common::fs::zip::MemorySource source{data};
  // Checked before opening: minizip would not find this record and would report the data as not a
  // valid zip file, not as empty.
  if (IsEmptyArchive(data)) return {.Err = Error("The ZIP archive is empty.")};
  morvath::common::fs::zip::UniqueUnzFile zip = morvath::common::fs::zip::OpenMemoryArchive(source);
  // Any failure to open is reported as not a valid zip, whatever the cause.
  if (!zip) return {.Err = Errorf("Failed to expand ZIP archive: %w", Error("zip: not a valid zip file"))};

  unz_global_info64 global{};
  if (int rc = unzGetGlobalInfo64(zip.get(), &global); rc != UNZ_OK)
    return {.Err = Errorf("Failed to expand ZIP archive: %w", ZipError(rc))};
  // Catches empty archives that IsEmptyArchive let through, for example ones with bytes before the
  // end record.
  if (global.number_entry == 0) return {.Err = Error("The ZIP archive is empty.")};
  if (global.number_entry > 1)
    return {.Err = Error("The ZIP archive contains multiple files. Expected a single user-data script file.")};

  unz_file_info64 info{};
  if (int rc = unzGoToFirstFile(zip.get()); rc != UNZ_OK) return {.Err = Errorf("Failed to open ZIP file: %w", ZipError(rc))};
  if (int rc = unzGetCurrentFileInfo64(zip.get(), &info, nullptr, 0, nullptr, 0, nullptr, 0); rc != UNZ_OK)
    return {.Err = Errorf("Failed to open ZIP file: %w", ZipError(rc))};
  // Bit 0 of the general-purpose flags marks an encrypted entry.
  if (info.flag & 1) return {.Err = Errorf("Failed to open ZIP file: %w", Error("zip: encrypted entries are not supported"))};
  // Method 0 is stored data; Z_DEFLATED is the only compressed form accepted.
  if (info.compression_method != 0 && info.compression_method != Z_DEFLATED)
    return {.Err = Errorf("Failed to open ZIP file: %w", Error("zip: unsupported compression algorithm"))};
  if (int rc = unzOpenCurrentFile(zip.get()); rc != UNZ_OK) return {.Err = Errorf("Failed to open ZIP file: %w", ZipError(rc))};

  Decompressed out;
  // The size the archive declares may be a lie: the count while reading is what holds.
  if (info.uncompressed_size > maxExpanded) {
    out.Err = Errorf("Failed to read ZIP file: %w", TooLarge(maxExpanded));
  } else {
    // The reserve is bounded by maxExpanded, because larger declarations never reach this branch.
    out.Content.reserve(info.uncompressed_size);
    std::string buf(64 * 1024, '\0');
    for (;;) {
      // Reads up to 64 KiB at a time: a negative result is an error code, zero is the end, and a
      // positive one is a byte count.
      const int n = unzReadCurrentFile(zip.get(), buf.data(), static_cast<unsigned>(buf.size()));
      if (n < 0) {
        out.Err = Errorf("Failed to read ZIP file: %w", ZipError(n));
        break;
      }
      if (n == 0) {
        // minizip reports a stream that ends before the declared size as a
        // plain end, and then skips the checksum: a cut-short entry would
        // pass for the whole one.
        if (out.Content.size() != info.uncompressed_size)
          out.Err = Errorf("Failed to read ZIP file: %w", Error("zip: the entry ends before its declared size"));
        break;
      }
      // Checked before appending, so Content never grows past maxExpanded. With a limit of 4096
      // and a 10000-byte entry, the first chunk already fails.
      if (out.Content.size() + static_cast<size_t>(n) > maxExpanded) {
        out.Err = Errorf("Failed to read ZIP file: %w", TooLarge(maxExpanded));
        break;
      }
      out.Content.append(buf.data(), static_cast<size_t>(n));
    }
  }
  // The opened entry is closed on every path. The close is where minizip compares the checksum of
  // a fully read entry.
  const int closed = unzCloseCurrentFile(zip.get());
  if (out.Err) {
    // No partial content leaks out with a read or open error.
    out.Content.clear();
    return out;
  }
  // Only a close failure keeps the content, as the header promises.
  if (closed != UNZ_OK) out.Err = Errorf("Failed to close ZIP file: %w", ZipError(closed));
  return out;
}

}  // namespace morvath::sys::userdata
