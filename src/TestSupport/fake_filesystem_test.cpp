/*
 * Exercises FakeFileSystem through its public interface: path matching, open flags and handle
 * lifetimes, injected failures with call counts, tree operations, temp folders and the line
 * writer. Each test builds its own fake and seeds it with AddFile or AddDir. It then checks
 * results through the FileSystem methods and through the inspection helpers such as Contents and
 * OpenHandles.
 */
#include "TestSupport/fake_filesystem.h"

#include <gtest/gtest.h>

#include "TestSupport/fake_clock.h"

namespace morvath::testing {
namespace {

using types::kAppend;
using types::kCreate;
using types::kExclusive;
using types::kReadOnly;
using types::kReadWrite;
using types::kTruncate;
using types::kWriteOnly;

TEST(FakeFileSystem, PathsIgnoreCaseAndSlashKind) {
  FakeFileSystem fs;
  fs.AddFile(R"(C:\Data\Log\agent.log)", "x");
  EXPECT_TRUE(fs.Exists("c:/data/LOG/Agent.LOG"));
  EXPECT_TRUE(fs.IsDir(R"(C:\DATA\log\)"));
  EXPECT_EQ(fs.Contents("C:/Data/Log/agent.log"), "x");
  // ReadDir gives the child name as first spelled ("Log"), not as spelled in this query.
  auto names = fs.ReadDir("c:\\data");
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, std::vector<std::string>{"Log"});
}

TEST(FakeFileSystem, OpenFlagsBehaveLikeTheRealOnes) {
  FakeFileSystem fs;
  fs.AddDir(R"(C:\d)");
  // Missing file without create; missing folder even with create.
  auto missing = fs.OpenFile(R"(C:\d\f)", kWriteOnly, 0666);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(fs.IsNotExist(missing.error()));
  EXPECT_EQ(missing.error().Message(), R"(open C:\d\f: The system cannot find the file specified.)");
  auto noFolder = fs.OpenFile(R"(C:\e\f)", kWriteOnly | kCreate, 0666);
  ASSERT_FALSE(noFolder);
  // The folder case is checked by the kept Windows code rather than by the message text.
  EXPECT_TRUE(noFolder.error().HasCode(3));

  auto f = fs.OpenFile(R"(C:\d\f)", kWriteOnly | kCreate | kAppend, 0644);
  ASSERT_TRUE(f);
  ASSERT_TRUE(fs.WriteString(*f, "one\n"));
  auto g = fs.OpenFile(R"(C:\d\f)", kWriteOnly | kAppend, 0644);
  ASSERT_TRUE(g);
  ASSERT_TRUE(fs.WriteString(*g, "two\n"));
  // Both handles append, so each write lands at the current end: f's second write follows g's,
  // giving one, two, three in call order.
  ASSERT_TRUE(fs.WriteString(*f, "three\n"));
  EXPECT_EQ(fs.Contents(R"(C:\d\f)"), "one\ntwo\nthree\n");
  EXPECT_EQ(fs.OpenHandles(R"(C:\d\f)"), 2);

  // An open file cannot be deleted; after closing it can.
  EXPECT_FALSE(fs.Delete(R"(C:\d\f)"));
  ASSERT_TRUE(fs.Close(*f));
  ASSERT_TRUE(fs.Close(*g));
  // Once closed, a handle can be neither closed again nor written to.
  EXPECT_FALSE(fs.Close(*g)) << "closing twice is an error";
  EXPECT_FALSE(fs.WriteString(*g, "late"));

  // Exclusive create fails because the file already exists.
  EXPECT_FALSE(fs.OpenFile(R"(C:\d\f)", kReadWrite | kCreate | kExclusive, 0600));
  auto t = fs.OpenFile(R"(C:\d\f)", kReadWrite | kTruncate, 0600);
  ASSERT_TRUE(t);
  // Truncation happens at open time, before any write.
  EXPECT_EQ(fs.Contents(R"(C:\d\f)"), "");
  auto ro = fs.OpenFile(R"(C:\d\f)", kReadOnly, 0);
  ASSERT_TRUE(ro);
  EXPECT_FALSE(fs.WriteString(*ro, "x"));
  EXPECT_FALSE(fs.Close(nullptr));
}

TEST(FakeFileSystem, FailuresAreInjectedAndCallsRecorded) {
  FakeClock clock;
  FakeFileSystem fs(&clock);
  fs.AddDir(R"(C:\d)");
  fs.FailNext("OpenFile", Error("disk on fire"));
  auto first = fs.OpenFile(R"(C:\d\a)", kWriteOnly | kCreate, 0666);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Message(), "disk on fire");
  // FailNext is used up by the first call, so the same call now succeeds.
  EXPECT_TRUE(fs.OpenFile(R"(C:\d\a)", kWriteOnly | kCreate, 0666));

  // The path is spelled differently from the calls below, yet matches them because the fake
  // compares paths ignoring case and slash kind.
  fs.FailOperationOn("WriteFile", R"(c:/D/b)", Error("denied"));
  EXPECT_FALSE(fs.WriteFile(R"(C:\d\b)", "x", 0644));
  EXPECT_FALSE(fs.WriteFile(R"(C:\d\b)", "x", 0644));
  EXPECT_TRUE(fs.WriteFile(R"(C:\d\c)", "x", 0644));
  fs.ClearFailures();
  EXPECT_TRUE(fs.WriteFile(R"(C:\d\b)", "x", 0644));

  EXPECT_EQ(fs.CallCount("OpenFile"), 2);
  // Failed calls are still recorded: OpenFile counts the injected failure and WriteFile counts
  // both denied attempts.
  EXPECT_EQ(fs.CallCount("WriteFile"), 4);
  // Calls keeps the path as the caller passed it; the first entry is the failed OpenFile.
  EXPECT_EQ(fs.Calls().front().Path, R"(C:\d\a)");

  // An injected not-found error is what IsPathPresent turns into "absent".
  fs.FailNext("IsPathPresent", Error::NotExist("gone"));
  auto present = fs.IsPathPresent(R"(C:\d\a)");
  ASSERT_TRUE(present);
  EXPECT_FALSE(*present);
  fs.FailNext("IsPathPresent", Error("access denied"));
  auto denied = fs.IsPathPresent(R"(C:\d\a)");
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().Message(), "error checking whether path exists: access denied");
}

TEST(FakeFileSystem, TreeOperations) {
  FakeFileSystem fs;
  fs.AddFile(R"(C:\r\b\z.txt)", "1");
  fs.AddFile(R"(C:\r\a.txt)", "22");
  fs.AddFile(R"(C:\r\b\c\y.txt)", "");
  fs.AddFile(R"(C:\rest.txt)", "");
  auto [files, err] = fs.GetFilesInPath(R"(C:\r)");
  EXPECT_FALSE(err);
  // Only files come back, recursively and in key order; C:\rest.txt shares the C:\r prefix but is
  // not inside the folder.
  EXPECT_EQ(files, (std::vector<std::string>{R"(C:\r\a.txt)", R"(C:\r\b\c\y.txt)", R"(C:\r\b\z.txt)"}));

  EXPECT_FALSE(fs.Mkdir(R"(C:\x\y)", 0700)) << "parent missing";
  EXPECT_TRUE(fs.MkdirAll(R"(C:\x\y)", 0700));
  // MkdirAll on a folder that already exists succeeds.
  EXPECT_TRUE(fs.MkdirAll(R"(C:\x\y)", 0700));
  EXPECT_FALSE(fs.MkdirAll(R"(C:\r\a.txt\q)", 0700)) << "a file is in the way";
  EXPECT_FALSE(fs.Delete(R"(C:\r\b)")) << "not empty";

  auto size = fs.Size(R"(C:\r\a.txt)");
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, 2);
  ASSERT_TRUE(fs.RemoveAll(R"(C:\r)"));
  EXPECT_TRUE(fs.RemoveAll(R"(C:\r)")) << "missing is no error";
  EXPECT_FALSE(fs.Exists(R"(C:\r\b\z.txt)"));
  EXPECT_TRUE(fs.Exists(R"(C:\rest.txt)"));
}

TEST(FakeFileSystem, TempFilesAndLineWriter) {
  FakeFileSystem fs;
  auto dir = fs.TempDir(R"(C:\t)", "Morvath");
  ASSERT_TRUE(dir);
  EXPECT_TRUE(fs.IsDir(*dir));
  EXPECT_TRUE(dir->starts_with(R"(C:\t\Morvath)"));
  auto blank = fs.TempDir(R"(C:\u)", "  ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Message(), "prefix for temp directory can't be empty");
  // A whitespace-only prefix counts as empty, and the check runs before the folder would be
  // created.
  EXPECT_FALSE(fs.Exists(R"(C:\u)"));

  fs.AddFile(R"(C:\t\script.txt)", "");
  ASSERT_TRUE(fs.WriteToFile(R"(C:\t\script.txt)", {"select disk 0", "extend"}));
  // Lines are joined by "\n" with no trailing newline.
  EXPECT_EQ(fs.Contents(R"(C:\t\script.txt)"), "select disk 0\nextend");
  // WriteToFile does not create a missing file, even when its folder exists.
  EXPECT_FALSE(fs.WriteToFile(R"(C:\t\none.txt)", {"x"}));
  EXPECT_FALSE(fs.Exists(R"(C:\t\none.txt)"));
}

}  // namespace
}  // namespace morvath::testing
