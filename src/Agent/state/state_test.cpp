/*
 * Checks the agent's run state: an OverallState of stage entries, each holding task entries, that
 * is changed in memory and written to state.json through StateFileBinding. The fixture wires the
 * binding to a fake file system and a fake clock, so tests can count WriteFile calls, inject
 * failures and see the retry sleeps. The helpers Saved and AddTask follow the run's order of
 * calls: change memory first, then save only when the change succeeded or added something. Golden
 * texts pin the exact bytes written. The bound tests tie what the reader accepts to what a save
 * may write back, so both stay within kMaxStateFileBytes.
 */
#include "Agent/state/state.h"

#include <functional>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Agent/state/fuzz_entry.h"
#include "Common/json/json.h"
#include "Dependencies/json/standard_json.h"
#include "TestSupport/fake_clock.h"
#include "TestSupport/fake_filesystem.h"
#include "TestSupport/fake_logger.h"
#include "TestSupport/fake_small.h"

namespace morvath::agent::state {
namespace {

using morvath::common::config::Stage;
using morvath::common::states::TaskStatus;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A status text as a state file may hold it, one that names no status too.
morvath::common::states::StoredStatus Stored(std::string_view text) {
  morvath::common::states::StoredStatus status;
  // The test fails here if a string is refused, so each call also asserts that FromDocValue
  // accepts the text as a status, whatever word it holds.
  EXPECT_TRUE(status.FromDocValue(Value::String(std::string(text))));
  return status;
}

// Paths in one state folder. The fake file system needs only kDir to exist; kPrevious and kRunOnce
// matter only to the reset check, which looks at all three files.
const std::string kDir = "C:\\ProgramData\\Talvern\\Morvath\\state";
const std::string kState = kDir + "\\state.json";
const std::string kPrevious = kDir + "\\previous-state.json";
const std::string kRunOnce = kDir + "\\.run-once";

// The exact bytes of a new state: six stage entries in stage order, all pending with empty task
// lists, indented by four blanks, with no newline after the closing brace.
const std::string kFreshGolden = R"({
    "state": [
        {
            "stage": "sysprepSpecialize",
            "status": "pending",
            "tasks": []
        },
        {
            "stage": "boot",
            "status": "pending",
            "tasks": []
        },
        {
            "stage": "network",
            "status": "pending",
            "tasks": []
        },
        {
            "stage": "preReady",
            "status": "pending",
            "tasks": []
        },
        {
            "stage": "postReady",
            "status": "pending",
            "tasks": []
        },
        {
            "stage": "postReadyUserData",
            "status": "pending",
            "tasks": []
        }
    ]
})";

// Keys appear in alphabetical order within each object, and task entries in the order they were
// added. The reboot count of 2 comes from the two AddRebootCount calls.
const std::string kTasksGolden = R"({
    "state": [
        {
            "stage": "sysprepSpecialize",
            "status": "success",
            "tasks": []
        },
        {
            "stage": "boot",
            "status": "running",
            "tasks": [
                {
                    "id": "boot-extendRootPartition-0",
                    "rebootCount": 2,
                    "status": "running"
                },
                {
                    "id": "boot-setHostName-0",
                    "rebootCount": 0,
                    "status": "pending"
                }
            ]
        },
        {
            "stage": "network",
            "status": "pending",
            "tasks": [
                {
                    "id": "network-addRoutes-0",
                    "rebootCount": 0,
                    "status": "pending"
                }
            ]
        },
        {
            "stage": "preReady",
            "status": "pending",
            "tasks": []
        },
        {
            "stage": "postReady",
            "status": "pending",
            "tasks": []
        },
        {
            "stage": "postReadyUserData",
            "status": "pending",
            "tasks": []
        }
    ]
})";

// Gives each test a fresh fake file system, clock and binding, plus helpers that save the way a
// run does.
class StateTest : public ::testing::Test {
 protected:
  // Only the folder exists at the start; state.json, previous-state.json and .run-once stay absent
  // until a test makes them.
  void SetUp() override { fs_->AddDir(kDir); }

  // Gives "<missing>" instead of failing when there is no state.json, so comparing with a golden
  // text reports the absence plainly.
  std::string Contents() { return fs_->Contents(kState).value_or("<missing>"); }

  // The file system takes the clock's raw pointer, so clock_ must be declared before fs_: it is
  // built first and destroyed last. The retries wait on this clock, whose Sleeps and Elapsed
  // record what they waited.
  std::shared_ptr<testing::FakeClock> clock_ = std::make_shared<testing::FakeClock>();
  std::shared_ptr<testing::FakeFileSystem> fs_ = std::make_shared<testing::FakeFileSystem>(clock_.get());
  // The state changed in memory, then saved as the run saves it.
  Status Saved(const OverallState& state, Status changed) {
    // A failed change is returned as it is and nothing is written.
    if (!changed) return changed;
    return stateFile_.Save(state);
  }
  // A task entry added as the run adds one: saved only when it is new.
  Status AddTask(OverallState& state, Stage stage, const std::string& id) {
    // AddTaskEntries takes a range of ids. A one-element array adds a single id and yields how
    // many entries were new.
    const std::string ids[] = {id};
    auto added = state.AddTaskEntries(stage, ids);
    if (!added) return Fail(added.error());
    // Zero new entries means the id was already held, so no WriteFile happens;
    // LookupsAndTheirErrors counts on this.
    return *added > 0 ? stateFile_.Save(state) : Ok();
  }

  // IsHeld turns true after Create, after a Read that finds the file, or after a save, and false
  // after Release or Delete.
  StateFileBinding stateFile_{kState, fs_, clock_};
  // The real JSON decoder, used wherever a test reads a file back.
  morvath::dependencies::json::StandardJson json_;
};

TEST_F(StateTest, FreshStateIsWrittenByteForByte) {
  OverallState state = NewOverallState();
  // Create writes the whole document once and takes hold of the file.
  ASSERT_TRUE(stateFile_.Create(state));
  EXPECT_TRUE(stateFile_.IsHeld());
  EXPECT_EQ(Contents(), kFreshGolden);
}

TEST_F(StateTest, StateWithTasksIsWrittenByteForByte) {
  OverallState state = NewOverallState();
  ASSERT_TRUE(stateFile_.Create(state));
  ASSERT_TRUE(AddTask(state, Stage::Boot, "boot-extendRootPartition-0"));
  ASSERT_TRUE(AddTask(state, Stage::Boot, "boot-setHostName-0"));
  ASSERT_TRUE(AddTask(state, Stage::Network, "network-addRoutes-0"));
  ASSERT_TRUE(Saved(state, state.SetStageStatus(Stage::SysprepSpecialize, TaskStatus::Success)));
  ASSERT_TRUE(Saved(state, state.SetStageStatus(Stage::Boot, TaskStatus::Running)));
  ASSERT_TRUE(Saved(state, state.SetTaskStatus("boot-extendRootPartition-0", TaskStatus::Running)));
  ASSERT_TRUE(Saved(state, state.AddRebootCount("boot-extendRootPartition-0")));
  ASSERT_TRUE(Saved(state, state.AddRebootCount("boot-extendRootPartition-0")));
  EXPECT_EQ(Contents(), kTasksGolden);
  // The 9 calls are 1 for Create, 3 for the AddTask calls (each adds a new id) and 5 for the Saved
  // calls; none is skipped or merged.
  EXPECT_EQ(fs_->CallCount("WriteFile"), 9) << "every change is saved at once, through the atomic writer";

  // Read back, the document is the same.
  auto again = stateFile_.Read(json_);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(Serialize(*again), kTasksGolden);
}

// The state is written by its own writer (it runs at every save); its bytes
// are the general JSON writer's with four blanks, whatever a state holds: the
// texts that must be escaped, a text that is not valid UTF-8, names and
// statuses that a hand edit left, the extremes of a reboot count, no stages.
TEST(StateDocumentTest, WrittenAsTheJsonWriterWritesIt) {
  using morvath::common::states::StageState;
  using morvath::common::states::StoredStage;
  OverallState edited = NewOverallState();
  // Index 1 is boot in NewOverallState's order. Its tasks mix quotes, backslashes, control bytes,
  // bytes outside ASCII, statuses that name none, and both int64 extremes.
  edited.State[1].Status = TaskStatus::Running;
  edited.State[1].Tasks = {{"boot-extendRootPartition-0", 2, TaskStatus::Running},
                           {"boot-\"quoted\"\\back-0", -1, Stored("done")},
                           {std::string("ctl-\x01\x1f\x7f\t\r\n-0"), std::numeric_limits<int64_t>::max(), TaskStatus::Success},
                           {"caf\xc3\xa9-\xe2\x82\xac-0", std::numeric_limits<int64_t>::min(), TaskStatus::Failed},
                           {"bad-\xff\xc3-0", 0, Stored("")}};
  edited.State[4].Tasks = {{"postReady-executeScript-0", 0, TaskStatus::Pending}};
  // A stage name outside the known stages. It is inserted at index 2, so the known stages after it
  // shift one place.
  StoredStage unknown;
  ASSERT_TRUE(unknown.FromDocValue(Value::String("laterStage")));
  edited.State.insert(edited.State.begin() + 2, StageState{unknown, Stored("\u00e9t\u00e9"), {{"x", 7, Stored("ok")}}});

  OverallState oneEmpty;
  // A state with a single stage entry that is not the first stage and has no tasks.
  oneEmpty.State.push_back(StageState{morvath::common::config::Stage::PostReady, TaskStatus::Success, {}});

  // Also covers an empty state with no stage entries, whose expected bytes likewise come from
  // Encode.
  const OverallState states[] = {OverallState{}, NewOverallState(), edited, oneEmpty};
  // The buffer starts longer than any expected output, so SerializeInto must replace its whole
  // content, not just write over its start.
  std::string reused = "left from an earlier, longer document " + std::string(4096, 'x');
  for (const OverallState& state : states) {
    // The general encoder with four-blank indentation is the reference; the state's own writer
    // must match it byte for byte.
    const std::string want = morvath::common::json::Encode(state, "    ");
    EXPECT_EQ(Serialize(state), want);
    SerializeInto(reused, state);
    EXPECT_EQ(reused, want) << "a buffer's earlier content is gone";
  }
}

TEST_F(StateTest, LookupsAndTheirErrors) {
  OverallState state = NewOverallState();
  // A hand-edited file may hold a stage twice and an id in two stages.
  state.State.push_back(morvath::common::states::StageState{Stage::Boot, TaskStatus::Failed, {{"boot-x-0", 0, TaskStatus::Success}}});
  // Index 2 is network. This copy of boot-x-0 sits earlier in the list than the one in the added
  // second boot entry at index 6, which holds it as success.
  state.State[2].Tasks.push_back({"boot-x-0", 0, TaskStatus::Pending});  // network holds it first
  ASSERT_TRUE(stateFile_.Create(state));
  // Resets the counters, so the WriteFile count below covers only the calls that follow.
  fs_->ClearCalls();

  // The second "boot" entry already holds the id: nothing, no save.
  ASSERT_TRUE(AddTask(state, Stage::Boot, "boot-x-0"));
  EXPECT_EQ(fs_->CallCount("WriteFile"), 0);
  // A new id goes to the first "boot" entry.
  ASSERT_TRUE(AddTask(state, Stage::Boot, "boot-y-0"));
  // boot-y-0 lands in State[1], the first boot entry; the duplicate at index 6 is left alone.
  EXPECT_EQ(state.State[1].Tasks.size(), 1u);
  EXPECT_EQ(*state.GetStageStatus(Stage::Boot), TaskStatus::Pending);
  // The first task entry with the id, in whatever stage.
  EXPECT_EQ(*state.GetTaskStatus("boot-x-0"), TaskStatus::Pending);
  // Lookup by id scans stages in list order, so network's pending copy at index 2 wins over index
  // 6. The change hits the same first match: State[2] becomes failed, while State[6] keeps
  // success.
  ASSERT_TRUE(Saved(state, state.SetTaskStatus("boot-x-0", TaskStatus::Failed)));
  EXPECT_EQ(state.State[2].Tasks[0].Status, TaskStatus::Failed);
  EXPECT_EQ(state.State[6].Tasks[0].Status, TaskStatus::Success);

  // A state without the stage's entry (a file edited by hand).
  OverallState none;
  // Each change runs before its Saved call, so a failure is returned without any write. The
  // messages name the stage by its text, or the id as passed.
  const std::pair<Status, std::string> errors[] = {
      {AddTask(none, Stage::Network, "a"), "unknown stage network"},
      {Saved(none, none.SetStageStatus(Stage::Boot, TaskStatus::Success)), "unknown stage boot"},
      {Saved(state, state.SetTaskStatus("missing", TaskStatus::Success)), "cannot find task with id missing"},
      {Saved(state, state.AddRebootCount("missing")), "cannot find task with id missing"},
  };
  for (const auto& [st, want] : errors) {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), want);
  }
  // The getters report the same missing-id text as the setters. A missing stage is worded "cannot
  // find stage", not "unknown stage".
  EXPECT_EQ(state.GetTaskStatus("missing").error().Message(), "cannot find task with id missing");
  EXPECT_EQ(none.GetStageStatus(Stage::PreReady).error().Message(), "cannot find stage preReady");
}

TEST_F(StateTest, AFailedSaveKeepsTheChangeInMemoryAndTheOldFile) {
  OverallState state = NewOverallState();
  ASSERT_TRUE(stateFile_.Create(state));
  // Only the next WriteFile fails, so the fresh document written by Create above is already on
  // disk.
  fs_->FailNext("WriteFile", Error("disk full"));
  auto st = Saved(state, state.SetStageStatus(Stage::Boot, TaskStatus::Running));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "disk full");
  // The change stays in memory after the failed save, while the file keeps the fresh golden bytes.
  EXPECT_EQ(*state.GetStageStatus(Stage::Boot), TaskStatus::Running);
  EXPECT_EQ(Contents(), kFreshGolden);
}

TEST_F(StateTest, ASaveWaitsForAFileInUse) {
  OverallState state = NewOverallState();
  ASSERT_TRUE(stateFile_.Create(state));
  // The in-use error as the system words it, code 32. The save waits and tries again on it.
  const Error inUse = Error::WithCode("The process cannot access the file because it is being used by another process.", 32);
  fs_->FailNext("WriteFile", inUse);
  // Access denied, code 5, is retried as well. After these two failures the third write succeeds.
  fs_->FailNext("WriteFile", Error::WithCode("Access is denied.", 5));
  ASSERT_TRUE(Saved(state, state.SetStageStatus(Stage::Boot, TaskStatus::Running)));
  EXPECT_EQ(fs_->Contents(kState), Serialize(state));
  // One sleep of kSaveRetryInterval before each retry: two failures, two sleeps.
  EXPECT_THAT(clock_->Sleeps(), ElementsAre(kSaveRetryInterval, kSaveRetryInterval));

  // In use for longer than the wait: the save fails, the file stays whole.
  fs_->FailOperationOn("WriteFile", kState, inUse);
  // From here every WriteFile on state.json fails as in use, until ClearFailures.
  const Duration before = clock_->Elapsed();
  auto st = Saved(state, state.SetStageStatus(Stage::Boot, TaskStatus::Success));
  ASSERT_FALSE(st);
  // The error returned is still the in-use error with code 32.
  EXPECT_TRUE(st.error().HasCode(32));
  // The waiting lasts at most kSaveRetryTimeout and at least one interval less, so the retries
  // neither run past the timeout nor stop much before it.
  EXPECT_LE(clock_->Elapsed() - before, kSaveRetryTimeout);
  EXPECT_GE(clock_->Elapsed() - before, kSaveRetryTimeout - kSaveRetryInterval);
  fs_->ClearFailures();

  // Any other failure is returned at once.
  fs_->FailNext("WriteFile", Error::WithCode("There is not enough space on the disk.", 112));
  // The failure injected just above is code 112, not enough space, which is not retried.
  const size_t sleeps = clock_->Sleeps().size();
  EXPECT_FALSE(Saved(state, state.SetStageStatus(Stage::Boot, TaskStatus::Failed)));
  // No sleep was added, so the failure came back at the first attempt.
  EXPECT_EQ(clock_->Sleeps().size(), sleeps);
}

TEST_F(StateTest, AShorterDocumentLeavesNothingOfTheLongerOne) {
  OverallState state = NewOverallState();
  ASSERT_TRUE(stateFile_.Create(state));
  // Five added tasks, each saved, make state.json longer than the fresh document.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(AddTask(state, Stage::PostReady, "postReady-executeScript-" + std::to_string(i)));
  OverallState shorter = NewOverallState();
  // Saving a smaller state must cut the file to the new length and leave no tail of the earlier
  // bytes.
  ASSERT_TRUE(stateFile_.Save(shorter));
  EXPECT_EQ(Contents(), kFreshGolden);
}

TEST_F(StateTest, CreateWhileHeldWritesNothing) {
  OverallState state = NewOverallState();
  ASSERT_TRUE(stateFile_.Create(state));
  // Changed only in memory, so any write would show in the file.
  state.State[0].Status = TaskStatus::Success;
  fs_->ClearCalls();
  // Create succeeds while the binding holds the file, and the file keeps the first document.
  ASSERT_TRUE(stateFile_.Create(state));
  EXPECT_EQ(fs_->CallCount("WriteFile"), 0);
  EXPECT_EQ(Contents(), kFreshGolden);
}

TEST_F(StateTest, AfterReleaseTheNextSaveWritesTheWholeState) {
  OverallState state = NewOverallState();
  ASSERT_TRUE(stateFile_.Create(state));
  ASSERT_TRUE(AddTask(state, Stage::Network, "network-addRoutes-0"));
  // Release drops the hold without touching the file.
  ASSERT_TRUE(stateFile_.Release());
  EXPECT_FALSE(stateFile_.IsHeld());
  ASSERT_TRUE(fs_->Delete(kState));  // as a script's `reset` would, without the other two files
  // No reset check runs between the delete and this save. The save writes the whole state to a new
  // file and holds it again.
  ASSERT_TRUE(Saved(state, state.SetTaskStatus("network-addRoutes-0", TaskStatus::Success)));
  EXPECT_TRUE(stateFile_.IsHeld());
  auto back = stateFile_.Read(json_);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back->GetTaskStatus("network-addRoutes-0"), TaskStatus::Success);
  // All six stages come back along with the task change, not just the changed entry.
  EXPECT_EQ(back->State.size(), 6u);
}

TEST_F(StateTest, ReadingFailures) {
  // A content of nullopt means no file. The prefix is matched with StartsWith because parser
  // details follow it. The held field says whether the binding counts the file as its own after
  // the failure.
  struct Case {
    std::string name;
    std::optional<std::string> content;  // nullopt: no file
    std::string prefix;
    bool held;
  };
  // The prefixes show which step failed: opening, parsing, or decoding a field of the wrong type.
  // A nesting 100000 deep is refused with a nesting error.
  const Case cases[] = {
      {"missing", std::nullopt, "Failed to open the state.json file: ", false},
      {"empty", "", "Failed to parse the state.json file: invalid JSON: ", true},
      {"truncated", kTasksGolden.substr(0, 200), "Failed to parse the state.json file: invalid JSON: ", true},
      {"not JSON", "state: pending", "Failed to parse the state.json file: invalid JSON: ", true},
      {"null", "null", "Failed to parse the state.json file: the document is <nil>, not an object", true},
      {"list", "[]", "Failed to parse the state.json file: the document is []interface {}, not an object", true},
      {"wrong type", R"({"state": [{"stage": "boot", "status": "pending", "tasks": [{"id": "a", "rebootCount": "x"}]}]})",
       "Failed to parse the state.json file: cannot decode string into int64", true},
      {"too deep", std::string(100000, '[') + std::string(100000, ']'), "Failed to parse the state.json file: invalid JSON: nesting", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new binding per case, made without a clock, so IsHeld starts false each time.
    StateFileBinding binding(kState, fs_);
    (void)fs_->Delete(kState);  // absent from here on, whether it was there or not
    // Written after the delete, so each case sees only its own content.
    if (c.content) fs_->AddFile(kState, *c.content);
    auto st = binding.Read(json_);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Message(), StartsWith(c.prefix));
    // A file that exists is held even when it does not parse; only a missing file leaves the
    // binding without a hold.
    EXPECT_EQ(binding.IsHeld(), c.held);
    // Reading never creates or removes the file.
    EXPECT_EQ(fs_->Exists(kState), c.content.has_value()) << "a missing file is not created";
  }
}

TEST_F(StateTest, ReadAndFacadeFailures) {
  fs_->AddFile(kState, kFreshGolden);
  // A read failure on a file that exists.
  fs_->FailNext("ReadFile", Error("device not ready"));
  auto read = stateFile_.Read(json_);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().Message(), "Failed to read the state.json file: device not ready");
  // The file exists, so the binding holds it even though reading failed.
  EXPECT_TRUE(stateFile_.IsHeld());

  // A fake decoder whose Unmarshal fails. Its error is wrapped as a parse failure that keeps the
  // decoder's own message.
  testing::FakeJson failing;
  failing.FailOperation("Unmarshal", Error("decoder broke"));
  auto parse = stateFile_.Read(failing);
  ASSERT_FALSE(parse);
  EXPECT_EQ(parse.error().Message(), "Failed to parse the state.json file: decoder broke");

  // One byte past kMaxStateFileBytes, all blanks. It is refused as a read failure that names the
  // size limit.
  fs_->AddFile(kState, std::string(kMaxStateFileBytes + 1, ' '));
  auto large = stateFile_.Read(json_);
  ASSERT_FALSE(large);
  EXPECT_THAT(large.error().Message(), StartsWith("Failed to read the state.json file: "));
  EXPECT_THAT(large.error().Message(), HasSubstr("is larger than"));
}

// A whole, compact state of about 10 MB with many entries: written with the
// file's indentation it would take far more than the reader reads, so it is
// refused as it is read, and nothing is written.
TEST_F(StateTest, AStateThatCouldNotBeWrittenBackIsRefusedAtRead) {
  std::string compact = R"({"state":[{"stage":"postReadyUserData","status":"running","tasks":[)";
  // Each entry is about 80 bytes compact, so 130000 entries pass 10 MB yet stay under
  // kMaxStateFileBytes. The refusal therefore comes from the 20000-entry bound, not from size.
  const size_t entries = 130'000;
  for (size_t i = 0; i < entries; ++i) {
    if (i) compact += ',';
    compact += R"({"id":"postReadyUserData-executeScript-)" + std::to_string(i) +
               R"(","rebootCount":0,"status":"pending"})";
  }
  compact += "]}]}";
  ASSERT_GT(compact.size(), 10'000'000u);
  // Makes sure the file is not turned away by the size check instead.
  ASSERT_LT(compact.size(), kMaxStateFileBytes);
  fs_->AddFile(kState, compact);
  auto read = stateFile_.Read(json_);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().Message(),
            "Failed to parse the state.json file: the document holds 130000 task entries, more than the 20000 that a "
            "state file may hold");
  // Refused during Read, so nothing reaches WriteFile.
  EXPECT_EQ(fs_->CallCount("WriteFile"), 0);
}

TEST_F(StateTest, ReadingIsLenient) {
  // Keys match regardless of case, null entries in both lists are dropped, and an unknown key is
  // ignored.
  fs_->AddFile(kState, R"({"State": [null, {"Stage": "boot", "STATUS": "running", "extra": 1,
      "tasks": [null, {"Id": "boot-a-0", "rebootcount": 3, "status": "running"}]}]})");
  auto st = stateFile_.Read(json_);
  ASSERT_TRUE(st) << st.error().Message();
  ASSERT_EQ(st->State.size(), 1u);
  EXPECT_EQ(st->State[0].Status, TaskStatus::Running);
  ASSERT_EQ(st->State[0].Tasks.size(), 1u);
  EXPECT_EQ(st->State[0].Tasks[0].RebootCount, 3);
  // String() prints the field names, not the JSON keys, and shows the one stage and one task that
  // remain.
  EXPECT_EQ(st->String(),
            "{State: [{Stage: boot, Status: running, Tasks: [{Id: boot-a-0, RebootCount: 3, Status: running}]}]}");
}

// A status text that names no status (a hand edit, another version's word)
// is read without error, equals no status, and every save writes it back as
// it was read.
TEST_F(StateTest, AStatusTextThatNamesNoneIsKeptThroughASave) {
  OverallState doc = NewOverallState();
  // "Success" with a capital S is a stored word, not the status success.
  doc.State[1].Tasks = {{"boot-a-0", 0, TaskStatus::Pending}, {"boot-b-0", 1, Stored("Success")}};
  // An unknown stage with an unknown status; both must be written back unchanged.
  doc.State.push_back({morvath::common::states::StoredStage::Read("laterStage"), Stored("paused"), {}});
  fs_->AddFile(kState, Serialize(doc));

  auto read = stateFile_.Read(json_);
  ASSERT_TRUE(read) << read.error().Message();
  auto odd = read->GetTaskStatus("boot-b-0");
  ASSERT_TRUE(odd);
  // Known() is empty for a word that names no status, and the value compares unequal to Success.
  EXPECT_EQ(odd->Known(), std::nullopt);
  EXPECT_NE(*odd, TaskStatus::Success);
  // A save caused by a change elsewhere writes the odd texts back as they were read.
  ASSERT_TRUE(Saved(*read, read->SetTaskStatus("boot-a-0", TaskStatus::Success)));

  // The expected document is the original with only boot-a-0 changed.
  doc.State[1].Tasks[0].Status = TaskStatus::Success;
  EXPECT_EQ(Contents(), Serialize(doc));
  EXPECT_THAT(Contents(), HasSubstr(R"("status": "Success")"));
  EXPECT_THAT(Contents(), HasSubstr(R"("status": "paused")"));
  EXPECT_THAT(Contents(), HasSubstr(R"("stage": "laterStage")")) << "an unknown stage's entry stays";
}

TEST_F(StateTest, ResetDetectionNeedsAllThreeFilesGone) {
  struct Case {
    bool state, previous, runOnce;
    bool reset;
  };
  // Only the first case, with all three files gone, is a reset; any one file left is enough to
  // answer no.
  const Case cases[] = {
      {false, false, false, true}, {true, false, false, false}, {false, true, false, false},
      {false, false, true, false}, {true, true, true, false},
  };
  for (const auto& c : cases) {
    // A fresh binding per case. Each file is made present or absent without regard to earlier
    // cases.
    StateFileBinding binding(kState, fs_);
    for (auto [present, path] : {std::pair{c.state, kState}, {c.previous, kPrevious}, {c.runOnce, kRunOnce}}) {
      if (present) fs_->AddFile(path, "");
      else (void)fs_->Delete(path);  // absent, whether it was there or not
    }
    EXPECT_EQ(binding.IsAgentReset(), c.reset) << c.state << c.previous << c.runOnce;
  }
  // A file that cannot be examined is no sign of a reset.
  StateFileBinding binding(kState, fs_);
  for (const auto& p : {kState, kPrevious, kRunOnce}) (void)fs_->Delete(p);  // all absent, as above
  // All three files are absent, but checking .run-once fails with access denied; the answer is
  // then false, not an error.
  fs_->FailOperationOn("IsPathPresent", kRunOnce, Error::WithCode("Access is denied.", 5));
  EXPECT_FALSE(binding.IsAgentReset());
}

TEST_F(StateTest, NothingIsSavedAfterAReset) {
  OverallState state = NewOverallState();
  ASSERT_TRUE(stateFile_.Create(state));
  ASSERT_TRUE(AddTask(state, Stage::PostReady, "postReady-executeScript-0"));
  ASSERT_TRUE(stateFile_.Release());
  ASSERT_TRUE(fs_->Delete(kState));  // the script ran `reset`
  // The reset check sees all three files gone, since previous-state.json and .run-once never
  // existed here.
  ASSERT_TRUE(stateFile_.IsAgentReset());
  // From then on a save is refused with a message naming the reset, and Create fails too, so
  // state.json is not written again.
  auto st = Saved(state, state.SetTaskStatus("postReady-executeScript-0", TaskStatus::Success));
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("the agent was reset"));
  EXPECT_FALSE(stateFile_.Create(state));
  EXPECT_FALSE(fs_->Exists(kState)) << "the file never comes back";
}

TEST_F(StateTest, ResetDeletesTheFile) {
  OverallState state = NewOverallState();
  ASSERT_TRUE(stateFile_.Create(state));
  // Delete removes state.json and drops the hold.
  ASSERT_TRUE(stateFile_.Delete());
  EXPECT_FALSE(stateFile_.IsHeld());
  EXPECT_FALSE(fs_->Exists(kState));
  // A second Delete fails with a not-exist error.
  auto again = stateFile_.Delete();
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().IsNotExist());
}

TEST_F(StateTest, UnconfiguredTasksFailInsteadOfStoppingTheRun) {
  OverallState state = NewOverallState();
  // Index 4 is postReady. The entries cover finished success or failure, running, pending, an
  // unknown word, an empty status, and the one task still configured.
  state.State[4].Tasks = {{"postReady-executeScript-0", 0, TaskStatus::Success},
                          {"postReady-executeScript-1", 1, TaskStatus::Running},
                          {"postReady-writeFile-0", 0, TaskStatus::Pending},
                          {"postReady-writeFile-1", 0, Stored("paused")},
                          {"postReady-writeFile-2", 2, Stored("")},
                          {"postReady-executeProgram-0", 0, TaskStatus::Failed},
                          {"postReady-setWallpaper-0", 0, TaskStatus::Pending}};
  ASSERT_TRUE(stateFile_.Create(state));
  testing::FakeLogger logger;
  fs_->ClearCalls();
  // Each entry of the stage that is not configured and not finished as success or failed is set to
  // failed and returned, with one warning each, in list order.
  const auto failed = state.FailUnconfiguredTasks(Stage::PostReady, {"postReady-setWallpaper-0"}, logger);
  // The caller saves only when something changed, which gives one WriteFile for the four failures.
  if (!failed.empty()) {
    ASSERT_TRUE(stateFile_.Save(state));
  }
  std::vector<std::string> ids;
  for (const auto& t : failed) {
    ids.push_back(t.Id);
    EXPECT_EQ(t.Status, TaskStatus::Failed) << t.Id;
  }
  EXPECT_THAT(ids, ElementsAre("postReady-executeScript-1", "postReady-writeFile-0", "postReady-writeFile-1",
                               "postReady-writeFile-2"));
  EXPECT_THAT(logger.Messages(types::LogKind::kWarn),
              ElementsAre("Task:'postReady-executeScript-1' is no longer configured; recording it as failed.",
                          "Task:'postReady-writeFile-0' is no longer configured; recording it as failed.",
                          "Task:'postReady-writeFile-1' is no longer configured; recording it as failed.",
                          "Task:'postReady-writeFile-2' is no longer configured; recording it as failed."));
  EXPECT_EQ(*state.GetTaskStatus("postReady-executeScript-0"), TaskStatus::Success) << "finished entries stay";
  EXPECT_EQ(*state.GetTaskStatus("postReady-executeProgram-0"), TaskStatus::Failed);
  EXPECT_EQ(*state.GetTaskStatus("postReady-setWallpaper-0"), TaskStatus::Pending);
  EXPECT_EQ(fs_->CallCount("WriteFile"), 1);
  // A second pass finds nothing left to fail, because the four are now failed; the empty result
  // skips the save.
  const auto again = state.FailUnconfiguredTasks(Stage::PostReady, {"postReady-setWallpaper-0"}, logger);
  if (!again.empty()) {
    ASSERT_TRUE(stateFile_.Save(state));
  }
  EXPECT_TRUE(again.empty());
  EXPECT_EQ(fs_->CallCount("WriteFile"), 1) << "nothing changed, nothing saved";
}

// A run's largest state, with the longest ids the agent makes, is read back
// at the next boot with room to spare.
TEST(StateRecord, TheLargestRunIsReadBack) {
  OverallState state = NewOverallState();
  std::vector<std::string> ids;
  // kMaxRunTasks ids, numbered from 0, all added to postReadyUserData, the stage at index 5.
  for (size_t i = 0; i < kMaxRunTasks; ++i) ids.push_back("postReadyUserData-installGrafoManager-" + std::to_string(i));
  ASSERT_TRUE(state.AddTaskEntries(Stage::PostReadyUserData, ids));
  for (auto& t : state.State[5].Tasks) {
    // The largest reboot count and a running status make each entry as long as this id allows.
    t.RebootCount = std::numeric_limits<int64_t>::max();
    t.Status = TaskStatus::Running;
  }
  const std::string written = Serialize(state);
  // The written size times four must stay below kMaxStateFileBytes.
  EXPECT_LT(written.size() * 4, kMaxStateFileBytes) << written.size();
}

// The largest state the reader takes, with every text at its bound and made
// of the characters whose escapes are longest, is written within what the
// reader reads. One step past any bound is refused at read and at save.
TEST_F(StateTest, WhatTheReaderTakesIsWrittenWithinItsLimit) {
  const std::string longest = "\x08\x0C\x01";  // each written as six bytes
  // Builds a text of exactly n bytes by cycling through the three bytes above, so every byte costs
  // six when escaped.
  auto text = [&](size_t n) {
    std::string t;
    while (t.size() < n) t += longest[t.size() % longest.size()];
    return t;
  };
  // A task entry whose id and status have the given lengths. The most negative reboot count is the
  // longest number when written, 20 characters.
  auto task = [&](size_t idBytes, size_t statusBytes) {
    return morvath::common::states::TaskState{text(idBytes), std::numeric_limits<int64_t>::min(),
                                              Stored(text(statusBytes))};
  };
  // A stage entry named as given, with a status of the given length and no tasks.
  auto stageEntry = [&](std::string name, size_t statusBytes) {
    return morvath::common::states::StageState{morvath::common::states::StoredStage::Read(std::move(name)),
                                               Stored(text(statusBytes)), {}};
  };
  // All stage entries, each text at its bound, and `tasks` entries.
  auto largest = [&](size_t tasks) {
    OverallState state;
    // The known stages come first under their own names. Filler stages follow, named with
    // kMaxStateNameBytes escaped bytes, until there are kMaxStateStages entries.
    for (Stage s : morvath::common::config::AllStages) {
      state.State.push_back(stageEntry(std::string(morvath::common::config::StageText(s)), kMaxStateNameBytes));
    }
    while (state.State.size() < kMaxStateStages) {
      state.State.push_back(stageEntry(text(kMaxStateNameBytes), kMaxStateNameBytes));
    }
    // Tasks are dealt round robin across the stages, so kMaxStateStages tasks give each stage
    // entry exactly one.
    for (size_t i = 0; i < tasks; ++i) {
      state.State[i % state.State.size()].Tasks.push_back(task(kMaxStateIdBytes, kMaxStateNameBytes));
    }
    return state;
  };
  // kMaxStateTasks entries, each id and status at full length, is the largest document the reader
  // accepts; its written form must fit kMaxStateFileBytes.
  const OverallState worst = largest(kMaxStateTasks);
  const std::string written = Serialize(worst);
  EXPECT_LE(written.size(), kMaxStateFileBytes);
  // Decoding and writing again gives the same bytes, and Create writes them unchanged.
  auto again = DecodeStateDocument(json_, written);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(Serialize(*again), written);
  ASSERT_TRUE(stateFile_.Create(worst));
  EXPECT_EQ(Contents(), written);

  // Error texts count entries from one, so index 3 is stage entry 4. Adding one stage gives 64 + 1
  // = 65. Renaming "boot" to "Boot" keeps 64 entries, but boot is then missing, and counting the
  // stage a run would add gives 65 too.
  struct Case {
    std::string name;
    std::function<void(OverallState&)> change;
    std::string error;
  } cases[] = {
      {"a task entry",
       [&](OverallState& s) {
         // largest(kMaxStateStages) already holds 64 tasks. This loop adds 20000 - 64 + 1 = 19937
         // more, for 20001.
         for (size_t i = 0; i <= kMaxStateTasks - kMaxStateStages; ++i) s.State[0].Tasks.push_back(task(1, 1));
       },
       "the document holds 20001 task entries, more than the 20000 that a state file may hold"},
      {"a stage entry", [&](OverallState& s) { s.State.push_back(stageEntry("custom", 1)); },
       "the document holds 65 stage entries with the stages a run adds, more than the 64 that a state file may hold"},
      {"the stages a run adds",
       [&](OverallState& s) { s.State[1].Stage = morvath::common::states::StoredStage::Read("Boot"); },
       "the document holds 65 stage entries with the stages a run adds, more than the 64 that a state file may hold"},
      {"an id", [&](OverallState& s) { s.State[3].Tasks[0].Id += "x"; },
       "the id of task entry 1 of stage entry 4 is 65 bytes long, longer than 64"},
      {"a task's status", [&](OverallState& s) { s.State[0].Tasks[0].Status = Stored(text(33)); },
       "the status of task entry 1 of stage entry 1 is 33 bytes long, longer than 32"},
      {"a stage's name",
       [&](OverallState& s) { s.State[63].Stage = morvath::common::states::StoredStage::Read(text(33)); },
       "the name of stage entry 64 is 33 bytes long, longer than 32"},
      {"a stage's status", [&](OverallState& s) { s.State[5].Status = Stored(text(33)); },
       "the status of stage entry 6 is 33 bytes long, longer than 32"},
      // Bytes that are not UTF-8 are written as replacement characters of
      // three bytes each: the bound is on those.
      {"an id that is not UTF-8", [&](OverallState& s) { s.State[3].Tasks[0].Id = std::string(22, '\xFF'); },
       "the id of task entry 1 of stage entry 4 is 66 bytes long, longer than 64"},
      {"a stage's status that is not UTF-8", [&](OverallState& s) { s.State[5].Status = Stored("ok\xC3\xA9\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"); },
       "the status of stage entry 6 is 34 bytes long, longer than 32"},
  };
  // Each string bound case is one byte or one character past its bound: text(33) against 32, or an
  // id of 64 bytes plus "x".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One task entry in each stage entry: the bounds of texts do not need
    // the largest document.
    OverallState past = largest(kMaxStateStages);
    // In the cases that are not UTF-8, each invalid byte counts as three: 22 of them give 66
    // against 64, and "ok" (2) plus a valid two-byte sequence (2) plus ten invalid bytes (30) give
    // 34.
    c.change(past);
    // The decoder and Save refuse with the same words; Save adds the path and "is not written: "
    // in front.
    auto read = DecodeStateDocument(json_, Serialize(past));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().Message(), c.error);
    // No WriteFile is attempted, and the file keeps the largest valid document that Create wrote
    // above.
    const int writes = fs_->CallCount("WriteFile");
    auto saved = stateFile_.Save(past);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().Message(), kState + " is not written: " + c.error);
    EXPECT_EQ(fs_->CallCount("WriteFile"), writes);
    EXPECT_EQ(Contents(), written) << "the file keeps the last state the reader takes";
  }
}

TEST(StateRecord, MissingStagesAreAddedInStageOrder) {
  struct Case {
    std::vector<std::string> stored, want, added;
  };
  std::vector<std::string> all;
  for (Stage s : morvath::common::config::AllStages) all.emplace_back(morvath::common::config::StageText(s));
  // Case 3 puts the missing stages before postReady, the first stored known stage that comes after
  // them. postReadyUserData, which no stored stage follows, goes last. custom and the out-of-order
  // boot stay where they were.
  const Case cases[] = {
      {{}, all, all},
      {all, all, {}},
      {{"custom", "postReady", "boot"},
       {"custom", "sysprepSpecialize", "network", "preReady", "postReady", "boot", "postReadyUserData"},
       {"sysprepSpecialize", "network", "preReady", "postReadyUserData"}},
  };
  for (const auto& c : cases) {
    OverallState state;
    for (const auto& name : c.stored) {
      state.State.push_back({morvath::common::states::StoredStage::Read(name), TaskStatus::Success, {}});
    }
    std::vector<std::string> addedNames;
    // AddMissingStages returns the stages it added, which must match c.added in order.
    for (Stage s : state.AddMissingStages()) addedNames.emplace_back(morvath::common::config::StageText(s));
    EXPECT_EQ(addedNames, c.added);
    std::vector<std::string> got;
    for (const auto& s : state.State) {
      got.push_back(s.Stage.ToString());
      const bool added = std::find(c.added.begin(), c.added.end(), s.Stage.Text()) != c.added.end();
      // Stored entries keep their success status; added entries start pending.
      EXPECT_EQ(s.Status, added ? TaskStatus::Pending : TaskStatus::Success) << s.Stage.Text();
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(StateFuzzReplay, RefusedDocuments) {
  const std::string inputs[] = {
      "", "{", "null", "[]", "{\"state\": 5}", "{\"state\": [{\"tasks\": {}}]}",
      "{\"state\": [{\"stage\": \"boot\", \"tasks\": [{\"rebootCount\": 1e400}]}]}",
      "{\"state\": [{\"stage\": \"\\u0000\\ud800\", \"status\": \"x\", \"tasks\": []}]}",
      "{\"state\": [{\"stage\": \"boot\", \"tasks\": [{\"rebootCount\": 9223372036854775807}]}]}",
  };
  for (const auto& in : inputs) {
    // The fuzz entry point must return 0 for each input.
    EXPECT_EQ(FuzzStateDocument(reinterpret_cast<const uint8_t*>(in.data()), in.size()), 0) << in;
  }
}

}  // namespace
}  // namespace morvath::agent::state
