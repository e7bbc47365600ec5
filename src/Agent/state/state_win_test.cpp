// The state file with real files under Windows: saves replace the file whole,
// also while another process has it open for reading.
#include <windows.h>

#include <filesystem>
#include <random>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Agent/state/state.h"
#include "Common/fs/standard_file.h"
#include "Common/win/unique_any_win.h"
#include "Dependencies/json/standard_json.h"

namespace morvath::agent::state {
namespace {

using morvath::common::config::Stage;
using morvath::common::states::TaskStatus;
using ::testing::ElementsAre;

// Runs StateFileBinding on the real file system, in a folder of its own under the temp directory
// that is removed after each test.
class StateFileWinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A random number in the folder name keeps runs that share the temp directory apart.
    dir_ = morvath::common::win::Narrow(std::filesystem::temp_directory_path().wstring()) + "\\morvath-state-" +
           std::to_string(std::random_device{}());
    ASSERT_TRUE(files_->MkdirAll(dir_, 0700));
    // Built here because the path depends on dir_. scoped_ then wraps a pointer to this member.
    stateFile_ = StateFileBinding(Path("state.json"), files_);
    scoped_ = std::make_unique<ScopedStateFile>(&stateFile_);
  }
  void TearDown() override {
    // ScopedStateFile is destroyed before the folder is removed, while stateFile_ still exists.
    scoped_.reset();
    EXPECT_TRUE(files_->RemoveAll(dir_));
  }
  std::string Path(std::string_view name) { return dir_ + "\\" + std::string(name); }
  // Gives the error message in angle brackets instead of failing, so a missing file shows up in an
  // equality check.
  std::string Read(std::string_view name) {
    auto r = files_->ReadFile(Path(name));
    return r ? *r : "<" + r.error().Message() + ">";
  }
  // Opens the file for reading as another program might.
  morvath::common::win::UniqueHandle OpenReader(DWORD share) {
    // The share flags decide what a save may do while this handle is open; the tests open it with
    // and without FILE_SHARE_DELETE.
    return morvath::common::win::UniqueHandle(::CreateFileW(morvath::common::win::Wide(Path("state.json")).c_str(), GENERIC_READ, share, nullptr,
                                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  }
  // Reads from the start of the file, at most 65536 bytes, the size of the buffer.
  static std::string ReadAll(HANDLE h) {
    std::string out(1 << 16, '\0');
    DWORD got = 0;
    ::SetFilePointer(h, 0, nullptr, FILE_BEGIN);
    if (!::ReadFile(h, out.data(), static_cast<DWORD>(out.size()), &got, nullptr)) return "<read failed>";
    out.resize(got);
    return out;
  }

  std::shared_ptr<morvath::common::fs::StandardFile> files_ = std::make_shared<morvath::common::fs::StandardFile>();
  std::string dir_;
  StateFileBinding stateFile_;
  std::unique_ptr<ScopedStateFile> scoped_;

  // The state changed in memory, then saved as the run saves it.
  Status Saved(const OverallState& state, Status changed) {
    if (!changed) return changed;
    return stateFile_.Save(state);
  }
  // This AddTask never saves; callers wrap it in Saved.
  static Status AddTask(OverallState& state, Stage stage, const std::string& id) {
    const std::string ids[] = {id};
    auto added = state.AddTaskEntries(stage, ids);
    if (!added) return Fail(added.error());
    return Ok();
  }
  morvath::dependencies::json::StandardJson json_;
};

TEST_F(StateFileWinTest, SaveAndReadBack) {
  OverallState state = NewOverallState();
  ASSERT_TRUE(stateFile_.Create(state));
  ASSERT_TRUE(Saved(state, AddTask(state, Stage::Network, "network-addRoutes-0")));
  ASSERT_TRUE(Saved(state, state.SetTaskStatus("network-addRoutes-0", TaskStatus::Running)));
  ASSERT_TRUE(Saved(state, state.AddRebootCount("network-addRoutes-0")));
  EXPECT_EQ(Read("state.json"), Serialize(state));
  // The document ends at its closing brace, with no newline added.
  EXPECT_FALSE(Read("state.json").ends_with("\n"));
  auto names = files_->ReadDir(dir_);
  ASSERT_TRUE(names);
  // A save writes a sibling file and moves it over state.json; after success none remains.
  EXPECT_THAT(*names, ElementsAre("state.json")) << "no temporary file is left behind";

  // After Release, Read takes hold of the file again.
  ASSERT_TRUE(stateFile_.Release());
  auto back = stateFile_.Read(json_);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->String(), state.String());
  EXPECT_TRUE(stateFile_.IsHeld());

  ASSERT_TRUE(stateFile_.Delete());
  // value_or(true) makes a failed check count as present, so only a confirmed absence passes.
  EXPECT_FALSE(files_->IsPathPresent(Path("state.json")).value_or(true));
}

TEST_F(StateFileWinTest, MissingOrBrokenFile) {
  auto missing = stateFile_.Read(json_);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(), ::testing::StartsWith("Failed to open the state.json file: "));
  // The error keeps its not-exist kind under the message prefix.
  EXPECT_TRUE(missing.error().IsNotExist());
  EXPECT_FALSE(files_->IsPathPresent(Path("state.json")).value_or(true)) << "reading creates nothing";

  // A document cut off after its first bracket.
  ASSERT_TRUE(files_->WriteFile(Path("state.json"), "{\"state\": [", 0644));
  auto broken = stateFile_.Read(json_);
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().Message(), ::testing::StartsWith("Failed to parse the state.json file: invalid JSON"));
}

TEST_F(StateFileWinTest, SaveReplacesTheFileOnceAnOpenReaderLetsGo) {
  OverallState state = NewOverallState();
  ASSERT_TRUE(stateFile_.Create(state));
  const std::string before = Read("state.json");
  // This reader shares read, write and delete. The other thread reads after 300 ms and then closes
  // the handle, while the save below runs.
  morvath::common::win::UniqueHandle reader = OpenReader(FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  ASSERT_TRUE(reader);
  // Another program reads the file and closes it a little later.
  std::string seen;
  std::thread other([&] {
    ::Sleep(300);
    seen = ReadAll(reader.get());
    reader.reset();
  });
  // The save starts while the reader is still open and has succeeded by the time the thread is
  // joined.
  auto st = Saved(state, state.SetStageStatus(Stage::Boot, TaskStatus::Running));
  other.join();
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(seen, before) << "the reader saw the whole old document";
  EXPECT_EQ(Read("state.json"), Serialize(state));
  auto names = files_->ReadDir(dir_);
  ASSERT_TRUE(names);
  EXPECT_THAT(*names, ElementsAre("state.json")) << "no temporary file is left behind";
}

TEST_F(StateFileWinTest, AReaderThatKeepsTheFileOpenLeavesTheOldDocumentWhole) {
  OverallState state = NewOverallState();
  ASSERT_TRUE(stateFile_.Create(state));
  const std::string before = Read("state.json");
  // Without FILE_SHARE_DELETE, the save cannot replace the file while this handle stays open, and
  // fails.
  morvath::common::win::UniqueHandle reader = OpenReader(FILE_SHARE_READ | FILE_SHARE_WRITE);
  ASSERT_TRUE(reader);
  auto st = Saved(state, state.SetStageStatus(Stage::Boot, TaskStatus::Running));
  ASSERT_FALSE(st) << "the system refuses to replace a file that is open";
  EXPECT_EQ(Read("state.json"), before);
  // The open handle still reads the old bytes.
  EXPECT_EQ(ReadAll(reader.get()), before);
  reader.reset();
  // Once the handle is closed, the next save goes through.
  ASSERT_TRUE(Saved(state, state.SetStageStatus(Stage::Boot, TaskStatus::Success)));
  EXPECT_EQ(Read("state.json"), Serialize(state));
  auto names = files_->ReadDir(dir_);
  ASSERT_TRUE(names);
  EXPECT_THAT(*names, ElementsAre("state.json")) << "the failed save removed its temporary file";
}

TEST_F(StateFileWinTest, ResetByAScriptIsDetectedAndNeverUndone) {
  OverallState state = NewOverallState();
  ASSERT_TRUE(stateFile_.Create(state));
  ASSERT_TRUE(Saved(state, AddTask(state, Stage::PostReady, "postReady-executeScript-0")));
  // With previous-state.json and .run-once present, the agent does not count as reset.
  ASSERT_TRUE(files_->WriteFile(Path("previous-state.json"), "{}", 0644));
  ASSERT_TRUE(files_->WriteFile(Path(".run-once"), "", 0666));
  EXPECT_FALSE(stateFile_.IsAgentReset());

  ASSERT_TRUE(stateFile_.Release());  // an awaited script runs
  // Two of the three files gone is not yet a reset.
  for (auto name : {"state.json", "previous-state.json"}) ASSERT_TRUE(files_->Delete(Path(name)));
  EXPECT_FALSE(stateFile_.IsAgentReset()) << "the run-once marker is still there";
  ASSERT_TRUE(files_->Delete(Path(".run-once")));
  EXPECT_TRUE(stateFile_.IsAgentReset());

  // Both a change followed by a save and a direct Save are refused, and the folder stays empty.
  EXPECT_FALSE(Saved(state, state.SetTaskStatus("postReady-executeScript-0", TaskStatus::Success)));
  EXPECT_FALSE(stateFile_.Save(state));
  auto names = files_->ReadDir(dir_);
  ASSERT_TRUE(names);
  EXPECT_TRUE(names->empty()) << "state.json is not re-created";
}

// A save killed before its move leaves the writer's sibling file in the
// state folder; the next run's first save removes it, and only files of
// exactly that name, whether it reads the state (a resumed run) or creates it.
TEST_F(StateFileWinTest, TheFirstSaveRemovesWhatAnInterruptedSaveLeft) {
  // The leftover names are ~mv, five characters from 0-9 and A-F, then .tmp. Each kept name breaks
  // that by case, length, prefix, extension, a letter past F, or other letters.
  const std::vector<std::string> leftovers = {"~mv0A1B2.tmp", "~mvFFFFF.tmp", "~mv00000.tmp"};
  const std::vector<std::string> kept = {"~mv0a1b3.tmp",  "~mv0A1B.tmp",      "~mv0A1B23.tmp", "x~mv0A1B4.tmp",
                                         "~mv0A1B5.tmp.txt", "~mv0A1G6.tmp", "~mw0A1B7.tmp",  "~mv0A1B8.tm",
                                         "notes.txt"};
  // The fresh pass creates state.json. The resumed pass reads the file the fresh pass left and
  // saves it back.
  for (bool resumed : {false, true}) {
    SCOPED_TRACE(resumed ? "resumed" : "fresh");
    // Written again on each pass, since the first pass removed them.
    for (const auto& name : leftovers) ASSERT_TRUE(files_->WriteFile(Path(name), "half a state", 0600));
    for (const auto& name : kept) ASSERT_TRUE(files_->WriteFile(Path(name), "keep", 0600));
    // A folder of the pattern, and a leftover one folder down, are not the
    // writer's leftovers in this folder.
    ASSERT_TRUE(files_->MkdirAll(Path("~mv12345.tmp"), 0700));
    ASSERT_TRUE(files_->MkdirAll(Path("sub"), 0700));
    ASSERT_TRUE(files_->WriteFile(Path("sub\\~mv54321.tmp"), "elsewhere", 0600));

    // A new binding each pass, as the next run would have.
    StateFileBinding binding(Path("state.json"), files_);
    OverallState state = NewOverallState();
    if (resumed) {
      auto read = binding.Read(json_);
      ASSERT_TRUE(read) << read.error().Message();
      state = *read;
      ASSERT_TRUE(binding.Save(state));
    } else {
      ASSERT_TRUE(binding.Create(state));
    }
    // The first save removed every leftover name, whichever path led to it.
    for (const auto& name : leftovers) EXPECT_FALSE(*files_->IsPathPresent(Path(name))) << name;
    for (const auto& name : kept) EXPECT_EQ(Read(name), "keep") << name;
    EXPECT_TRUE(*files_->IsPathPresent(Path("~mv12345.tmp")));
    EXPECT_EQ(Read("sub\\~mv54321.tmp"), "elsewhere");
    EXPECT_EQ(Read("state.json"), Serialize(state));
  }
}

}  // namespace
}  // namespace morvath::agent::state
