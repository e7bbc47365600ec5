/*
 * Tests the writeFile task on a fake file system, with C:\Windows as the only protected root and
 * an environment map for %NAME% expansion. It covers five areas: decoding and refusals with their
 * places; folder creation and exact content; replacing an existing file, including with empty
 * content; stat and mkdir failures; and a write that fails in any of several file operations.
 */
#include "Agent/task/writefile/writefile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Common/config/paths.h"
#include "TestSupport/fake_util.h"

namespace morvath::agent::task::writefile {
namespace {

using ::testing::ElementsAre;

// Absolute, cleaned paths: enough for the protected-root check here.
Result<std::string> Normalize(std::string_view path) { return morvath::common::config::CleanPath(path); }

class WriteFileTest : public ::testing::Test {
 protected:
  // The refused destinations below are checked against this root, so it must be set before any
  // inputs are decoded.
  morvath::common::config::ScopedPaths paths_{[](morvath::common::config::PathValues& p) { p.ProtectedRoots = {R"(C:\Windows)"}; }};

  // Loads one-item YAML and returns its task, or null when loading fails or gives other than one
  // task.
  std::shared_ptr<WriteFile> One(const std::string& yaml) {
    auto tasks = InitializeWriteFile(TaskInputs(yaml, &environment_), f_.util);
    EXPECT_TRUE(tasks) << tasks.error().Message();
    if (!tasks || tasks->size() != 1) return nullptr;
    return std::dynamic_pointer_cast<WriteFile>(tasks->front());
  }

  testing::FakeUtil f_;
  // The keys are upper case, yet the inputs' %ProgramData% and %SystemRoot% expand, as the
  // expected paths show.
  EnvironmentExpansion environment_{{{"SYSTEMROOT", R"(C:\Windows)"}, {"PROGRAMDATA", R"(C:\ProgramData)"}}, nullptr};
  // Normalize cleans the path, so C:\Temp\..\WINDOWS\x.dll reduces to a path under the protected
  // root and is refused, despite its different case.
  ScopedPathNormalizer normalizer_{Normalize};
};

TEST_F(WriteFileTest, Inputs) {
  auto tasks = InitializeWriteFile(TaskInputs(R"(
- frequency: once
  destination: '%ProgramData%\App\settings.ini'
  content: "a=1\r\n"
- frequency: always
  destination: D:\empty.txt
)", &environment_), f_.util);
  // The second item has no content key; that is accepted, and its content is empty.
  ASSERT_TRUE(tasks) << tasks.error().Message();
  ASSERT_EQ(tasks->size(), 2u);
  auto first = std::dynamic_pointer_cast<WriteFile>((*tasks)[0]);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Destination.str(), R"(C:\ProgramData\App\settings.ini)");
  EXPECT_EQ(first->Content, "a=1\r\n");
  // The frequency text "once" is reported back as Frequency::Once.
  EXPECT_EQ(first->InputFrequency(), Frequency::Once);

  // Column 3 points at the item's mapping; column 34 points at the destination value.
  const std::pair<std::string, std::string> refused[] = {
      {"[]", "Expected required valid 'inputs' for writeFile task (line 1, column 1)"},
      {"- {frequency: once, content: x}", "Expected required field 'destination' for writeFile task (line 1, column 3)"},
      {"- {destination: 'D:\\a.txt'}", "Expected required field 'frequency' for writeFile task (line 1, column 3)"},
      // Never under the Windows folder, however it is spelled.
      {"- {frequency: once, destination: '%SystemRoot%\\System32\\drivers\\etc\\hosts'}",
       R"(can't use 'C:\Windows' in path (line 1, column 34))"},
      {"- {frequency: once, destination: 'C:\\Temp\\..\\WINDOWS\\x.dll'}", R"(can't use 'C:\Windows' in path (line 1, column 34))"},
  };
  for (const auto& [yaml, want] : refused) {
    auto r = InitializeWriteFile(TaskInputs(yaml, &environment_), f_.util);
    ASSERT_FALSE(r) << yaml;
    EXPECT_EQ(r.error().Message(), want) << yaml;
  }
}

TEST_F(WriteFileTest, CreatesTheFolderChainAndWritesTheContentExactly) {
  // Content is written as decoded: "line"(4) + CR LF(2) + "%TEMP%"(6, not expanded) + space(1) + é
  // as two UTF-8 bytes(2) = 15 bytes, the count in the log line.
  auto task = One("- {frequency: once, destination: 'D:\\a\\b\\c\\file.txt', content: \"line\\r\\n%TEMP% \\u00e9\"}");
  ASSERT_TRUE(task);
  auto status = task->Execute(f_.util, TaskStatus::Pending, Stage::PostReady);
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_EQ(*status, TaskStatus::Success);
  EXPECT_TRUE(f_.file->IsDir(R"(D:\a\b\c)"));
  EXPECT_EQ(f_.file->Contents(R"(D:\a\b\c\file.txt)"), "line\r\n%TEMP% \xC3\xA9");
  // No handle on the file is left open after Execute.
  EXPECT_EQ(f_.file->OpenHandles(R"(D:\a\b\c\file.txt)"), 0);
  // The content may be a secret: the log gives its length only.
  EXPECT_THAT(f_.logger->Messages(types::LogKind::kInfo),
              ElementsAre(R"(Start executing write file task for content of 15 bytes, destination:D:\a\b\c\file.txt, frequency:once)",
                          "Write file executed successfully"));
}

TEST_F(WriteFileTest, ReplacesAnExistingFileAndWritesEmptyContent) {
  f_.file->AddFile(R"(D:\x\old.txt)", "a much longer previous content");
  // The old content is longer than "new", and the result is exactly "new", so the file is replaced
  // rather than overwritten from its start.
  auto task = One("- {frequency: always, destination: 'D:\\x\\old.txt', content: new}");
  ASSERT_TRUE(task);
  ASSERT_TRUE(task->Execute(f_.util, TaskStatus::Pending, Stage::PostReady));
  EXPECT_EQ(f_.file->Contents(R"(D:\x\old.txt)"), "new");

  // An item with no content writes an empty file over the existing one. Execute does not depend on
  // the stage it is given.
  auto empty = One("- {frequency: always, destination: 'D:\\x\\old.txt'}");
  ASSERT_TRUE(empty);
  ASSERT_TRUE(empty->Execute(f_.util, TaskStatus::Pending, Stage::PostReadyUserData));
  EXPECT_EQ(f_.file->Contents(R"(D:\x\old.txt)"), "");
}

TEST_F(WriteFileTest, Failures) {
  auto task = One("- {frequency: once, destination: 'D:\\dir\\f.txt', content: data}");
  ASSERT_TRUE(task);

  // Code 5 is not a "does not exist" error, so the stat error comes back unwrapped and D:\dir is
  // never created.
  f_.file->FailNext("Stat", Error::WithCode("Access is denied.", 5));
  auto status = task->Execute(f_.util, TaskStatus::Pending, Stage::PostReady);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Message(), "Access is denied.");
  EXPECT_FALSE(f_.file->Exists(R"(D:\dir)"));

  // D:\dir still does not exist, so the stat fails as not-existing, MkdirAll runs, and its failure
  // is returned unwrapped.
  f_.file->FailNext("MkdirAll", Error("The device is not ready."));
  status = task->Execute(f_.util, TaskStatus::Pending, Stage::PostReady);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Message(), "The device is not ready.");
}

// A write that fails part way (a full disk, a device error), in whichever
// operation it shows, leaves the file that was there as it was.
TEST_F(WriteFileTest, AFailedWriteKeepsTheExistingFile) {
  const std::string path = R"(D:\dir\f.txt)";
  auto task = One("- {frequency: always, destination: 'D:\\dir\\f.txt', content: new content}");
  ASSERT_TRUE(task);
  const Error full = Error::WithCode("There is not enough space on the disk.", 112);
  int failed = 0;
  // Each round restores the old file and makes one operation fail on the path. An operation the
  // write does not use leaves the write successful, hence the success branch. EXPECT_GT below
  // requires at least one of them to lie on the write's path.
  for (const char* op : {"Create", "OpenFile", "WriteString", "WriteAt", "Truncate", "Sync", "WriteFile"}) {
    f_.file->AddFile(path, "working content");
    f_.file->FailOperationOn(op, path, full);
    auto status = task->Execute(f_.util, TaskStatus::Pending, Stage::PostReady);
    // Failures are cleared right after Execute, so they cannot leak into the next round.
    f_.file->ClearFailures();
    if (status) {
      EXPECT_EQ(f_.file->Contents(path), "new content") << op;
      continue;
    }
    ++failed;
    EXPECT_EQ(status.error().Message(), "Failed to write file: There is not enough space on the disk.") << op;
    EXPECT_EQ(f_.file->Contents(path), "working content") << op;
    EXPECT_EQ(f_.file->OpenHandles(path), 0) << op;
  }
  EXPECT_GT(failed, 0);
  // Only the folder and the file remain, so no temporary file is left after any round.
  EXPECT_THAT(f_.file->AllPaths(), ElementsAre(R"(D:\dir)", path)) << "nothing is left beside the file";
}

}  // namespace
}  // namespace morvath::agent::task::writefile
