/*
 * Runs the shared FileSystem conformance table against the in-memory fake. Each test drives one
 * behaviour through fs() and checks exact messages, Windows codes and IsNotExist, with the message
 * text built from the environment's own wording of a code. Failure cases are gathered as named
 * closures and checked by one helper, so a new case needs only its call, operation, path and code.
 * The paths fixture from SetUp points the local temp folder under the root, and the temp-name test
 * relies on that.
 */
#include "TestSupport/filesystem_conformance.h"

#include <gmock/gmock.h>

#include <pugixml.hpp>

#include "Common/syserror/syserror.h"
#include "TestSupport/fake_filesystem.h"

namespace morvath::testing {
namespace {

namespace syserror = morvath::common::syserror;
using ::testing::ElementsAre;
using types::kAppend;
using types::kCreate;
using types::kExclusive;
using types::kReadOnly;
using types::kReadWrite;
using types::kTruncate;
using types::kWriteOnly;

// Turns a Status or Result into an optional error so both kinds of call fit one case table.
// Success becomes an empty MaybeError.
MaybeError ErrorOf(const Status& s) { return s ? MaybeError() : MaybeError(s.error()); }
template <class T>
MaybeError ErrorOf(const Result<T>& r) {
  return r ? MaybeError() : MaybeError(r.error());
}

// One expected failure: the call to make, plus the operation, path and code that the message "<op>
// <path>: <text>" and the error code must show.
struct Failing {
  std::string name;
  std::function<MaybeError()> call;
  std::string op;    // of the message
  std::string path;  // of the message
  uint32_t code;
};

// Every case must fail, carry exactly the composed message and the code, and be classed as
// not-existing exactly when its code is a not-found code. An unexpected success ends the helper
// through ASSERT_TRUE, so later cases are not run.
void ExpectFailures(FileSystemConformance& t, const std::vector<Failing>& cases,
                    const std::function<std::string(std::string_view, const std::string&, uint32_t)>& message,
                    types::FileSystem& fs) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MaybeError err = c.call();
    ASSERT_TRUE(err) << "succeeded";
    EXPECT_EQ(err->Message(), message(c.op, c.path, c.code));
    EXPECT_EQ(err->Code(), c.code);
    // IsNotExist must agree with the code's own not-found classification, so a refusal cannot pass
    // for a missing path, nor the reverse.
    EXPECT_EQ(fs.IsNotExist(*err), morvath::common::syserror::IsNotFoundCode(c.code));
  }
  (void)t;
}

TEST_P(FileSystemConformance, MissingPathsFailAsNotExisting) {
  // A missing file in an existing folder gives kErrorFileNotFound, while a file under a missing
  // folder gives kErrorPathNotFound. Every operation below must tell the two apart.
  const std::string file = At("none.txt");
  const std::string inMissing = At("no-folder\\none.txt");
  pugi::xml_document doc;
  std::vector<Failing> cases;
  for (const auto& [path, code] : {std::pair{file, morvath::common::syserror::kErrorFileNotFound},
                                   std::pair{inMissing, morvath::common::syserror::kErrorPathNotFound}}) {
    // Copies are needed because the closures run after this loop ends, when the initializer list
    // and its bindings are gone. The path is captured by value and the code is stored in the case.
    const std::string p = path;
    const uint32_t k = code;
    // Reads report op "open"; Stat and Size report the system call they stand for, and the listing
    // and link checks report "lstat".
    cases.push_back({"OpenFile " + p, [&, p] { return ErrorOf(fs().OpenFile(p, kReadOnly, 0)); }, "open", p, k});
    cases.push_back({"ReadFile " + p, [&, p] { return ErrorOf(fs().ReadFile(p)); }, "open", p, k});
    cases.push_back({"ReadFileToUTF8 " + p, [&, p] { return ErrorOf(fs().ReadFileToUTF8(p)); }, "open", p, k});
    cases.push_back({"ReadXmlFromFile " + p, [&, p] { return ErrorOf(fs().ReadXmlFromFile(doc, p)); }, "open", p, k});
    cases.push_back({"Stat " + p, [&, p] { return ErrorOf(fs().Stat(p)); }, "CreateFile", p, k});
    cases.push_back({"Size " + p, [&, p] { return ErrorOf(fs().Size(p)); }, "GetFileAttributesEx", p, k});
    cases.push_back({"Delete " + p, [&, p] { return ErrorOf(fs().Delete(p)); }, "remove", p, k});
    cases.push_back({"Truncate " + p, [&, p] { return ErrorOf(fs().Truncate(p, 0)); }, "truncate", p, k});
    cases.push_back({"WriteToFile " + p, [&, p] { return ErrorOf(fs().WriteToFile(p, {"x"})); }, "open", p, k});
    // GetFilesInPath returns a (files, error) pair, so its error is taken directly rather than
    // through ErrorOf.
    cases.push_back({"GetFilesInPath " + p, [&, p] { return fs().GetFilesInPath(p).second; }, "lstat", p, k});
    cases.push_back({"IsLink " + p, [&, p] { return ErrorOf(fs().IsLink(p)); }, "lstat", p, k});
  }
  // Creating needs the folder.
  cases.push_back({"OpenFile create", [&] { return ErrorOf(fs().OpenFile(inMissing, kWriteOnly | kCreate, 0666)); },
                   "open", inMissing, morvath::common::syserror::kErrorPathNotFound});
  cases.push_back({"Create", [&] { return ErrorOf(fs().Create(inMissing)); }, "open", inMissing,
                   morvath::common::syserror::kErrorPathNotFound});
  cases.push_back({"WriteFile", [&] { return ErrorOf(fs().WriteFile(inMissing, "x", 0644)); }, "open", inMissing,
                   morvath::common::syserror::kErrorPathNotFound});
  // Mkdir makes no parents. A missing parent gives kErrorPathNotFound on the path asked for, not
  // on the parent.
  cases.push_back({"Mkdir", [&] { return ErrorOf(fs().Mkdir(At("no-folder\\sub"), 0700)); }, "mkdir",
                   At("no-folder\\sub"), morvath::common::syserror::kErrorPathNotFound});
  ExpectFailures(*this, cases, [this](auto op, auto& path, auto code) { return PathMessage(op, path, code); }, fs());

  // These calls report absence without failing: IsPathPresent gives false and RemoveAll succeeds.
  // ReadDir, by contrast, fails as not-existing with an "open" message.
  for (const std::string& path : {file, inMissing, At("no-folder")}) {
    SCOPED_TRACE(path);
    auto present = fs().IsPathPresent(path);
    ASSERT_TRUE(present) << present.error().Message();
    EXPECT_FALSE(*present);
    EXPECT_TRUE(fs().RemoveAll(path)) << "a missing path is no error";
    auto list = fs().ReadDir(path);
    ASSERT_FALSE(list);
    EXPECT_TRUE(fs().IsNotExist(list.error())) << list.error().Message();
    EXPECT_TRUE(list.error().Message().starts_with("open " + path + ": ")) << list.error().Message();
  }
  // None of the failed create attempts above may have left the missing folder behind.
  EXPECT_FALSE(*fs().IsPathPresent(At("no-folder"))) << "nothing was created on the way";
}

// IsLink must answer false, without an error, for an ordinary folder and an ordinary file.
TEST_P(FileSystemConformance, PlainFilesAndFoldersAreNoLinks) {
  ASSERT_TRUE(fs().Mkdir(At("plain"), 0700));
  ASSERT_TRUE(fs().WriteFile(At("plain\\f.txt"), "x", 0644));
  for (const std::string& path : {At("plain"), At("plain\\f.txt")}) {
    auto link = fs().IsLink(path);
    ASSERT_TRUE(link) << link.error().Message();
    EXPECT_FALSE(*link) << path;
  }
}

// An operation that meets an existing entry or the wrong kind of entry must fail with the system's
// code. A file where a folder is needed gives kErrorDirectory for MkdirAll and ReadDir, but a
// plain Mkdir onto a file gives kErrorAlreadyExists.
TEST_P(FileSystemConformance, WhatIsInTheWayIsRefusedWithTheSystemsCode) {
  const std::string dir = At("dir");
  const std::string file = At("file.txt");
  ASSERT_TRUE(fs().Mkdir(dir, 0700));
  ASSERT_TRUE(fs().WriteFile(At("dir\\inner.txt"), "in", 0644));
  ASSERT_TRUE(fs().WriteFile(file, "content", 0644));
  // MkdirAll through a file reports the file itself, the first component that is not a folder,
  // rather than the full path asked for.
  const std::vector<Failing> cases = {
      {"Mkdir over a folder", [&] { return ErrorOf(fs().Mkdir(dir, 0700)); }, "mkdir", dir,
       morvath::common::syserror::kErrorAlreadyExists},
      {"Mkdir over a file", [&] { return ErrorOf(fs().Mkdir(file, 0700)); }, "mkdir", file,
       morvath::common::syserror::kErrorAlreadyExists},
      {"MkdirAll over a file", [&] { return ErrorOf(fs().MkdirAll(file, 0700)); }, "mkdir", file,
       morvath::common::syserror::kErrorDirectory},
      {"MkdirAll through a file", [&] { return ErrorOf(fs().MkdirAll(At("file.txt\\sub\\deeper"), 0700)); }, "mkdir",
       file, morvath::common::syserror::kErrorDirectory},
      {"exclusive create", [&] { return ErrorOf(fs().OpenFile(file, kReadWrite | kCreate | kExclusive, 0600)); },
       "open", file, morvath::common::syserror::kErrorFileExists},
      {"OpenFile of a folder", [&] { return ErrorOf(fs().OpenFile(dir, kReadOnly, 0)); }, "open", dir,
       morvath::common::syserror::kErrorAccessDenied},
      {"ReadFile of a folder", [&] { return ErrorOf(fs().ReadFile(dir)); }, "open", dir,
       morvath::common::syserror::kErrorAccessDenied},
      {"Truncate of a folder", [&] { return ErrorOf(fs().Truncate(dir, 0)); }, "truncate", dir,
       morvath::common::syserror::kErrorAccessDenied},
      {"WriteFile over a folder", [&] { return ErrorOf(fs().WriteFile(dir, "x", 0644)); }, "open", dir,
       morvath::common::syserror::kErrorAccessDenied},
      {"Delete of a full folder", [&] { return ErrorOf(fs().Delete(dir)); }, "remove", dir,
       morvath::common::syserror::kErrorDirNotEmpty},
      {"ReadDir of a file", [&] { return ErrorOf(fs().ReadDir(file)); }, "open", file, morvath::common::syserror::kErrorDirectory},
      {"Truncate to a negative size", [&] { return ErrorOf(fs().Truncate(file, -1)); }, "truncate", file,
       morvath::common::syserror::kErrorNegativeSeek},
  };
  ExpectFailures(*this, cases, [this](auto op, auto& path, auto code) { return PathMessage(op, path, code); }, fs());
  // None of the refused calls may change content: the file and the folder's inner file keep what
  // they had.
  EXPECT_EQ(fs().ReadFile(file).value_or("?"), "content") << "nothing failed half-way";
  EXPECT_EQ(fs().ReadFile(At("dir\\inner.txt")).value_or("?"), "in");
  // Unlike Mkdir above, MkdirAll succeeds on a folder that already exists.
  EXPECT_TRUE(fs().MkdirAll(dir, 0700)) << "an existing folder is no error";
}

TEST_P(FileSystemConformance, ReadOnlyFilesRefuseWritesButNotReads) {
  const std::string file = At("locked.txt");
  ASSERT_TRUE(fs().WriteFile(file, "kept", 0444));
  // Mode 0444 makes the file read-only, and Stat must report that same mode back.
  auto info = fs().Stat(file);
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->Mode, 0444u);
  // Where read-only is not enforced, the file is removed before skipping, so the root is left
  // empty.
  if (!env_->EnforcesReadOnly()) {
    EXPECT_TRUE(fs().RemoveAll(file));
    GTEST_SKIP() << "this system lets every write through (Wine run as root)";
  }
  const std::vector<Failing> cases = {
      {"OpenFile for writing", [&] { return ErrorOf(fs().OpenFile(file, kWriteOnly, 0)); }, "open", file,
       morvath::common::syserror::kErrorAccessDenied},
      {"Create", [&] { return ErrorOf(fs().Create(file)); }, "open", file, morvath::common::syserror::kErrorAccessDenied},
      {"WriteFile", [&] { return ErrorOf(fs().WriteFile(file, "new", 0644)); }, "open", file,
       morvath::common::syserror::kErrorAccessDenied},
      {"WriteToFile", [&] { return ErrorOf(fs().WriteToFile(file, {"new"})); }, "open", file,
       morvath::common::syserror::kErrorAccessDenied},
      {"Truncate", [&] { return ErrorOf(fs().Truncate(file, 0)); }, "truncate", file, morvath::common::syserror::kErrorAccessDenied},
      {"Delete", [&] { return ErrorOf(fs().Delete(file)); }, "remove", file, morvath::common::syserror::kErrorAccessDenied},
  };
  ExpectFailures(*this, cases, [this](auto op, auto& path, auto code) { return PathMessage(op, path, code); }, fs());
  EXPECT_EQ(fs().ReadFile(file).value_or("?"), "kept");
  // RemoveAll deletes the same file that Delete refused above.
  EXPECT_TRUE(fs().RemoveAll(file)) << "RemoveAll takes read-only files too";
  EXPECT_FALSE(*fs().IsPathPresent(file));
}

TEST_P(FileSystemConformance, AFileHeldOpenIsNeitherReplacedNorRemoved) {
  const std::string dir = At("logs");
  const std::string log = At("logs\\agent.log");
  ASSERT_TRUE(fs().Mkdir(dir, 0700));
  ASSERT_TRUE(fs().WriteFile(log, "old", 0644));
  // The append handle keeps the log open. Until it is closed, each case below must fail and leave
  // the content "old".
  auto held = fs().OpenFile(log, kWriteOnly | kAppend, 0644);
  ASSERT_TRUE(held) << held.error().Message();

  // The replacement is refused by the move over the file, and says so, the
  // removal by the sharing the file was opened with.
  struct Case {
    std::string name;
    std::function<MaybeError()> call;
    std::string op;
    uint32_t code;
  } cases[] = {
      {"WriteFile", [&] { return ErrorOf(fs().WriteFile(log, "new", 0644)); }, "replace", morvath::common::syserror::kErrorAccessDenied},
      {"Delete", [&] { return ErrorOf(fs().Delete(log)); }, "remove", morvath::common::syserror::kErrorSharingViolation},
      {"RemoveAll", [&] { return ErrorOf(fs().RemoveAll(dir)); }, "remove", morvath::common::syserror::kErrorSharingViolation},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MaybeError err = c.call();
    ASSERT_TRUE(err);
    // All three messages name the log itself, including RemoveAll of the folder, which reports the
    // file that blocked it.
    EXPECT_EQ(err->Message(), PathMessage(c.op, log, c.code));
    EXPECT_EQ(err->Code(), c.code);
    EXPECT_EQ(fs().ReadFile(log).value_or("?"), "old");
  }
  // Once the handle is closed, the same replacement and removal succeed.
  ASSERT_TRUE(fs().Close(*held));
  EXPECT_TRUE(fs().WriteFile(log, "new", 0644));
  EXPECT_EQ(fs().ReadFile(log).value_or("?"), "new");
  EXPECT_TRUE(fs().RemoveAll(dir));
}

// Stat reports Windows-style modes rather than the ones passed in: 0777 for a folder and 0666 for
// a writable file, so the 0600 given to WriteFile comes back as 0666.
TEST_P(FileSystemConformance, StatGivesTheWindowsModesAndTheAskedName) {
  ASSERT_TRUE(fs().Mkdir(At("Folder"), 0700));
  ASSERT_TRUE(fs().WriteFile(At("Folder\\Data.bin"), std::string(10, 'x'), 0600));
  struct Case {
    std::string path;
    std::string name;
    uint32_t mode;
    bool dir;
    int64_t size;
  } cases[] = {
      {At("Folder"), "Folder", 0777, true, 0},
      {At("Folder\\Data.bin"), "Data.bin", 0666, false, 10},
      // Names compare without regard to case; the name is the one asked for.
      {At("FOLDER\\DATA.BIN"), "DATA.BIN", 0666, false, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto info = fs().Stat(c.path);
    ASSERT_TRUE(info) << info.error().Message();
    EXPECT_EQ(info->Name, c.name);
    EXPECT_EQ(info->Mode, c.mode);
    EXPECT_EQ(info->IsDir, c.dir);
    EXPECT_EQ(info->Size, c.size);
    EXPECT_EQ(fs().Size(c.path).value_or(-1), c.size);
    EXPECT_TRUE(*fs().IsPathPresent(c.path));
  }
  // A folder asked for in another case still lists its entries with the case they were created
  // with.
  EXPECT_THAT(*fs().ReadDir(At("folder")), ElementsAre("Data.bin")) << "names as created";
}

TEST_P(FileSystemConformance, OpenFilesFollowTheirFlags) {
  const std::string path = At("f.txt");
  // Two append handles on one file interleave: each write goes to the current end, so the three
  // lines appear in call order.
  auto a = fs().OpenFile(path, kWriteOnly | kCreate | kAppend, 0644);
  ASSERT_TRUE(a) << a.error().Message();
  auto b = fs().OpenFile(path, kWriteOnly | kAppend, 0644);
  ASSERT_TRUE(b) << b.error().Message();
  ASSERT_TRUE(fs().WriteString(*a, "one\n"));
  ASSERT_TRUE(fs().WriteString(*b, "two\n"));
  ASSERT_TRUE(fs().WriteString(*a, "three\n"));
  ASSERT_TRUE(fs().Sync(*a));
  EXPECT_EQ(fs().ReadFile(path).value_or("?"), "one\ntwo\nthree\n") << "readable while held open";
  EXPECT_EQ(fs().Name(*a), path);
  // WriteAt on an append handle is refused with this fixed message, which carries no path.
  EXPECT_EQ(fs().WriteAt(*a, "x", 0).error().Message(), "os: invalid use of WriteAt on file opened with O_APPEND");
  ASSERT_TRUE(fs().Close(*a));
  ASSERT_TRUE(fs().Close(*b));

  // After Close, every call on `b` fails with its op and the path in front of "file already
  // closed"; closing a null handle gives only "invalid argument".
  struct Case {
    std::string name;
    std::function<MaybeError()> call;
    std::string message;
  } closed[] = {
      {"Close", [&] { return ErrorOf(fs().Close(*b)); }, "close " + path + ": file already closed"},
      {"WriteString", [&] { return ErrorOf(fs().WriteString(*b, "x")); }, "write " + path + ": file already closed"},
      {"WriteAt", [&] { return ErrorOf(fs().WriteAt(*b, "x", 0)); }, "write " + path + ": file already closed"},
      {"Sync", [&] { return ErrorOf(fs().Sync(*b)); }, "sync " + path + ": file already closed"},
      {"Close of nothing", [&] { return ErrorOf(fs().Close(nullptr)); }, "invalid argument"},
  };
  for (const auto& c : closed) {
    SCOPED_TRACE(c.name);
    MaybeError err = c.call();
    ASSERT_TRUE(err);
    EXPECT_EQ(err->Message(), c.message);
  }

  // A read-only handle refuses writes with the access-denied code, reported under op "write".
  auto reader = fs().OpenFile(path, kReadOnly, 0);
  ASSERT_TRUE(reader);
  auto refused = fs().WriteString(*reader, "x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), PathMessage("write", path, morvath::common::syserror::kErrorAccessDenied));
  EXPECT_TRUE(refused.error().HasCode(morvath::common::syserror::kErrorAccessDenied));
  ASSERT_TRUE(fs().Close(*reader));

  // Worked sequence: "abcdef", then XY at offset 1 gives "aXYdef". "!" then goes at offset 6,
  // where WriteString left off rather than after the WriteAt. Z at 9 leaves offsets 7 and 8 as
  // zeros, ten bytes in all.
  auto c = fs().Create(path);
  ASSERT_TRUE(c);
  EXPECT_EQ(fs().ReadFile(path).value_or("?"), "") << "Create empties the file";
  ASSERT_TRUE(fs().WriteString(*c, "abcdef"));
  ASSERT_TRUE(fs().WriteAt(*c, "XY", 1));
  ASSERT_TRUE(fs().WriteString(*c, "!")) << "goes on where WriteString left off";
  ASSERT_TRUE(fs().WriteAt(*c, "Z", 9)) << "past the end: the gap reads as zeros";
  // A negative offset has its own message under op "writeat", distinct from the "write" op used
  // for closed handles.
  EXPECT_EQ(fs().WriteAt(*c, "x", -1).error().Message(), "writeat " + path + ": negative offset");
  ASSERT_TRUE(fs().Close(*c));
  EXPECT_EQ(fs().ReadFile(path).value_or("?"), std::string("aXYdef!\0\0Z", 10));
  // Truncating to 3 cuts the file to "aXY"; truncating to 5 then grows it with two zero bytes.
  ASSERT_TRUE(fs().Truncate(path, 3));
  EXPECT_EQ(fs().ReadFile(path).value_or("?"), "aXY");
  ASSERT_TRUE(fs().Truncate(path, 5));
  EXPECT_EQ(fs().ReadFile(path).value_or("?"), std::string("aXY\0\0", 5));

  // WriteToFile writes over the start and keeps the rest.
  ASSERT_TRUE(fs().WriteToFile(path, {"12", "3"}));
  // The lines are joined with newlines into "12\n3", four bytes written over "aXY\0\0". The fifth
  // byte, a zero, stays, and the file is not shortened.
  EXPECT_EQ(fs().ReadFile(path).value_or("?"), std::string("12\n3\0", 5));
}

// Listings sort by byte value, so upper-case "B2" comes before "b". GetFilesInPath gives full
// paths of files only, descending into subfolders, and the empty folder adds nothing.
TEST_P(FileSystemConformance, ListingsAndWalksAreInNameOrder) {
  // MkdirAll of the parent makes each nested folder before the file is written into it.
  for (const char* rel : {"t\\b\\c\\f.txt", "t\\z.txt", "t\\b\\y.txt", "t\\B2\\a.txt"})
    ASSERT_TRUE(fs().MkdirAll(morvath::common::config::ParentPath(At(rel)), 0700) && fs().WriteFile(At(rel), "1", 0644)) << rel;
  ASSERT_TRUE(fs().Mkdir(At("t\\empty"), 0700));
  EXPECT_THAT(*fs().ReadDir(At("t")), ElementsAre("B2", "b", "empty", "z.txt"));
  auto [files, err] = fs().GetFilesInPath(At("t"));
  EXPECT_FALSE(err) << err->Message();
  EXPECT_THAT(files, ElementsAre(At("t\\B2\\a.txt"), At("t\\b\\c\\f.txt"), At("t\\b\\y.txt"), At("t\\z.txt")));
  // GetFilesInPath of a file gives just that file.
  EXPECT_THAT(fs().GetFilesInPath(At("t\\z.txt")).first, ElementsAre(At("t\\z.txt")));
  EXPECT_THAT(*fs().ReadDir(At("t\\empty")), ::testing::IsEmpty());
  ASSERT_TRUE(fs().Delete(At("t\\empty"))) << "an empty folder is deleted";
  ASSERT_TRUE(fs().RemoveAll(At("t")));
  EXPECT_FALSE(*fs().IsPathPresent(At("t")));
}

TEST_P(FileSystemConformance, TemporaryNamesAreFreshAndUnderTheLocalTempFolder) {
  // The prefix is checked before anything is made: a prefix of only white space fails, and the
  // local temp folder is still absent afterwards.
  auto blank = fs().TempDir("", " \t");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Message(), "prefix for temp directory can't be empty");
  EXPECT_FALSE(*fs().IsPathPresent(morvath::common::config::Paths().LocalTempDir)) << "nothing made before the check";

  // An empty folder argument means the local temp folder from Paths(), which SetUp placed under
  // the root. It is made on demand, and two calls give distinct names.
  auto d1 = fs().TempDir("", "Morvath");
  auto d2 = fs().TempDir("", "Morvath");
  ASSERT_TRUE(d1 && d2);
  EXPECT_NE(*d1, *d2);
  EXPECT_EQ(morvath::common::config::ParentPath(*d1), morvath::common::config::Paths().LocalTempDir);
  EXPECT_TRUE(morvath::common::config::BaseName(*d1).starts_with("Morvath"));
  // A "*" marks where the varying part goes: "run-*-x" gives names that start "run-", end "-x",
  // and are longer than the six fixed characters.
  auto own = fs().TempDir(At("own"), "run-*-x");
  ASSERT_TRUE(own) << own.error().Message();
  EXPECT_EQ(morvath::common::config::ParentPath(*own), At("own"));
  const std::string ownName = morvath::common::config::BaseName(*own);
  EXPECT_TRUE(ownName.starts_with("run-") && ownName.ends_with("-x") && ownName.size() > 6) << ownName;

  // TempFile follows the same pattern rule, lies in the local temp folder, and returns a handle
  // open for writing.
  auto f = fs().TempFile("script-*.ps1");
  ASSERT_TRUE(f) << f.error().Message();
  const std::string name = morvath::common::config::BaseName(fs().Name(*f));
  EXPECT_TRUE(name.starts_with("script-") && name.ends_with(".ps1")) << name;
  EXPECT_EQ(morvath::common::config::ParentPath(fs().Name(*f)), morvath::common::config::Paths().LocalTempDir);
  ASSERT_TRUE(fs().WriteString(*f, "x"));
  ASSERT_TRUE(fs().Close(*f));
  // Name still gives the path after the handle is closed, so the written byte can be read back.
  EXPECT_EQ(fs().ReadFile(fs().Name(*f)).value_or("?"), "x");
  // A pattern containing a path separator is refused.
  EXPECT_FALSE(fs().TempFile("a\\b*"));

  // A file where the folder should be.
  ASSERT_TRUE(fs().WriteFile(At("plain"), "", 0644));
  // A file where the folder should be makes TempDir fail with the mkdir kErrorDirectory message
  // naming that file.
  auto blocked = fs().TempDir(At("plain"), "x");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().Message(), PathMessage("mkdir", At("plain"), morvath::common::syserror::kErrorDirectory));
}

// The fake, on the same table.
class FakeEnv : public FileSystemEnv {
 public:
  // The root is added at construction, since Root must name an empty folder that exists.
  FakeEnv() { fs_.AddDir(Root()); }
  types::FileSystem& fs() override { return fs_; }
  std::string Root() override { return R"(C:\scratch)"; }
  // The standard text for each code is used, so the fake's messages match what PathMessage
  // composes.
  std::string Text(uint32_t code) override { return morvath::common::syserror::StandardText(code); }

 private:
  FakeFileSystem fs_;
};

// FileSystemEnvName names each parameter after its factory's name, here "Fake".
INSTANTIATE_TEST_SUITE_P(Fake, FileSystemConformance,
                         ::testing::Values(FileSystemEnvFactory{"Fake", [] { return std::make_unique<FakeEnv>(); }}),
                         FileSystemEnvName);

}  // namespace
}  // namespace morvath::testing
