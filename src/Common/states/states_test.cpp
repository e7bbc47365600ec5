/*
 * Checks that statuses and stage names round-trip through the JSON form: each known text reads as
 * its enum and encodes back byte for byte, any other text is kept as read and equals no enum, a
 * missing or null field gives the empty text, and a number is refused with an error naming the
 * field.
 */
#include "Common/states/states.h"

#include <gtest/gtest.h>

#include "Common/json/json.h"

namespace morvath::common::states {
namespace {

namespace config = morvath::common::config;
namespace json = morvath::common::json;

// Key order and spacing match the encoder's output, so a decoded entry can be re-encoded and
// compared as a string.
std::string TaskDocument(std::string_view status) {
  return R"({"id":"boot-x-0","rebootCount":1,"status":")" + std::string(status) + R"("})";
}

// Each status has one text, in the file and out of it.
TEST(TaskStatusText, EveryStatusReadsAndWritesItsOwnText) {
  const struct {
    TaskStatus status;
    std::string_view text;
  } cases[] = {
      {TaskStatus::Pending, "pending"},
      {TaskStatus::Running, "running"},
      {TaskStatus::Success, "success"},
      {TaskStatus::Failed, "failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(StatusText(c.status), c.text);
    EXPECT_EQ(ParseStatus(c.text), c.status);

    auto read = json::Decode<TaskState>(TaskDocument(c.text));
    ASSERT_TRUE(read) << read.error().Message();
    EXPECT_EQ(read->Status.Known(), c.status);
    EXPECT_EQ(json::Encode(*read), TaskDocument(c.text));

    // The status converts implicitly into a StoredStatus, so a record built in code must encode
    // exactly as one read from the file.
    const TaskState made{"boot-x-0", 1, c.status};
    EXPECT_EQ(json::Encode(made), TaskDocument(c.text));
    EXPECT_EQ(made.String(), "{Id: boot-x-0, RebootCount: 1, Status: " + std::string(c.text) + "}");
  }
}

// A file edited by hand, or written by another version, may hold any text:
// it is read without error, matches no status, and is written back as it was.
TEST(TaskStatusText, ATextThatNamesNoStatusIsKeptAsRead) {
  // Changed case, added spaces, the empty text and unlisted words all fail the exact-spelling
  // parse, yet each still decodes without error.
  for (std::string_view text : {"paused", "Success", "FAILED", " pending", "success ", "", "done"}) {
    SCOPED_TRACE(std::string("\"") + std::string(text) + "\"");
    EXPECT_EQ(ParseStatus(text), std::nullopt);

    auto read = json::Decode<TaskState>(TaskDocument(text));
    ASSERT_TRUE(read) << read.error().Message();
    EXPECT_EQ(read->Status.Known(), std::nullopt);
    // No unknown text may equal any status; that is what keeps such an entry counted as not
    // finished.
    for (TaskStatus s : {TaskStatus::Pending, TaskStatus::Running, TaskStatus::Success, TaskStatus::Failed}) {
      EXPECT_FALSE(read->Status == s) << StatusText(s);
    }
    EXPECT_EQ(read->Status.Text(), text);
    EXPECT_EQ(json::Encode(*read), TaskDocument(text));
  }
}

TEST(TaskStatusText, AnEntryWithoutAUsableStatusText) {
  // A missing status keeps the default StoredStatus, so encoding writes the empty text, and a
  // missing reboot count writes 0.
  auto none = json::Decode<TaskState>(R"({"id":"boot-x-0"})");
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_EQ(json::Encode(*none), R"({"id":"boot-x-0","rebootCount":0,"status":""})") << "no status: an empty text";

  auto null = json::Decode<StageState>(R"({"stage":"boot","status":null})");
  ASSERT_TRUE(null) << null.error().Message();
  EXPECT_EQ(null->Status.Text(), "");

  // The field name in the error comes from StatusNames::Field.
  auto number = json::Decode<TaskState>(R"({"id":"boot-x-0","status":3})");
  ASSERT_FALSE(number);
  EXPECT_EQ(number.error().Message(), "cannot decode int into string (Status)");
}

// A stage entry's name: the six names are the stages, any other text (a hand
// edit, another version's stage) is kept as read and written back unchanged.
TEST(StageEntryName, ReadAndWrittenAsTheFileHoldsIt) {
  using config::Stage;
  const struct {
    std::string_view text;
    std::optional<Stage> stage;
  } cases[] = {
      {"sysprepSpecialize", Stage::SysprepSpecialize},
      {"boot", Stage::Boot},
      {"network", Stage::Network},
      {"preReady", Stage::PreReady},
      {"postReady", Stage::PostReady},
      {"postReadyUserData", Stage::PostReadyUserData},
      {"PostReady", std::nullopt},
      {"boot ", std::nullopt},
      {"sysprepGeneralize", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("\"") + std::string(c.text) + "\"");
    const std::string doc = R"({"stage":")" + std::string(c.text) + R"(","status":"success","tasks":[]})";
    auto read = json::Decode<StageState>(doc);
    ASSERT_TRUE(read) << read.error().Message();
    EXPECT_EQ(read->Stage.Known(), c.stage);
    // Only the stage the text names compares equal, and an unknown text matches none of the
    // stages.
    for (Stage s : config::AllStages) EXPECT_EQ(read->Stage == s, c.stage == s) << s;
    EXPECT_EQ(read->Stage.Text(), c.text);
    EXPECT_EQ(json::Encode(*read), doc);
    if (c.stage) {
      // Only known names can be built from the enum; that record must encode to the file's bytes.
      EXPECT_EQ(json::Encode(StageState{*c.stage, TaskStatus::Success, {}}), doc);
    }
  }

  auto number = json::Decode<StageState>(R"({"stage":2})");
  ASSERT_FALSE(number);
  EXPECT_EQ(number.error().Message(), "cannot decode int into string (Stage)");
}

}  // namespace
}  // namespace morvath::common::states
