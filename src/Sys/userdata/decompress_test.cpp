#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <optional>
#include <vector>

#include "Sys/userdata/decompress.h"
#include "TestSupport/fake_filesystem.h"

namespace morvath::sys::userdata {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A hand-made archive, so that tests control every field a crafted one could lie in.
struct Entry {
  std::string name{};
  std::string content{};
  bool deflate = true;
  uint16_t flags = 0;
  std::optional<uint32_t> crc{};           // default: the content's
  std::optional<uint32_t> declaredSize{};  // default: the content's
};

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
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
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

std::string BuildZip(const std::vector<Entry>& entries) {
  std::string out, central;
  for (const Entry& e : entries) {
    const uint32_t crc = e.crc.value_or(
        static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(e.content.data()), static_cast<uInt>(e.content.size()))));
    const std::string data = e.deflate ? RawDeflate(e.content) : e.content;
    const uint32_t size = e.declaredSize.value_or(static_cast<uint32_t>(e.content.size()));
    const uint32_t offset = static_cast<uint32_t>(out.size());
    const bool dir = e.name.ends_with('/');
    auto common = [&](std::string& o) {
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
    Put32(central, dir ? 0x10 : 0);
    Put32(central, offset);
    central += e.name;
  }
  const uint32_t cdOffset = static_cast<uint32_t>(out.size());
  out += central;
  Put32(out, 0x06054b50);
  Put16(out, 0);
  Put16(out, 0);
  Put16(out, static_cast<uint32_t>(entries.size()));
  Put16(out, static_cast<uint32_t>(entries.size()));
  Put32(out, static_cast<uint32_t>(central.size()));
  Put32(out, cdOffset);
  Put16(out, 0);
  return out;
}

TEST(DecompressUserData, GivesTheSingleFilesContent) {
  const std::string script = "<powershell>\r\nWrite-Host 'hello'\r\n</powershell>\r\n" + std::string(5000, '#');
  for (bool deflate : {true, false}) {
    auto r = DecompressUserData(BuildZip({{.name = "user-data.ps1", .content = script, .deflate = deflate}}));
    ASSERT_FALSE(r.Err.has_value()) << r.Err->Message();
    EXPECT_EQ(r.Content, script);
  }
  // Binary content comes back byte for byte.
  const std::string binary("\x00\xff\x1f\x8b\r\n\x00", 7);
  EXPECT_EQ(DecompressUserData(BuildZip({{.name = "x.bin", .content = binary}})).Content, binary);
}

TEST(DecompressUserData, ReadsTheArchivesTheAgentItselfWrites) {
  testing::FakeFileSystem fs;
  fs.AddFile(R"(C:\data\script.yml)", "version: 1.0\ntasks: []\n");
  ASSERT_TRUE(fs.ZipFiles(R"(C:\out.zip)", {R"(C:\data\script.yml)"}).has_value());
  auto r = DecompressUserData(*fs.Contents(R"(C:\out.zip)"));
  ASSERT_FALSE(r.Err.has_value()) << r.Err->Message();
  EXPECT_EQ(r.Content, "version: 1.0\ntasks: []\n");

  ASSERT_TRUE(fs.ZipFiles(R"(C:\empty.zip)", {}).has_value());
  EXPECT_EQ(DecompressUserData(*fs.Contents(R"(C:\empty.zip)")).Err->Message(), "The ZIP archive is empty.");
}

TEST(DecompressUserData, RefusesArchivesWithoutExactlyOneEntry) {
  const std::string multiple = "The ZIP archive contains multiple files. Expected a single user-data script file.";
  const struct {
    std::vector<Entry> entries;
    std::string message;
  } cases[] = {
      {{}, "The ZIP archive is empty."},
      {{{.name = "scripts/"}, {.name = "scripts/run.ps1", .content = "x"}}, multiple},
      {{{.name = "a.ps1", .content = "a"}, {.name = "b.ps1", .content = "b"}}, multiple},
  };
  for (const auto& c : cases) {
    auto r = DecompressUserData(BuildZip(c.entries));
    ASSERT_TRUE(r.Err.has_value()) << c.message;
    EXPECT_EQ(r.Err->Message(), c.message);
    EXPECT_TRUE(r.Content.empty());
  }
  // A lone folder is the one entry; it has no content.
  auto dir = DecompressUserData(BuildZip({{.name = "scripts/"}}));
  EXPECT_FALSE(dir.Err.has_value());
  EXPECT_EQ(dir.Content, "");
}

TEST(DecompressUserData, DamagedArchivesFailAtTheirStep) {
  const std::string good = BuildZip({{.name = "u.txt", .content = std::string(3000, 'u') + "end"}});
  std::string corruptData = good;
  corruptData[30 + 5 + 3] ^= 0x55;  // inside the deflate stream
  const struct {
    std::string bytes;
    std::string prefix;
  } cases[] = {
      {"", "Failed to expand ZIP archive: "},
      {"#!/bin/sh\necho not a zip\n", "Failed to expand ZIP archive: "},
      // The end record cut short: found, but the entry it points to is not.
      {good.substr(0, good.size() - 10), "Failed to open ZIP file: "},
      {BuildZip({{.name = "u.txt", .content = "x", .flags = 1}}), "Failed to open ZIP file: "},
      {corruptData, "Failed to "},
  };
  for (const auto& c : cases) {
    auto r = DecompressUserData(c.bytes);
    ASSERT_TRUE(r.Err.has_value()) << c.prefix;
    EXPECT_THAT(r.Err->Message(), StartsWith(c.prefix)) << ::testing::PrintToString(c.bytes.substr(0, 40));
  }
}

TEST(DecompressUserData, AChecksumMismatchComesWithTheContent) {
  auto r = DecompressUserData(BuildZip({{.name = "u.txt", .content = "payload", .crc = 0x12345678}}));
  ASSERT_TRUE(r.Err.has_value());
  EXPECT_EQ(r.Err->Message(), "Failed to close ZIP file: zip: checksum error");
  EXPECT_EQ(r.Content, "payload");
}

TEST(DecompressUserData, AnEntryShorterThanItsDeclaredSizeIsAnError) {
  // The data ends before the size the archive declares: a cut-short script
  // must not pass for the whole one, whatever its checksum field says.
  for (bool deflate : {true, false}) {
    for (std::optional<uint32_t> crc : {std::optional<uint32_t>{}, std::optional<uint32_t>{0x12345678u}}) {
      auto r = DecompressUserData(
          BuildZip({{.name = "u.ps1", .content = "Remove-Item", .deflate = deflate, .crc = crc, .declaredSize = 40}}));
      ASSERT_TRUE(r.Err.has_value()) << deflate;
      EXPECT_THAT(r.Err->Message(), StartsWith("Failed to read ZIP file: ")) << deflate;
      EXPECT_TRUE(r.Content.empty());
    }
  }
}

TEST(DecompressUserData, StopsAtTheExpansionLimit) {
  const std::string big(10000, 'z');
  auto r = DecompressUserData(BuildZip({{.name = "bomb", .content = big}}), 4096);
  ASSERT_TRUE(r.Err.has_value());
  EXPECT_EQ(r.Err->Message(), "Failed to read ZIP file: the user data expands to more than 4096 bytes, the limit");
  EXPECT_TRUE(r.Content.empty());
  // An entry that claims to be small is read no further than its claim.
  r = DecompressUserData(BuildZip({{.name = "bomb", .content = big, .declaredSize = 10}}), 4096);
  ASSERT_TRUE(r.Err.has_value());
  EXPECT_LE(r.Content.size(), 10u);
  EXPECT_FALSE(DecompressUserData(BuildZip({{.name = "ok", .content = big}}), big.size()).Err.has_value());

  // The real limit: 65 MiB of zeros packs into a few tens of kilobytes.
  auto bomb = DecompressUserData(BuildZip({{.name = "bomb", .content = std::string(kMaxExpandedSize + 1024, '\0')}}));
  ASSERT_TRUE(bomb.Err.has_value());
  EXPECT_THAT(bomb.Err->Message(), HasSubstr("67108864"));
}

}  // namespace
}  // namespace morvath::sys::userdata
