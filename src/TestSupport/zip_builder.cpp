/*
 * Writes a ZIP archive field by field: a local header plus data per entry, a matching central
 * directory record built alongside, and an end record pointing at that directory. CRC and size
 * fall back to the content's unless the entry overrides them.
 */
#include "TestSupport/zip_builder.h"

#include <gtest/gtest.h>
#include <zlib.h>

namespace morvath::testing {
namespace {

// ZIP fields are little-endian: Put16(o, 0x1234) appends 0x34 and then 0x12.
void Put16(std::string& o, uint32_t v) {
  o += static_cast<char>(v & 0xFF);
  o += static_cast<char>((v >> 8) & 0xFF);
}
void Put32(std::string& o, uint32_t v) {
  Put16(o, v & 0xFFFF);
  Put16(o, v >> 16);
}

std::string RawDeflate(const std::string& in) {
  z_stream z{};
  // Negative window bits make zlib write raw deflate data with no zlib header or checksum, which
  // is the form ZIP stores.
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound leaves room for the whole output, so one Z_FINISH call completes the stream.
  std::string out(deflateBound(&z, in.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace

std::string BuildZip(const std::vector<ZipEntry>& entries) {
  std::string out, central;
  for (const ZipEntry& e : entries) {
    const uint32_t crc = e.crc.value_or(
        static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(e.content.data()), static_cast<uInt>(e.content.size()))));
    const std::string data = e.deflate ? RawDeflate(e.content) : e.content;
    const uint32_t size = e.declaredSize.value_or(static_cast<uint32_t>(e.content.size()));
    // Taken before the local header is written, this offset goes into the central record.
    const uint32_t offset = static_cast<uint32_t>(out.size());
    const bool dir = e.name.ends_with('/');
    auto common = [&](std::string& o) {
      // Fields shared by both headers: version needed 2.0, flags, method 8 (deflate) or 0
      // (stored), time, date, CRC, compressed size, declared size, name length and an empty extra
      // field.
      Put16(o, 20);
      Put16(o, e.flags);
      Put16(o, e.deflate ? 8 : 0);
      Put16(o, 0);       // time
      Put16(o, 0x21);    // date: 1980-01-01
      Put32(o, crc);
      Put32(o, static_cast<uint32_t>(data.size()));
      Put32(o, size);
      Put16(o, static_cast<uint32_t>(e.name.size()));
      Put16(o, 0);
    };
    Put32(out, 0x04034b50);
    common(out);
    out += e.name;
    out += data;

    Put32(central, 0x02014b50);
    Put16(central, 20);
    common(central);
    Put16(central, 0);  // comment
    Put16(central, 0);  // disk
    Put16(central, 0);  // internal attributes
    // Names ending in a slash get the MS-DOS directory attribute.
    Put32(central, dir ? 0x10 : 0);
    Put32(central, offset);
    central += e.name;
  }
  const uint32_t cdOffset = static_cast<uint32_t>(out.size());
  out += central;
  Put32(out, 0x06054b50);
  // Disk numbers 0, then the entry count twice, the directory's size and offset, and a zero
  // comment length.
  Put16(out, 0);
  Put16(out, 0);
  Put16(out, static_cast<uint32_t>(entries.size()));
  Put16(out, static_cast<uint32_t>(entries.size()));
  Put32(out, static_cast<uint32_t>(central.size()));
  Put32(out, cdOffset);
  Put16(out, 0);
  return out;
}

}  // namespace morvath::testing
