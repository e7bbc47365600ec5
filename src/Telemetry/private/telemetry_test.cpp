#include "Telemetry/private/telemetry_logger.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "Common/json/json.h"
#include "Telemetry/rt/rt.h"
#include "Telemetry/telemetry.h"
#include "TestSupport/fake_environment.h"
#include "TestSupport/fake_filesystem.h"

namespace morvath::telemetry::private_ {
namespace {

using testing::FakeEnvironment;
using testing::FakeFileSystem;
using testing::FakeRuntime;

constexpr const char* kDir = R"(C:\ProgramData\Talvern\Morvath\log)";
constexpr const char* kPath = R"(C:\ProgramData\Talvern\Morvath\log\telemetry.log)";

// The record of a new run, as the file holds it.
constexpr std::string_view kFreshRecord =
    R"({"IsProcessed":false,"IsUploaded":false,"Events":[)"
    R"({"Name":"AgentOsArch","Value":"windows_amd64"},{"Name":"IsAgentScheduledPerBoot","Value":""},)"
    R"({"Name":"IsUserDataScheduledPerBoot","Value":""},{"Name":"AgentCommandErrorCode","Value":"0"},)"
    R"({"Name":"AgentErrorLocation","Value":""},{"Name":"AdminPasswordTypeCode","Value":""},)"
    R"({"Name":"IpConflictDetectionCode","Value":""}],"EventLookupTable":{"AdminPasswordTypeCode":5,)"
    R"("AgentCommandErrorCode":3,"AgentErrorLocation":4,"AgentOsArch":0,"IpConflictDetectionCode":6,)"
    R"("IsAgentScheduledPerBoot":1,"IsUserDataScheduledPerBoot":2}})";

class TelemetryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs_.AddDir(kDir);
  }
  // A new process's telemetry: no writer, not finalized.
  void FreshTelemetry() {
    telemetry_.reset();
    telemetry_.emplace();
  }
  std::optional<ScopedTelemetry> telemetry_{std::in_place};

  void Start() { ASSERT_TRUE(InitializeTelemetry(fs_, nullptr, runtime_, kPath)); }
  std::string File() { return fs_.Contents(kPath).value_or("<missing>"); }
  // The last line of the file (this run's record), without its LF.
  TelemetryEntry Current() {
    std::string text = File();
    EXPECT_TRUE(text.ends_with("\n")) << text;
    text.pop_back();
    const size_t start = text.rfind('\n');
    auto e = morvath::common::json::Decode<TelemetryEntry>(start == std::string::npos ? text : text.substr(start + 1));
    EXPECT_TRUE(e) << text;
    return e.value_or(TelemetryEntry{});
  }
  std::vector<std::string> Finalize(FakeEnvironment& env, Status* result = nullptr) {
    std::vector<std::string> lines;
    Status s = FinalizeTelemetry(env, [&](const std::string& l) { lines.push_back(l); });
    if (result) *result = s;
    return lines;
  }

  FakeFileSystem fs_;
  FakeRuntime runtime_;
};

TEST_F(TelemetryTest, NewRunAppendsItsLineAfterEarlierRunsAndRewritesOnlyIt) {
  const std::string earlier = "{\"run\":1}\n{\"run\":2}\n";
  fs_.AddFile(kPath, earlier);
  Start();
  EXPECT_EQ(File(), earlier + std::string(kFreshRecord) + "\n");

  // A long value, then a shorter one: the cut leaves no rest of the longer line.
  ASSERT_TRUE(SendTelemetryInt("IpConflictDetectionCode", 1234567890));
  ASSERT_TRUE(SendTelemetryInt("IpConflictDetectionCode", 1));
  ASSERT_TRUE(SendTelemetryBool("IsAgentScheduledPerBoot", true));
  const std::string text = File();
  ASSERT_TRUE(text.starts_with(earlier)) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3) << text;
  EXPECT_EQ(Current().GetEventValue("IpConflictDetectionCode"), "1");
  EXPECT_EQ(Current().GetEventValue("IsAgentScheduledPerBoot"), "true");
  EXPECT_FALSE(Current().IsProcessed);
}

TEST_F(TelemetryTest, InitializeCreatesAMissingFile) {
  Start();
  EXPECT_EQ(File(), std::string(kFreshRecord) + "\n");
}

TEST_F(TelemetryTest, UnchangedValuesAreNotWrittenAgain) {
  Start();
  const int writes = fs_.CallCount("WriteAt");
  ASSERT_TRUE(SendTelemetryInt("AgentCommandErrorCode", 1));
  ASSERT_TRUE(SendTelemetryInt("AgentCommandErrorCode", 1));
  EXPECT_EQ(fs_.CallCount("WriteAt"), writes + 1);
  EXPECT_EQ(Current().GetEventValue("AgentCommandErrorCode"), "1");

  // The first error location wins, and the second call writes nothing.
  const unsigned firstLine = std::source_location::current().line() + 1;
  ASSERT_TRUE(SendErrorLocation());
  ASSERT_TRUE(telemetry::SendErrorLocation());  // the outer forward, another line
  EXPECT_EQ(fs_.CallCount("WriteAt"), writes + 2);
  EXPECT_EQ(Current().GetEventValue("AgentErrorLocation"), "telemetry_test.cpp:" + std::to_string(firstLine));
}

TEST_F(TelemetryTest, RefusedRecordings) {
  Start();
  const int writes = fs_.CallCount("WriteAt");
  struct Case {
    const char* what;
    Status result;
    const char* message;
  } cases[] = {
      {"wrong type", SendTelemetryBool("AgentCommandErrorCode", true),
       "Event 'AgentCommandErrorCode' cannot have type 'bool'."},
      {"unknown name", SendTelemetryInt("NoSuchEvent", 3), "Event 'NoSuchEvent' not allowed."},
      {"no location", SendErrorLocation(std::source_location{}), "Failed to get the error stack frame."},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.result) << c.what;
    EXPECT_EQ(c.result.error().Message(), c.message) << c.what;
  }
  EXPECT_EQ(fs_.CallCount("WriteAt"), writes);
}

TEST_F(TelemetryTest, EverythingFailsWithoutAWriter) {
  FakeEnvironment env({{"MORVATH_TELEMETRY", "1"}});
  Status finalized;
  const auto lines = Finalize(env, &finalized);
  const Status results[] = {SendTelemetryBool("IsAgentScheduledPerBoot", true), SendTelemetryInt("AgentCommandErrorCode", 1),
                            SendErrorLocation(), DisableLogToFile(), finalized};
  for (const Status& s : results) {
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), "global telemetry logger not initialized");
  }
  EXPECT_TRUE(lines.empty());
  EXPECT_FALSE(TelemetryFinalized());
  EXPECT_FALSE(fs_.Exists(kPath));
}

TEST_F(TelemetryTest, SecondInitializeIsRefused) {
  Start();
  auto again = InitializeTelemetry(fs_, nullptr, runtime_, kPath);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(),
            "The global telemetry logger is already initialized...call finalize before initializing.");
}

TEST_F(TelemetryTest, InitializeFailuresLeaveNoWriter) {
  const Error boom("boom");
  struct Case {
    const char* op;
    std::string message;
  } cases[] = {
      {"OpenFile", "Failed to create or open a log file: Failed to open the log file: boom"},
      {"Close", "Failed to create or open a log file: Failed to close the log file: boom"},
      {"Size", "boom"},
      {"WriteAt", "boom"},  // the first flush
  };
  for (const Case& c : cases) {
    FreshTelemetry();
    fs_.ClearFailures();
    fs_.FailNext(c.op, boom);
    auto s = InitializeTelemetry(fs_, nullptr, runtime_, kPath);
    ASSERT_FALSE(s) << c.op;
    EXPECT_EQ(s.error().Message(), c.message) << c.op;
    auto rec = SendTelemetryInt("AgentCommandErrorCode", 1);
    ASSERT_FALSE(rec) << c.op;
    EXPECT_EQ(rec.error().Message(), "global telemetry logger not initialized");
  }
}

TEST_F(TelemetryTest, PlatformRecordFailureKeepsTheWriter) {
  // The runtime is asked after the first flush; make the next write fail then.
  struct FailingRuntime : morvath::telemetry::rt::Manager {
    FakeFileSystem& fs;
    explicit FailingRuntime(FakeFileSystem& f) : fs(f) {}
    std::string ArchName() override { return "amd64"; }
    std::string OsName() override {
      fs.FailNext("WriteAt", Error("disk full"));
      return "windows";
    }
  } runtime(fs_);
  auto s = InitializeTelemetry(fs_, nullptr, runtime, kPath);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "failed to log telemetry event after logger initialization");
  ASSERT_TRUE(SendTelemetryInt("AgentCommandErrorCode", 1));
  EXPECT_EQ(Current().GetEventValue("AgentOsArch"), "windows_amd64");
}

TEST_F(TelemetryTest, FlushFailuresAreReturnedAndTheFileIsClosed) {
  Start();
  struct Case {
    const char* op;
    std::string message;
  } cases[] = {
      {"OpenFile", "Failed to open the telemetry log file: Failed to open the log file: boom"},
      {"WriteAt", "boom"},
      {"Truncate", "boom"},
      {"Close", "Failed to close the telemetry log file: boom"},
  };
  int64_t value = 10;
  for (const Case& c : cases) {
    fs_.FailNext(c.op, Error("boom"));
    auto s = SendTelemetryInt("AdminPasswordTypeCode", ++value);
    ASSERT_FALSE(s) << c.op;
    EXPECT_EQ(s.error().Message(), c.message) << c.op;
    EXPECT_EQ(fs_.OpenHandles(kPath), 0) << c.op;
  }
  // A later change is written normally.
  ASSERT_TRUE(SendTelemetryInt("AdminPasswordTypeCode", 40));
  EXPECT_EQ(Current().GetEventValue("AdminPasswordTypeCode"), "40");
}

TEST_F(TelemetryTest, FinalizeOffersConsoleLinesByTheSwitch) {
  struct Case {
    std::optional<std::string> setting;
    std::vector<std::string> lines;
  } cases[] = {
      {std::nullopt, {"MorvathTelemetry: IsTelemetryEnabled=false (by default due to unset privacy control)"}},
      {"", {"MorvathTelemetry: IsTelemetryEnabled=false (by default due to unset privacy control)"}},
      {"0", {"MorvathTelemetry: IsTelemetryEnabled=false"}},
      {"true", {"MorvathTelemetry: IsTelemetryEnabled=false (by default due to invalid privacy control value)"}},
      {"1",
       {"MorvathTelemetry: IsTelemetryEnabled=true", "MorvathTelemetry: AgentOsArch=windows_amd64",
        "MorvathTelemetry: IsUserDataScheduledPerBoot=false", "MorvathTelemetry: AgentCommandErrorCode=1",
        "MorvathTelemetry: AdminPasswordTypeCode=12"}},
  };
  for (const Case& c : cases) {
    const std::string label = c.setting.value_or("<unset>");
    FreshTelemetry();
    fs_.AddFile(kPath, "");
    Start();
    ASSERT_TRUE(SendTelemetryInt("AdminPasswordTypeCode", 12));
    ASSERT_TRUE(SendTelemetryBool("IsUserDataScheduledPerBoot", false));
    ASSERT_TRUE(SendTelemetryInt("AgentCommandErrorCode", 1));
    FakeEnvironment env;
    if (c.setting) env.Set("MORVATH_TELEMETRY", *c.setting);
    Status s;
    EXPECT_EQ(Finalize(env, &s), c.lines) << label;
    EXPECT_TRUE(s) << label;
    EXPECT_EQ(env.Lookups(), std::vector<std::string>{"MORVATH_TELEMETRY"});
    EXPECT_TRUE(TelemetryFinalized());
    EXPECT_TRUE(Current().IsProcessed) << label;
  }
}

TEST_F(TelemetryTest, AfterFinalizeRecordingDoesNothing) {
  Start();
  FakeEnvironment env;
  Finalize(env);
  const std::string before = File();
  const int writes = fs_.CallCount("WriteAt");
  EXPECT_TRUE(SendTelemetryBool("IsAgentScheduledPerBoot", true));
  EXPECT_TRUE(SendTelemetryInt("NoSuchEvent", 1));  // not even checked
  EXPECT_TRUE(SendErrorLocation());
  // A script that resets the agent after the ready message finds telemetry
  // already closed: there is nothing left to disable.
  EXPECT_TRUE(DisableLogToFile());
  EXPECT_EQ(fs_.CallCount("WriteAt"), writes);
  EXPECT_EQ(File(), before);

  // A second finalize finds no writer and writes no line.
  Status again;
  EXPECT_TRUE(Finalize(env, &again).empty());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "global telemetry logger not initialized");
}

TEST_F(TelemetryTest, FinalizeReportsAFailedCloseAndStillEndsTelemetry) {
  Start();
  fs_.FailNext("WriteAt", Error("disk full"));
  FakeEnvironment env;
  Status s;
  EXPECT_EQ(Finalize(env, &s).size(), 1u);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "Failed to close telemetry logger: disk full");
  EXPECT_TRUE(TelemetryFinalized());
  EXPECT_TRUE(SendTelemetryInt("AgentCommandErrorCode", 1));
}

TEST_F(TelemetryTest, DisabledWriterNeverRecreatesADeletedFile) {
  Start();
  // While the file exists, disabling changes nothing.
  ASSERT_TRUE(DisableLogToFile());
  ASSERT_TRUE(SendTelemetryInt("AdminPasswordTypeCode", 0));
  EXPECT_EQ(Current().GetEventValue("AdminPasswordTypeCode"), "0");

  ASSERT_TRUE(fs_.Delete(kPath));
  ASSERT_TRUE(DisableLogToFile());
  ASSERT_TRUE(SendTelemetryInt("AdminPasswordTypeCode", 20));
  FakeEnvironment env({{"MORVATH_TELEMETRY", "1"}});
  Status s;
  const auto lines = Finalize(env, &s);
  EXPECT_TRUE(s);
  EXPECT_FALSE(fs_.Exists(kPath));
  // The record still holds the value for the console.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "MorvathTelemetry: AdminPasswordTypeCode=20"), lines.end());
}

}  // namespace
}  // namespace morvath::telemetry::private_
