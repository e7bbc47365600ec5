/*
 * Tests DecompressUserData on archives built in memory by BuildZip, whose entries can set a name,
 * content, stored or deflated data, general-purpose flags, a forced checksum and a declared size.
 * It also uses archives written by the fake file system's ZipFiles. The cases cover both
 * compression methods, the one-entry rule, damage caught at each step, and a checksum mismatch
 * that keeps its content. They also cover an entry shorter than it declares and the expansion
 * limit, both small and at its real default.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "Sys/userdata/decompress.h"
#include "TestSupport/fake_filesystem.h"
#include "TestSupport/zip_builder.h"

namespace morvath::sys::userdata {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

using testing::BuildZip;
using Entry = testing::ZipEntry;

TEST(DecompressUserData, GivesTheSingleFilesContent) {
  // The script is padded to several kilobytes so that both the stored and the deflated entry are
  // read through the chunked loop with real data.
  const std::string script = "<powershell>\r\nWrite-Host 'hello'\r\n</powershell>\r\n" + std::string(5000, '#');
  // Each pass checks one method: deflated when true, stored when false.
  for (bool deflate : {true, false}) {
    auto r = DecompressUserData(BuildZip({{.name = "user-data.ps1", .content = script, .deflate = deflate}}));
    ASSERT_FALSE(r.Err.has_value()) << r.Err->Message();
    EXPECT_EQ(r.Content, script);
  }
  // Binary content comes back byte for byte.
  const std::string binary("\x00\xff\x1f\x8b\r\n\x00", 7);
  EXPECT_EQ(DecompressUserData(BuildZip({{.name = "x.bin", .content = binary}})).Content, binary);
}

// An archive written by the agent's own zip code must read back to the same text.
TEST(DecompressUserData, ReadsTheArchivesTheAgentItselfWrites) {
  testing::FakeFileSystem fs;
  fs.AddFile(R"(C:\data\script.yml)", "version: 1.0\ntasks: []\n");
  ASSERT_TRUE(fs.ZipFiles(R"(C:\out.zip)", {R"(C:\data\script.yml)"}).has_value());
  auto r = DecompressUserData(*fs.Contents(R"(C:\out.zip)"));
  ASSERT_FALSE(r.Err.has_value()) << r.Err->Message();
  EXPECT_EQ(r.Content, "version: 1.0\ntasks: []\n");

  // An archive written with no files must give the empty-archive message, whichever of the two
  // empty checks catches it.
  ASSERT_TRUE(fs.ZipFiles(R"(C:\empty.zip)", {}).has_value());
  EXPECT_EQ(DecompressUserData(*fs.Contents(R"(C:\empty.zip)")).Err->Message(), "The ZIP archive is empty.");
}

// Each case states the exact message, and every failure must also leave Content empty.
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
  // A lone folder passes the one-entry rule and reads zero bytes, so it succeeds with empty
  // content.
  EXPECT_FALSE(dir.Err.has_value());
  EXPECT_EQ(dir.Content, "");
}

TEST(DecompressUserData, DamagedArchivesFailAtTheirStep) {
  // 3000 repeated bytes give a deflate stream long enough to damage without touching the headers.
  const std::string good = BuildZip({{.name = "u.txt", .content = std::string(3000, 'u') + "end"}});
  std::string corruptData = good;
  // 30 is the fixed local-header size and 5 is the length of "u.txt", so the flip lands 3 bytes
  // into the entry's data.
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
  // Only the step prefix is checked. The damaged stream can surface either while reading or as a
  // checksum error on close, so its case leaves the step open.
  for (const auto& c : cases) {
    auto r = DecompressUserData(c.bytes);
    ASSERT_TRUE(r.Err.has_value()) << c.prefix;
    // The first 40 bytes of the input are printed to tell the cases apart when one fails.
    EXPECT_THAT(r.Err->Message(), StartsWith(c.prefix)) << ::testing::PrintToString(c.bytes.substr(0, 40));
  }
}

// The forced checksum cannot match "payload". The entry reads fully, then the close reports the
// mismatch, and the content is kept.
TEST(DecompressUserData, AChecksumMismatchComesWithTheContent) {
  auto r = DecompressUserData(BuildZip({{.name = "u.txt", .content = "payload", .crc = 0x12345678}}));
  ASSERT_TRUE(r.Err.has_value());
  EXPECT_EQ(r.Err->Message(), "Failed to close ZIP file: zip: checksum error");
  EXPECT_EQ(r.Content, "payload");
}

// "Remove-Item" is 11 bytes against a declared 40. The read ends at 11, which is not 40, so the
// result is an error with its content cleared.
TEST(DecompressUserData, AnEntryShorterThanItsDeclaredSizeIsAnError) {
  // The data ends before the size the archive declares: a cut-short script
  // must not pass for the whole one, whatever its checksum field says.
  for (bool deflate : {true, false}) {
    // With no forced checksum and with a wrong one, the short read is caught before any checksum
    // matters.
    for (std::optional<uint32_t> crc : {std::optional<uint32_t>{}, std::optional<uint32_t>{0x12345678u}}) {
      auto r = DecompressUserData(
          BuildZip({{.name = "u.ps1", .content = "Remove-Item", .deflate = deflate, .crc = crc, .declaredSize = 40}}));
      ASSERT_TRUE(r.Err.has_value()) << deflate;
      EXPECT_THAT(r.Err->Message(), StartsWith("Failed to read ZIP file: ")) << deflate;
      EXPECT_TRUE(r.Content.empty());
    }
  }
}

// A declared 10000 against a limit of 4096 is refused by the declared-size check before any byte
// is read.
TEST(DecompressUserData, StopsAtTheExpansionLimit) {
  const std::string big(10000, 'z');
  auto r = DecompressUserData(BuildZip({{.name = "bomb", .content = big}}), 4096);
  ASSERT_TRUE(r.Err.has_value());
  EXPECT_EQ(r.Err->Message(), "Failed to read ZIP file: the user data expands to more than 4096 bytes, the limit");
  EXPECT_TRUE(r.Content.empty());
  // An entry that claims to be small is read no further than its claim.
  r = DecompressUserData(BuildZip({{.name = "bomb", .content = big, .declaredSize = 10}}), 4096);
  // A declared 10 passes the 4096 check. Whatever ends the read, the result is an error carrying
  // at most 10 bytes.
  ASSERT_TRUE(r.Err.has_value());
  EXPECT_LE(r.Content.size(), 10u);
  // A limit equal to the size passes, because the checks use a strict greater-than.
  EXPECT_FALSE(DecompressUserData(BuildZip({{.name = "ok", .content = big}}), big.size()).Err.has_value());

  // The real limit: 65 MiB of zeros packs into a few tens of kilobytes.
  auto bomb = DecompressUserData(BuildZip({{.name = "bomb", .content = std::string(kMaxExpandedSize + 1024, '\0')}}));
  ASSERT_TRUE(bomb.Err.has_value());
  // kMaxExpandedSize is 64 << 20, which is 67108864; the entry is 1024 bytes over it.
  EXPECT_THAT(bomb.Err->Message(), HasSubstr("67108864"));
}

}  // namespace
}  // namespace morvath::sys::userdata
