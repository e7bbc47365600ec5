/*
 * Tests the event-log module: the fixed identifier tables, StandardProvider's writes through a
 * recording FakeEventApi, the custom log's registry keys in a FakeRegistry, and the recording
 * FakeEventLogger. StandardProvider holds its API by shared pointer, so each test keeps the same
 * fake and reads back the Registrations, Events and Deregistrations the provider caused. Writes
 * succeed only between OpenEventLogHandler and CloseEventLogHandler. CreateCustomLog first opens
 * the EventLog key and then makes keys and values one after another, stopping at the first
 * failure.
 */
#include "Dependencies/eventlogger/eventlogger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Common/config/paths.h"
#include "Common/syserror/syserror.h"
#include "TestSupport/fake_eventlogger.h"
#include "TestSupport/fake_registry.h"

namespace morvath::dependencies::eventlogger {
namespace {

using testing::FakeEventApi;
using testing::FakeRegistry;
using testing::LoggedEvent;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// ---------------------------------------------------------------- identifier tables

TEST(EventIds, TablesHoldExactlyTheBaseIdentifiers) {
  // Map equality fails on any extra, missing or renumbered name; "windowsReady" at 5000 falls
  // between the stage bases 3000 and 6000.
  EXPECT_EQ(GeneralEventIds(), (EventIdTable{{"agentService", 0},
                                             {"replaceStateFile", 10},
                                             {"waitSerialPort", 100},
                                             {"waitSysprep", 200},
                                             {"waitPrimaryNic", 300},
                                             {"waitMetadata", 400},
                                             {"windowsReady", 5000}}));
  using enum morvath::common::config::Stage;
  // Pairs each stage with its expected base; SysprepSpecialize expects 0, the same value as a
  // stage without entries.
  const struct {
    morvath::common::config::Stage stage;
    EventId base;
  } stages[] = {{SysprepSpecialize, 0}, {Boot, 1000},     {Network, 2000},
                {PreReady, 3000},       {PostReady, 6000}, {PostReadyUserData, 7000}};
  // Streaming the stage names the stage that failed in the test output.
  for (const auto& c : stages) EXPECT_EQ(StageEventId(c.stage), c.base) << c.stage;
}

// A missing name and "agentService" both give 0, so the value alone cannot tell them apart.
TEST(EventIds, NamesMissingFromTheirTableHaveBaseZero) {
  EXPECT_EQ(GeneralEventId("unknown"), 0u);
  EXPECT_EQ(GeneralEventId("waitMetadata"), 400u);
}

// ---------------------------------------------------------------- writing entries

class StandardProviderTest : public ::testing::Test {
 protected:
  // Declared before log_ because members are built in declaration order, so the provider receives
  // an already-made fake.
  std::shared_ptr<FakeEventApi> api_ = std::make_shared<FakeEventApi>();
  StandardProvider log_{api_};
};

TEST_F(StandardProviderTest, WritesEachEntryThroughTheRegisteredSource) {
  ASSERT_TRUE(log_.OpenEventLogHandler("Talvern Morvath"));
  EXPECT_THAT(api_->Registrations(), ElementsAre("Talvern Morvath"));
  ASSERT_TRUE(log_.Info(1, "Morvath started"));
  // Non-ASCII text must reach the API exactly as given.
  ASSERT_TRUE(log_.Warning(302, "Waiting for the primary network adapter ✓"));
  ASSERT_TRUE(log_.Error(3053, "Task setAdminAccount failed: Grüße"));

  // The handle of the first entry; each of the three entries must carry this same nonzero handle.
  const auto source = api_->Events().at(0).source;
  EXPECT_NE(source, 0u);
  EXPECT_THAT(api_->Events(),
              ElementsAre(LoggedEvent{EventType::kInformation, 1, "Morvath started", 0, source},
                          LoggedEvent{EventType::kWarning, 302, "Waiting for the primary network adapter ✓", 0, source},
                          LoggedEvent{EventType::kError, 3053, "Task setAdminAccount failed: Grüße", 0, source}));
  // These values are pinned because SystemApi casts EventType straight to the Windows event type
  // word, where error is 1, warning 2 and information 4.
  EXPECT_EQ(static_cast<int>(EventType::kError), 1);
  EXPECT_EQ(static_cast<int>(EventType::kWarning), 2);
  EXPECT_EQ(static_cast<int>(EventType::kInformation), 4);
}

TEST_F(StandardProviderTest, WritersFailUntilASourceIsRegistered) {
  // Member-function pointers let one loop call each writer with the same arguments.
  for (auto write : {&StandardProvider::Info, &StandardProvider::Warning, &StandardProvider::Error}) {
    auto st = (log_.*write)(1, "text");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "no event log source registered");
  }
  // No write reached the API while no source was registered.
  EXPECT_THAT(api_->Events(), IsEmpty());
}

TEST_F(StandardProviderTest, OpenRefusesAnEmptyNameAndPassesRegistrationFailuresOn) {
  // An empty name is refused before any registration is attempted.
  auto empty = log_.OpenEventLogHandler("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "Specify event log source");
  EXPECT_THAT(api_->Registrations(), IsEmpty());

  // The fake's next RegisterEventSource fails with access denied; the message and code 5 must come
  // through unchanged.
  api_->FailOperation("RegisterEventSource",
                      morvath::common::syserror::StandardError(morvath::common::syserror::kErrorAccessDenied));
  auto refused = log_.OpenEventLogHandler("Talvern Morvath");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "Access is denied.");
  EXPECT_TRUE(refused.error().HasCode(5));
  // A failed open leaves no source behind, so writes still fail.
  EXPECT_FALSE(log_.Info(1, "x"));
}

TEST_F(StandardProviderTest, SystemFailuresOfWritesAndCloseAreReturnedUnchanged) {
  ASSERT_TRUE(log_.OpenEventLogHandler("Talvern Morvath"));
  // A ReportEvent failure is returned as it came, with its text and code 1502 and no added prefix.
  api_->FailOperation("ReportEvent", Error::WithCode("The event log file is full", 1502));
  auto st = log_.Info(1, "x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "The event log file is full");
  EXPECT_TRUE(st.error().HasCode(1502));

  // Close surfaces the deregistration failure itself, here code 6.
  api_->FailOperation("DeregisterEventSource",
                      morvath::common::syserror::StandardError(morvath::common::syserror::kErrorInvalidHandle));
  auto closed = log_.CloseEventLogHandler();
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().HasCode(6));
}

TEST_F(StandardProviderTest, CloseDeregistersOnceAndLaterWritesFail) {
  // Closing with nothing registered succeeds without calling the API.
  EXPECT_TRUE(log_.CloseEventLogHandler());  // nothing registered: nothing to do
  EXPECT_THAT(api_->Deregistrations(), IsEmpty());

  ASSERT_TRUE(log_.OpenEventLogHandler("Talvern Morvath"));
  ASSERT_TRUE(log_.CloseEventLogHandler());
  EXPECT_EQ(api_->Deregistrations().size(), 1u);
  // After close, the fake counts no source as still registered.
  EXPECT_EQ(api_->OpenSources(), 0u);
  // The handle is gone: it is neither used nor released a second time.
  EXPECT_TRUE(log_.CloseEventLogHandler());
  EXPECT_EQ(api_->Deregistrations().size(), 1u);
  // A write after close fails, and nothing is recorded.
  EXPECT_FALSE(log_.Info(0, "after close"));
  EXPECT_THAT(api_->Events(), IsEmpty());
}

TEST_F(StandardProviderTest, SourcesAreNeverLeaked) {
  {
    // A provider local to this block, sharing api_, so the deregistration done by its destructor
    // can be checked after the block ends.
    StandardProvider log(api_);
    ASSERT_TRUE(log.OpenEventLogHandler("first"));
    // Reopening replaces the source, and the fake still counts only one registration as open.
    ASSERT_TRUE(log.OpenEventLogHandler("second"));
    EXPECT_EQ(api_->OpenSources(), 1u);
    ASSERT_TRUE(log.Info(5, "x"));
    // The first source was released when the second replaced it; entries use the second.
    ASSERT_EQ(api_->Deregistrations().size(), 1u);
    // The last entry was written through the second handle, not the released first one.
    EXPECT_NE(api_->Events().back().source, api_->Deregistrations()[0]);
  }
  // Leaving the block destroyed the provider, which deregistered the second source, for two
  // deregistrations in all.
  EXPECT_EQ(api_->OpenSources(), 0u);
  EXPECT_EQ(api_->Deregistrations().size(), 2u);
}

TEST_F(StandardProviderTest, TextIsCutAtAnEmbeddedNul) {
  ASSERT_TRUE(log_.OpenEventLogHandler("Talvern Morvath"));
  // The explicit length of 14 keeps the NUL and "hidden" in the string, yet the recorded text is
  // only the 7 characters of "visible".
  ASSERT_TRUE(log_.Info(7, std::string("visible\0hidden", 14)));
  // Empty text is written as an empty entry, not refused.
  ASSERT_TRUE(log_.Info(8, ""));
  ASSERT_EQ(api_->Events().size(), 2u);
  EXPECT_EQ(api_->Events()[0].text, "visible");
  EXPECT_EQ(api_->Events()[1].text, "");
}

// ---------------------------------------------------------------- the custom log in the registry

class CustomLogTest : public ::testing::Test {
 protected:
  // Every registry in this fixture starts with the Application log's key, where LogExists also
  // looks for a source of the name.
  void SetUp() override { reg_.AddKey(std::string(EventLogKey) + "\\Application"); }

  // The registry operations in call order, to check the sequence and where a failure stopped it.
  std::vector<std::string> Ops() {
    std::vector<std::string> ops;
    for (const auto& c : reg_.Calls()) ops.push_back(c.op);
    return ops;
  }

  // Fixes EventMessageDllPath, so the EventMessageFile value written is known in advance.
  morvath::common::config::ScopedPaths paths_{[](morvath::common::config::PathValues& p) {
    p.EventMessageDllPath = "C:\\Program Files\\Talvern\\Morvath\\Tools\\MorvathEventMessage.dll";
  }};
  FakeRegistry reg_;
  std::shared_ptr<FakeEventApi> api_ = std::make_shared<FakeEventApi>();
  StandardProvider log_{api_};
};

TEST_F(CustomLogTest, CreatesTheLogAndItsSource) {
  ASSERT_TRUE(log_.CreateCustomLog(reg_, "Talvern Morvath"));
  // The log's key is EventLogKey plus the name; its source key is one level lower, under the name
  // again.
  const std::string logKey = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Talvern Morvath";
  auto types = reg_.GetValue(logKey, "TypesSupported");
  ASSERT_TRUE(types);
  EXPECT_EQ(types->type, morvath::sys::registry::kDword);
  // 7 is 1|2|4, the error, warning and information types together.
  EXPECT_EQ(types->number, 7u);
  auto file = reg_.GetValue(logKey + "\\Talvern Morvath", "EventMessageFile");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->type, morvath::sys::registry::kExpandString);
  EXPECT_EQ(file->text, "C:\\Program Files\\Talvern\\Morvath\\Tools\\MorvathEventMessage.dll");
  // The order is: log key, TypesSupported, source key, EventMessageFile.
  EXPECT_THAT(Ops(), ElementsAre("CreateSubKey", "SetLocalMachineDwordValue", "CreateSubKey",
                                 "SetLocalMachineExpandStringValue"));
  EXPECT_TRUE(log_.LogExists(reg_, "Talvern Morvath"));
}

// Every key and value follows the name asked for, not only the first one.
TEST_F(CustomLogTest, AnotherNameGetsKeysOfItsOwn) {
  ASSERT_TRUE(log_.CreateCustomLog(reg_, "Other Log"));
  EXPECT_TRUE(reg_.GetValue("SYSTEM\\CurrentControlSet\\Services\\EventLog\\Other Log", "TypesSupported"));
  EXPECT_TRUE(
      reg_.GetValue("SYSTEM\\CurrentControlSet\\Services\\EventLog\\Other Log\\Other Log", "EventMessageFile"));
  // Nothing was made under the default name.
  EXPECT_FALSE(reg_.HasKey("SYSTEM\\CurrentControlSet\\Services\\EventLog\\Talvern Morvath"));
}

TEST_F(CustomLogTest, AnExistingLogFailsAtOnceAndSetsNothing) {
  // A log key that already holds TypesSupported 1 must make creation fail at once.
  reg_.SetDword("SYSTEM\\CurrentControlSet\\Services\\EventLog\\Talvern Morvath", "TypesSupported", 1);
  auto st = log_.CreateCustomLog(reg_, "Talvern Morvath");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "'SYSTEM\\CurrentControlSet\\Services\\EventLog\\Talvern Morvath' registry key already exists.");
  // Only the key creation ran; no value was written.
  EXPECT_THAT(Ops(), ElementsAre("CreateSubKey"));
  // The existing value 1 was not overwritten with 7.
  EXPECT_EQ(reg_.GetValue("SYSTEM\\CurrentControlSet\\Services\\EventLog\\Talvern Morvath", "TypesSupported")->number,
            1u);
}

TEST_F(CustomLogTest, FailuresOfLaterStepsAreWrappedAndStopTheRest) {
  const Error denied = morvath::common::syserror::StandardError(morvath::sys::registry::kErrorAccessDenied);
  // Failing the second step shows that errors are wrapped with the value's name while staying
  // recognisable as access denied.
  reg_.FailOperation("SetLocalMachineDwordValue", denied);
  auto st = log_.CreateCustomLog(reg_, "Talvern Morvath");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "Failed to set TypesSupported in registry: Access is denied.");
  EXPECT_TRUE(morvath::sys::registry::IsAccessDenied(st.error()));
  // The failure stopped the steps that follow it.
  EXPECT_THAT(Ops(), ElementsAre("CreateSubKey", "SetLocalMachineDwordValue"));
  // Nothing is undone.
  EXPECT_TRUE(reg_.HasKey("SYSTEM\\CurrentControlSet\\Services\\EventLog\\Talvern Morvath"));

  // A fresh registry holding only the EventLog key, so every step before the last succeeds and
  // only the last one fails.
  FakeRegistry fresh;
  fresh.AddKey(std::string(EventLogKey));
  fresh.FailOperation("SetLocalMachineExpandStringValue", denied);
  st = log_.CreateCustomLog(fresh, "Talvern Morvath");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "Failed to set EventMessageFile in registry: Access is denied.");
  EXPECT_TRUE(morvath::sys::registry::IsAccessDenied(st.error()));
}

TEST_F(CustomLogTest, AMissingEventLogKeyIsReportedUnchanged) {
  FakeRegistry empty;
  // With no EventLog key at all, the open fails; the message gains a prefix, but the error still
  // reads as not-exist.
  auto st = log_.CreateCustomLog(empty, "Talvern Morvath");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "Failed to open registry key: The system cannot find the file specified.");
  EXPECT_TRUE(st.error().IsNotExist());
}

TEST_F(CustomLogTest, LogExistsForTheLogOrAnApplicationSource) {
  // The Application key alone holds neither the log nor a source of that name.
  EXPECT_FALSE(log_.LogExists(reg_, "Talvern Morvath"));
  reg_.AddKey("SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Talvern Morvath");
  EXPECT_TRUE(log_.LogExists(reg_, "Talvern Morvath"));

  FakeRegistry denied;
  denied.AddKey("SYSTEM\\CurrentControlSet\\Services\\EventLog\\Talvern Morvath");
  // A key that cannot be read counts as absent: LogExists returns false instead of reporting an
  // error.
  denied.DenyAccess("SYSTEM\\CurrentControlSet\\Services\\EventLog\\Talvern Morvath");
  EXPECT_FALSE(log_.LogExists(denied, "Talvern Morvath"));
}

// ---------------------------------------------------------------- the recording fake

TEST(FakeEventLogger, RecordsEntriesAndRunsTheLogAlgorithmsOnTheRegistryGiven) {
  // The fake records entries but runs the same log algorithms as the provider on whatever registry
  // it is given.
  testing::FakeEventLogger fake;
  FakeRegistry reg;
  reg.AddKey(std::string(EventLogKey));
  EXPECT_FALSE(fake.LogExists(reg, "Talvern Morvath"));
  ASSERT_TRUE(fake.CreateCustomLog(reg, "Talvern Morvath"));
  EXPECT_TRUE(fake.LogExists(reg, "Talvern Morvath"));
  ASSERT_TRUE(fake.OpenEventLogHandler("Talvern Morvath"));
  EXPECT_EQ(fake.Source(), "Talvern Morvath");
  ASSERT_TRUE(fake.Info(1, "started"));
  // The failing Error call is still recorded, so HasEvent finds entry 3 as an error and Dump lists
  // it after the information entry.
  fake.FailOperation("Error", Error("full"));
  EXPECT_FALSE(fake.Error(3, "aborted"));
  EXPECT_TRUE(fake.HasEvent(3, EventType::kError));
  EXPECT_FALSE(fake.HasEvent(3, EventType::kInformation));
  EXPECT_EQ(fake.Dump(), "Information 1: started\nError 3: aborted\n");
  ASSERT_TRUE(fake.CloseEventLogHandler());
  // Closing clears the recorded source; CloseCalls counts the close.
  EXPECT_FALSE(fake.Source());
  EXPECT_EQ(fake.CloseCalls(), 1);
}

}  // namespace
}  // namespace morvath::dependencies::eventlogger
