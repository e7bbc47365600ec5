/*
 * Runs the state-file reader against a real file in a fresh temporary directory, with the
 * configured previous-state path pointed at it for each test. The cases cover how stage statuses
 * fold, stage and task lookups, files that are missing, malformed or too large, an object of very
 * many keys, and the records' text forms.
 */
#include "Common/status/status.h"

#include <filesystem>
#include <fstream>
#include <random>

#include <gtest/gtest.h>

namespace morvath::common::status {
namespace {

namespace stdfs = std::filesystem;

std::string Stage(std::string_view name, std::string_view status, std::string_view tasks = "[]") {
  return "{\"stage\":\"" + std::string(name) + "\",\"status\":\"" + std::string(status) + "\",\"tasks\":" +
         std::string(tasks) + "}";
}

// No stages gives {"state":[]}; stages are joined with commas in the order given.
std::string File(std::initializer_list<std::string> stages) {
  std::string out = "{\"state\":[";
  bool first = true;
  for (const auto& s : stages) {
    if (!first) out += ",";
    first = false;
    out += s;
  }
  return out + "]}";
}

class StatusReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A random suffix keeps separate runs from sharing one directory.
    dir_ = stdfs::temp_directory_path() / ("morvath-status-" + std::to_string(std::random_device{}()));
    stdfs::create_directories(dir_);
    // Only the previous-state path is changed; holding the override in an optional lets TearDown
    // end it before the directory is removed.
    paths_.emplace([&](morvath::common::config::PathValues& p) { p.PreviousStateFilePath = (dir_ / "previous-state.json").string(); });
  }
  void TearDown() override {
    paths_.reset();
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    stdfs::remove_all(dir_, ec);
  }
  void Write(std::string_view content) {
    // Truncating lets each case in a loop replace the previous one's content entirely.
    std::ofstream(dir_ / "previous-state.json", std::ios::binary | std::ios::trunc) << content;
  }

  stdfs::path dir_;
  std::optional<morvath::common::config::ScopedPaths> paths_;
  StandardProvider provider_;
};

TEST_F(StatusReaderTest, OverallStatusFoldsTheStagesInOrder) {
  // "null" and "{}" hold no stages and fold to success like an empty list; paused before success
  // is an error because an unknown status cannot be folded further, while paused as the last stage
  // is returned as read.
  struct Case {
    std::string file;
    std::string want;  // a status, or "error: <message>"
  } cases[] = {
      {File({}), "success"},
      {"{}", "success"},
      {"null", "success"},
      {File({Stage("boot", "success"), Stage("network", "success")}), "success"},
      {File({Stage("boot", "success"), Stage("network", "failed"), Stage("preReady", "success")}), "failed"},
      {File({Stage("boot", "pending"), Stage("network", "failed")}), "failed"},
      {File({Stage("boot", "success"), Stage("network", "running")}), "running"},
      {File({Stage("boot", "running"), Stage("network", "success")}), "running"},
      {File({Stage("boot", "running"), Stage("network", "pending")}), "running"},
      {File({Stage("boot", "failed"), Stage("network", "paused")}), "failed"},
      {File({Stage("boot", "success"), Stage("network", "paused")}), "paused"},
      {File({Stage("boot", "paused"), Stage("network", "success")}),
       "error: currentStatus is set to unknown value: 'paused'"},
      // Keys in another case, unknown keys and a null task entry.
      {R"({"State":[{"STAGE":"boot","Status":"failed","extra":1,"tasks":[null]}],"other":true})", "failed"},
  };
  for (const auto& c : cases) {
    Write(c.file);
    auto got = provider_.GetOverallStageStatus();
    // Errors become text with a prefix so one expected string can describe either outcome.
    std::string text = got ? got->ToString() : "error: " + got.error().Message();
    EXPECT_EQ(text, c.want) << c.file;
  }
}

TEST_F(StatusReaderTest, StageAndTaskLookups) {
  // The network stage appears twice and the task id boot-a-0 in two stages, with a null task
  // entry, to pin down which match each lookup returns.
  Write(File({Stage("boot", "success", R"([{"id":"boot-a-0","rebootCount":1,"status":"success"},null])"),
              Stage("network", "failed",
                    R"([{"id":"boot-a-0","rebootCount":0,"status":"failed"},{"Id":"network-b-1","status":"running"}])"),
              Stage("network", "success")}));
  using morvath::common::states::TaskStatus;
  EXPECT_EQ(provider_.GetStageStatus(morvath::common::config::Stage::Network).value_or(TaskStatus::Pending), TaskStatus::Failed)
      << "the first record of the stage";
  EXPECT_EQ(provider_.GetTaskStatus("boot-a-0").value_or(TaskStatus::Pending), TaskStatus::Success)
      << "the earlier stage wins";
  EXPECT_EQ(provider_.GetTaskStatus("network-b-1").value_or(TaskStatus::Pending), TaskStatus::Running);

  auto noStage = provider_.GetStageStatus(morvath::common::config::Stage::PreReady);
  ASSERT_FALSE(noStage);
  EXPECT_EQ(noStage.error().Message(), "cannot find stage 'preReady'");
  auto noTask = provider_.GetTaskStatus("boot-x-9");
  ASSERT_FALSE(noTask);
  EXPECT_EQ(noTask.error().Message(), "cannot find task with id 'boot-x-9'");
  auto empty = provider_.GetTaskStatus("");
  ASSERT_FALSE(empty) << "a skipped null entry matches nothing";
}

TEST_F(StatusReaderTest, UnreadableFilesAreErrors) {
  // Nothing has been written yet in this test, so every lookup fails, and the error says the file
  // does not exist.
  auto missing = provider_.GetOverallStageStatus();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotExist()) << missing.error().Message();
  EXPECT_FALSE(provider_.GetStageStatus(morvath::common::config::Stage::Boot));
  EXPECT_FALSE(provider_.GetTaskStatus("boot-a-0"));

  for (std::string_view bad : {"", "{", "[1,2]", R"({"state":{"stage":"boot"}})", R"({"state":[{"tasks":[{"rebootCount":"x"}]}]})",
                               "{\"state\":[{\"stage\":\"\xFF\"}]}"}) {
    Write(bad);
    auto got = provider_.GetOverallStageStatus();
    EXPECT_FALSE(got) << bad;
  }
  // One byte over the limit is refused by the read itself, with an error naming the file.
  Write(std::string(kMaxStateFileBytes + 1, ' '));
  auto huge = provider_.GetOverallStageStatus();
  ASSERT_FALSE(huge);
  EXPECT_NE(huge.error().Message().find("previous-state.json: file is larger than"), std::string::npos)
      << huge.error().Message();
}

// A stage object of many keys (a file under the size limit can hold a
// million) is read in one pass; a later spelling of a field's key still
// replaces an earlier one.
TEST(StatusDecoding, AStageOfManyKeys) {
  // Each key is 14 bytes, so the stage runs to about 4.2 MB; the normalised object still keeps
  // only one member per field.
  constexpr int kKeys = 300'000;
  std::string stage = R"({"stage":"boot","status":"running",)";
  stage.reserve(stage.size() + static_cast<size_t>(kKeys) * 14);
  for (int i = 0; i < kKeys; ++i) stage += "\"k" + std::to_string(10'000'000 + i) + "\":0,";
  // "Status" follows "status" and replaces it, so the stage reads as failed, and "TASKS" reaches
  // the tasks field without regard to case.
  stage += R"("Status":"failed","TASKS":[{"id":"boot-a-0","status":"success"}]})";
  auto state = DecodeOverallState(File({stage}));
  ASSERT_TRUE(state) << state.error().Message();
  ASSERT_EQ(state->State.size(), 1u);
  EXPECT_EQ(state->State[0].Stage, morvath::common::config::Stage::Boot);
  EXPECT_EQ(state->State[0].Status, morvath::common::states::TaskStatus::Failed);
  ASSERT_EQ(state->State[0].Tasks.size(), 1u);
  EXPECT_EQ(state->State[0].Tasks[0].Id, "boot-a-0");
}

TEST(StateRecords, TextForms) {
  using morvath::common::states::TaskStatus;
  // Statuses and the stage are given as enums and convert implicitly into their stored forms.
  morvath::common::states::StageState stage{
      morvath::common::config::Stage::Boot, TaskStatus::Success, {{"boot-extendRootPartition-0", 0, TaskStatus::Success}, {"boot-x-1", 2, TaskStatus::Failed}}};
  EXPECT_EQ(stage.Tasks[0].String(), "{Id: boot-extendRootPartition-0, RebootCount: 0, Status: success}");
  EXPECT_EQ(stage.String(),
            "{Stage: boot, Status: success, Tasks: [{Id: boot-extendRootPartition-0, RebootCount: 0, Status: success}, "
            "{Id: boot-x-1, RebootCount: 2, Status: failed}]}");
}

}  // namespace
}  // namespace morvath::common::status
