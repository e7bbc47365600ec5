/*
 * Tests the file helpers through their results: text decoding, not-exist detection on path errors,
 * temporary sibling names and ZIP entry naming. It also tests archives written through a fake file
 * system, or through small in-memory Input and Output classes, and read back. The reader is handed
 * climbing names, an oversized entry, flipped, cut and randomly damaged bytes, and archives built
 * to lie about their entries. It must give an error or safe entries, never a crash.
 */
#include <random>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Common/fs/path_error.h"
#include "Common/fs/temp_name.h"
#include "Common/fs/text_decode.h"
#include "Common/fs/zip_reader.h"
#include "Common/fs/zip_writer.h"
#include "Common/syserror/syserror.h"
#include "TestSupport/fake_filesystem.h"
#include "TestSupport/zip_builder.h"
#include "Types/format.h"

#ifdef __SANITIZE_ADDRESS__
// minizip drops an entry's header buffer when writing the entry's local header
// fails (the failing-archive test below); nothing of ours leaks there.
extern "C" const char* __lsan_default_suppressions() { return "leak:zipOpenNewFileInZip4_64\n"; }
#endif

namespace morvath::common::fs {
namespace {

using ::testing::HasSubstr;

// Builds a byte string from ints, each narrowed to char, so cases can hold high bytes and zeros
// without string literals. A literal must be split wherever a hex escape is followed by a hex
// digit, as the unpaired-surrogate case shows.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

TEST(DecodeToUtf8, DetectsTheEncoding) {
  struct Case {
    std::string in, want, why;
  } cases[] = {
      {"plain ASCII", "plain ASCII", "valid UTF-8 stays"},
      {"\xEF\xBB\xBFwith mark", "\xEF\xBB\xBFwith mark", "a valid UTF-8 text keeps its mark"},
      {Bytes({0xEF, 0xBB, 0xBF, 'a', 0xFF}), "a\xEF\xBF\xBD", "UTF-8 mark: bad bytes replaced, mark dropped"},
      {Bytes({0xFF, 0xFE, 0x41, 0x00}), "A", "little-endian mark"},
      {Bytes({0xFE, 0xFF, 0x00, 0x41, 0x00, 0xE9}), "A\xC3\xA9", "big-endian mark"},
      {Bytes({'O', 0, 'K', 0, 0xE9, 0}), "OK\xC3\xA9", "no mark: what Windows programs write (little-endian)"},
      {Bytes({0, 'O', 0, 'K'}), "OK", "no mark: zeros at even offsets read big-endian"},
      {Bytes({0x00, 0xC0}), "\xC3\x80", "no mark, zero first: big-endian U+00C0"},
      {Bytes({0xC0, 0x00}), "\xC3\x80", "no mark, zero second: little-endian U+00C0"},
      {Bytes({0xFF, 0xFE, 0x41, 0x00, 0x42}), "A\xEF\xBF\xBD", "trailing odd byte"},
      {Bytes({'a', 0, 0, 'b'}), Bytes({'a', 0, 0, 'b'}), "zeros at both parities: not UTF-16"},
      {Bytes({'e', 'r', 'r', 'o', 'r', 0}), Bytes({'e', 'r', 'r', 'o', 'r', 0}), "a stray zero: still UTF-8"},
      {Bytes({0xFF, 0xFE, 0x00, 0xD8, 0x41, 0x00}), "\xEF\xBF\xBD" "A", "unpaired surrogate"},
  };
  // The why text is streamed into the failure message, so a failing row names its own case.
  for (const auto& c : cases) EXPECT_EQ(DecodeToUtf8(c.in), c.want) << c.why;
}

TEST(PathErrors, NotExistLooksOneLevelDeep) {
  namespace syserror = morvath::common::syserror;
  Error notFound = PathError("open", R"(C:\x)", morvath::common::syserror::StandardError(morvath::common::syserror::kErrorFileNotFound));
  Error noPath = PathError("open", R"(C:\x\y)", morvath::common::syserror::StandardError(morvath::common::syserror::kErrorPathNotFound));
  Error denied = PathError("open", R"(C:\x)", morvath::common::syserror::StandardError(morvath::common::syserror::kErrorAccessDenied));
  EXPECT_EQ(notFound.Message(), R"(open C:\x: The system cannot find the file specified.)");
  EXPECT_EQ(notFound.Kind(), "*fs.PathError");
  // Not-exist holds for both not-found codes, for a bare system error with such a code and for
  // Error::NotExist; access denied does not count.
  EXPECT_TRUE(IsNotExistError(notFound));
  EXPECT_TRUE(IsNotExistError(noPath));
  EXPECT_TRUE(IsNotExistError(morvath::common::syserror::SystemError(morvath::common::syserror::kErrorFileNotFound, "x")));
  EXPECT_TRUE(IsNotExistError(Error::NotExist("gone")));
  EXPECT_FALSE(IsNotExistError(denied));
  // Errorf with %w puts notFound one level deeper than IsNotExistError looks, while
  // Error::IsNotExist still finds it through the causes.
  EXPECT_FALSE(IsNotExistError(Errorf("reading config: %w", notFound))) << "wrapped further: not looked into";
  EXPECT_TRUE(Errorf("reading config: %w", notFound).IsNotExist()) << "while the error itself still knows";
}

// However long the destination's name, the name written beside it is an 8.3
// name of one length, so it fits wherever the destination fits.
TEST(SiblingNames, AreShortOfOneLengthAndVary) {
  // SiblingName gives five upper-case hex digits of the number, zero-padded and keeping only the
  // low 20 bits: 0x123456 gives "23456" and 0xFFFFFFFF gives "FFFFF".
  const std::pair<uint32_t, std::string> cases[] = {
      {0, "~mv00000.tmp"}, {0xA3F09, "~mvA3F09.tmp"}, {0xFFFFFFFF, "~mvFFFFF.tmp"}, {0x123456, "~mv23456.tmp"}};
  for (const auto& [number, want] : cases) EXPECT_EQ(SiblingName(number), want) << number;
  std::set<std::string> drawn;
  // Eight random names must each be 12 characters: "~mv", five characters and ".tmp". Only all
  // eight being equal fails the final check.
  for (int i = 0; i < 8; ++i) {
    auto name = RandomSiblingName();
    ASSERT_TRUE(name) << name.error().Message();
    EXPECT_EQ(name->size(), 12u) << *name;
    EXPECT_TRUE(name->starts_with("~mv") && name->ends_with(".tmp")) << *name;
    drawn.insert(*name);
  }
  EXPECT_GT(drawn.size(), 1u) << "the names are drawn at random";
}

TEST(Zip, EntryNamesUseForwardSlashesAfterTheFirstSeparator) {
  // Either slash counts as a separator. The drive, or the leading slashes of a server path, go
  // with the first separator, and the rest turns to forward slashes. A bare name stays whole.
  EXPECT_EQ(morvath::common::fs::zip::EntryName(R"(C:\ProgramData\x\log\agent.log)"), "ProgramData/x/log/agent.log");
  EXPECT_EQ(morvath::common::fs::zip::EntryName("agent.log"), "agent.log");
  EXPECT_EQ(morvath::common::fs::zip::EntryName(R"(\\server\share\f.txt)"), "server/share/f.txt");
  EXPECT_EQ(morvath::common::fs::zip::EntryName("C:/data/f.txt"), "data/f.txt");
}

TEST(Zip, WriteAndRead) {
  testing::FakeFileSystem fs;
  fs.AddDir(R"(C:\out)");
  fs.AddFile(R"(C:\logs\agent.log)", "first line\n");
  std::string big(200000, 'z');
  fs.AddFile(R"(C:\logs\sub\Prüfung.log)", big);
  // Entries are named from the part after "C:\", non-ASCII name included, and come back in the
  // order given. The 200000 repeated bytes must deflate to under 10000.
  ASSERT_TRUE(fs.ZipFiles(R"(C:\out\logs.zip)", {R"(C:\logs\agent.log)", R"(C:\logs\sub\Prüfung.log)"}));
  auto entries = morvath::common::fs::zip::ReadArchive(*fs.Contents(R"(C:\out\logs.zip)"));
  ASSERT_TRUE(entries) << entries.error().Message();
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].Name, "logs/agent.log");
  EXPECT_EQ((*entries)[0].Content, "first line\n");
  EXPECT_EQ((*entries)[1].Name, "logs/sub/Prüfung.log");
  EXPECT_EQ((*entries)[1].Content, big);
  EXPECT_LT(fs.Contents(R"(C:\out\logs.zip)")->size(), 10000u) << "deflated";

  // A missing second file ends the archive after the first entry.
  auto partial = fs.ZipFiles(R"(C:\out\partial.zip)", {R"(C:\logs\agent.log)", R"(C:\logs\missing.log)"});
  ASSERT_FALSE(partial);
  // The missing file's open error becomes the result and still counts as not-exist, while the
  // entry already written stays readable.
  EXPECT_TRUE(fs.IsNotExist(partial.error()));
  auto kept = morvath::common::fs::zip::ReadArchive(*fs.Contents(R"(C:\out\partial.zip)"));
  ASSERT_TRUE(kept) << kept.error().Message();
  ASSERT_EQ(kept->size(), 1u);
  EXPECT_EQ((*kept)[0].Name, "logs/agent.log");

  // The archive cannot be created: that error, unchanged.
  auto noFolder = fs.ZipFiles(R"(C:\nowhere\x.zip)", {R"(C:\logs\agent.log)"});
  ASSERT_FALSE(noFolder);
  EXPECT_EQ(noFolder.error().Message(), R"(open C:\nowhere\x.zip: The system cannot find the path specified.)");
}

// An Output that fails: the failures are gathered with their messages.
class FailingOutput : public morvath::common::fs::zip::Output {
 public:
  // Every write fails and Close fails too, so the writer must report the close failure alongside
  // the write failure rather than drop either.
  Status WriteAt(uint64_t, std::string_view) override { return Fail(Error("disk full")); }
  Status Flush() override { return Ok(); }
  Status Close() override { return Fail(Error("close failed")); }
};

// Serves content from memory with mode 0666 and no time; failClose lets a test make a single
// input's Close fail.
class NamedInput : public morvath::common::fs::zip::Input {
 public:
  explicit NamedInput(bool failClose, std::string content = "abc") : failClose_(failClose), content_(std::move(content)) {}
  Result<morvath::common::fs::zip::InputInfo> Info() override { return morvath::common::fs::zip::InputInfo{static_cast<int64_t>(content_.size()), {}, 0666}; }
  Result<size_t> Read(char* buf, size_t n) override {
    // take falls to 0 once pos_ reaches the size, which ends the input; pos_ never passes the
    // size, so the subtraction cannot wrap.
    size_t take = std::min(n, content_.size() - pos_);
    std::copy_n(content_.data() + pos_, take, buf);
    pos_ += take;
    return take;
  }
  Status Close() override { return failClose_ ? Fail(Error("input close failed")) : Ok(); }

 private:
  bool failClose_;
  std::string content_;
  size_t pos_ = 0;
};

// Writes into a string the caller owns and must keep alive. A write past the end first grows it,
// zero-filling any gap, and a write at an earlier offset overwrites in place.
class MemOutput : public morvath::common::fs::zip::Output {
 public:
  explicit MemOutput(std::string& bytes) : bytes_(bytes) {}
  Status WriteAt(uint64_t offset, std::string_view b) override {
    if (bytes_.size() < offset + b.size()) bytes_.resize(offset + b.size());
    bytes_.replace(offset, b.size(), b);
    return Ok();
  }
  Status Flush() override { return Ok(); }
  Status Close() override { return Ok(); }

 private:
  std::string& bytes_;
};

TEST(Zip, FailuresAreCollectedInOrder) {
  FailingOutput out;
  // Only the input for C:\\a fails to close; all three failures must appear in the one message,
  // each with its prefix.
  auto err = morvath::common::fs::zip::WriteArchive(out, {"C:\\a", "C:\\b"}, [](const std::string& p) -> Result<std::unique_ptr<morvath::common::fs::zip::Input>> {
    return std::make_unique<NamedInput>(p == "C:\\a");
  });
  ASSERT_TRUE(err);
  EXPECT_THAT(err->Message(), HasSubstr("disk full"));
  EXPECT_THAT(err->Message(), HasSubstr("failed to close file: input close failed"));
  EXPECT_THAT(err->Message(), HasSubstr("failed to close zip file: close failed"));
}

TEST(Zip, ReadingRefusesBadArchives) {
  // Refused: climbing, rooted or absolute names, a drive, a "..." component and a colon. Accepted:
  // ".." inside a longer component and a leading dot.
  for (std::string_view name : {"../evil.txt", "a/../../evil.txt", "/etc/x", "\\x", "C:/x", "a/.../b", "a/x:stream"}) {
    EXPECT_FALSE(morvath::common::fs::zip::IsSafeEntryName(name)) << name;
  }
  for (std::string_view name : {"a.txt", "dir/", "a/b/c.txt", "a..b/c", ".hidden"}) {
    EXPECT_TRUE(morvath::common::fs::zip::IsSafeEntryName(name)) << name;
  }

  // The writer takes whatever follows the first separator; a path that climbs
  // makes an entry that a reader must refuse.
  auto archive = [](const std::string& path) {
    // Writes into memory a one-entry archive of 100000 'q' bytes, named after path; writing must
    // succeed even when the name climbs.
    std::string bytes;
    MemOutput out(bytes);
    auto err = morvath::common::fs::zip::WriteArchive(out, {path}, [](const std::string&) -> Result<std::unique_ptr<morvath::common::fs::zip::Input>> {
      return std::make_unique<NamedInput>(false, std::string(100000, 'q'));
    });
    EXPECT_FALSE(err);
    return bytes;
  };
  // C:\..\d\f.txt yields the entry "../d/f.txt", which the reader refuses with exactly this
  // message.
  auto up = morvath::common::fs::zip::ReadArchive(archive(R"(C:\..\d\f.txt)"));
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().Message(), "zip: entry \"../d/f.txt\" would land outside the target folder");

  std::string good = archive(R"(C:\d\f.txt)");
  ASSERT_TRUE(morvath::common::fs::zip::ReadArchive(good));
  // The second argument caps the unpacked size: the 100000-byte entry exceeds 1000, while the call
  // without a cap read the same archive.
  auto bomb = morvath::common::fs::zip::ReadArchive(good, 1000);
  ASSERT_FALSE(bomb);
  EXPECT_THAT(bomb.error().Message(), HasSubstr("larger than 1000 bytes"));

  // A flipped byte, a tail cut by 10 bytes, a few bytes that only begin like an archive and an
  // empty input must all fail to read.
  std::string flipped = good;
  flipped[60] ^= 0x55;  // inside the compressed data
  EXPECT_FALSE(morvath::common::fs::zip::ReadArchive(flipped));
  EXPECT_FALSE(morvath::common::fs::zip::ReadArchive(good.substr(0, good.size() - 10)));
  EXPECT_FALSE(morvath::common::fs::zip::ReadArchive("PK\x03\x04 not really"));
  EXPECT_FALSE(morvath::common::fs::zip::ReadArchive(""));

  // Random damage gives entries or an error, never a crash.
  std::mt19937 gen(99);
  for (int i = 0; i < 2000; ++i) {
    std::string damaged = good;
    for (int e = 0; e < 1 + static_cast<int>(gen() % 4); ++e) damaged[gen() % damaged.size()] = static_cast<char>(gen());
    // 1 << 20 is 1048576 bytes, above the entry's 100000, so the damage decides and not the cap.
    // Any entries returned must still have safe names.
    auto r = morvath::common::fs::zip::ReadArchive(damaged, 1 << 20);
    if (r) {
      for (const auto& entry : *r) EXPECT_TRUE(morvath::common::fs::zip::IsSafeEntryName(entry.Name));
    }
  }
}

// Archives whose entries lie about themselves: each must be refused, whatever
// else is right about it.
TEST(Zip, ReadingRefusesLyingEntries) {
  using testing::BuildZip;
  struct Case {
    std::string what;
    std::string bytes;
    std::string message;
  } cases[] = {
      // Data ends before the declared size; the checksum is of the whole.
      {"stored, cut short", BuildZip({{.name = "a.txt", .content = "hello", .deflate = false, .declaredSize = 28}}),
       "zip: entry \"a.txt\" ends after 5 of its 28 bytes"},
      {"deflated, cut short", BuildZip({{.name = "a.txt", .content = "hello", .declaredSize = 28}}),
       "zip: entry \"a.txt\" ends after 5 of its 28 bytes"},
      // ".." NUL "/x": the part before the NUL is what a file system would use.
      {"NUL in the name", BuildZip({{.name = std::string("..\0/x", 5), .content = "x"}}),
       "zip: entry name \"..\\x00/x\" holds a NUL byte"},
      {"name too long", BuildZip({{.name = std::string(1100, 'n'), .content = "x"}}),
       "zip: an entry name is longer than 1023 bytes"},
  };
  // Each archive must fail with exactly its message: a declared size larger than the data, stored
  // or deflated; a NUL in the name, shown escaped; and a 1100-byte name against the 1023-byte
  // limit.
  for (const auto& c : cases) {
    auto r = zip::ReadArchive(c.bytes);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().Message(), c.message) << c.what;
  }
  // The same stored entry without a false size reads back, so the refusals come from the lies and
  // not from BuildZip.
  auto whole = zip::ReadArchive(BuildZip({{.name = "a.txt", .content = "hello", .deflate = false}}));
  ASSERT_TRUE(whole) << whole.error().Message();
  EXPECT_EQ(whole->at(0).Content, "hello");
}

}  // namespace
}  // namespace morvath::common::fs
