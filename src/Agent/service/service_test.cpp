/*
 * Tests the status decision against a fake service manager, file system, clock and status reader,
 * checking the returned code, the exact output text and the recorded sleeps. The fake clock's
 * onSleep hook receives each sleep's ordinal and changes services or files between polls; this is
 * how the blocking paths are driven to an end. The execution-mode cases set the variable through a
 * scoped override. They install stop hooks under which an exit surfaces as a ProcessStopped
 * exception carrying the exit code, so the refusal can be observed without ending the test
 * process.
 */
#include "Agent/service/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <sstream>

#include "Common/config/paths.h"
#include "Common/process/env.h"
#include "Common/process/stop.h"
#include "Common/status/status.h"
#include "TestSupport/fake_clock.h"
#include "TestSupport/fake_filesystem.h"
#include "TestSupport/fake_svcmgr.h"

namespace morvath::agent::service {
namespace {

namespace svcmgr = morvath::sys::svcmgr;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The last run's overall status, or the reader's failure.
class FakeStatusReader : public morvath::common::status::Provider {
 public:
  // Defaults to Success, so a test that never sets it reaches code 0 on the success path.
  Result<morvath::common::states::StoredStatus> overall = morvath::common::states::TaskStatus::Success;
  // Counted so that CodeTable can check that the last run is read only when the decision gets that
  // far.
  int calls = 0;
  Result<morvath::common::states::StoredStatus> GetOverallStageStatus() override {
    ++calls;
    return overall;
  }
  // The decision reads only the overall status; the per-stage and per-task readers just return an
  // error value.
  Result<morvath::common::states::StoredStatus> GetStageStatus(morvath::common::config::Stage) override {
    return Fail(Error("not used"));
  }
  Result<morvath::common::states::StoredStatus> GetTaskStatus(const std::string&) override { return Fail(Error("not used")); }
};

// A clock whose sleeps let the test change the world between two queries.
const std::string kService(kServiceName);

// Each test gets a fresh world with no service, no files, no sleeps and empty output.
class StatusTest : public ::testing::Test {
 protected:
  const std::string& StateFile() const { return morvath::common::config::Paths().StateFilePath; }
  const std::string& PreviousFile() const { return morvath::common::config::Paths().PreviousStateFilePath; }

  // Uses the production poll interval, so every reboot-wait line reads '5.000000'.
  int Check(bool block) { return checkStatusInjectable(services_, reader_, files_, block, kPollInterval, clock_, out_); }
  std::string Out() const { return out_.str(); }

  testing::FakeServiceProvider services_;
  FakeStatusReader reader_;
  testing::FakeFileSystem files_;
  testing::FakeClock clock_;
  std::ostringstream out_;
};

// Every row of the decision, without blocking: the code and its one line.
TEST_F(StatusTest, CodeTable) {
  struct Row {
    std::string name;
    std::optional<svcmgr::State> state;  // nullopt: no such service
    bool stateFile;
    bool previousFile;
    Result<morvath::common::states::StoredStatus> overall;
    int code;
    std::string line;
  };
  const Error parseError("invalid character 'x' looking for beginning of value");
  // A row with no state never registers the service, so the query fails with the not-exist message
  // and code 4.
  const std::vector<Row> rows = {
      {"no service", std::nullopt, false, true, morvath::common::states::TaskStatus::Success, 4,
       "error checking status for service: 'could not access service: The specified service does not exist as an "
       "installed service.'"},
      {"running, files ignored", svcmgr::Running, false, true, morvath::common::states::TaskStatus::Failed, 2, "service is still running"},
      {"running with state.json", svcmgr::Running, true, false, morvath::common::states::TaskStatus::Success, 2, "service is still running"},
      {"start pending", svcmgr::StartPending, false, true, morvath::common::states::TaskStatus::Success, 3, "service in unknown state: '2'"},
      {"stop pending", svcmgr::StopPending, false, true, morvath::common::states::TaskStatus::Success, 3, "service in unknown state: '3'"},
      {"paused", svcmgr::Paused, false, false, morvath::common::states::TaskStatus::Success, 3, "service in unknown state: '7'"},
      {"stopped, reboot pending", svcmgr::Stopped, true, true, morvath::common::states::TaskStatus::Success, 2, "service is still running"},
      {"fresh machine", svcmgr::Stopped, false, false, morvath::common::states::TaskStatus::Success, 5, "agent is stopped"},
      {"last run unreadable", svcmgr::Stopped, false, true, Fail(parseError), 5,
       "error checking status for agent: 'invalid character 'x' looking for beginning of value'"},
      {"last run succeeded", svcmgr::Stopped, false, true, morvath::common::states::TaskStatus::Success, 0, "agent ran successfully"},
      {"last run failed", svcmgr::Stopped, false, true, morvath::common::states::TaskStatus::Failed, 1,
       "agent did not run successfully: 'failed'"},
      {"last run still running", svcmgr::Stopped, false, true, morvath::common::states::TaskStatus::Running, 1,
       "agent did not run successfully: 'running'"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    testing::FakeServiceProvider services;
    testing::FakeFileSystem files;
    FakeStatusReader reader;
    std::ostringstream out;
    // Files are added only when the row asks for them; an absent file makes Stat report not-exist.
    if (r.state) services.AddService(kService, *r.state);
    if (r.stateFile) files.AddFile(StateFile(), "{}");
    if (r.previousFile) files.AddFile(PreviousFile(), "{}");
    reader.overall = r.overall;
    EXPECT_EQ(checkStatusInjectable(services, reader, files, false, kPollInterval, clock_, out), r.code);
    EXPECT_EQ(out.str(), r.line + "\n");
    // Worked through for code 5: "fresh machine" has no previous file and expects 0 reads, while
    // "last run unreadable" has one and expects 1 read, whose failure still gives code 5.
    EXPECT_EQ(reader.calls, r.code == 0 || r.code == 1 || (r.code == 5 && r.previousFile) ? 1 : 0)
        << "the last run is read only for a stopped service with no run in progress and a record";
  }
  // clock_ is shared by every row, and no row blocks, so its sleep record stays empty.
  EXPECT_TRUE(clock_.Sleeps().empty()) << "without --block nothing waits";
}

TEST_F(StatusTest, StateFileThatCannotBeTestedCountsAsARunInProgress) {
  services_.AddService(kService, svcmgr::Stopped);
  // Stat on the state file now fails with an error other than not-exist. That counts as a run in
  // progress, so a stopped service still gives code 2.
  files_.FailOperationOn("Stat", StateFile(), Error("Access is denied."));
  EXPECT_FALSE(isAgentWorkCompleted(files_));
  EXPECT_EQ(Check(false), kStillRunning);
  // Once the failure is cleared, the file was never added, so Stat reports not-exist and the work
  // counts as completed.
  files_.ClearFailures();
  EXPECT_TRUE(isAgentWorkCompleted(files_));
}

TEST_F(StatusTest, BlockingWaitsForTheServiceThenForTheRebootThenDecidesAfresh) {
  services_.AddService(kService, svcmgr::Running);
  files_.AddFile(StateFile(), "{}");
  files_.AddFile(PreviousFile(), "{}");
  reader_.overall = morvath::common::states::TaskStatus::Success;
  // Trace: sleeps 1 and 2 come from the service wait. After sleep 2 the service is stopped, so the
  // third query ends that wait. Sleeps 3, 4 and 5 come from the reboot wait, and after sleep 5 the
  // state file is gone. The fresh query sees Stopped, the previous file exists and the reader
  // returns Success, giving 0: two running lines and three reboot lines.
  clock_.onSleep = [&](int n) {
    if (n == 2) services_.AddService(kService, svcmgr::Stopped);  // stopped after two polls
    if (n == 5) {
      ASSERT_TRUE(files_.Delete(StateFile()));  // the reboot's run finished
    }
  };
  EXPECT_EQ(Check(true), kRanSuccessfully);
  const std::string running = "service is still running...checking again in '5.000000' seconds\n";
  const std::string reboot = "service is initiating a reboot...checking again in '5.000000' seconds\n";
  EXPECT_EQ(Out(), running + running + reboot + reboot + reboot + "agent ran successfully\n");
  EXPECT_EQ(clock_.Sleeps().size(), 5u);
  for (Duration d : clock_.Sleeps()) EXPECT_EQ(d, std::chrono::seconds(5));
}

// The first query already sees Stopped and there is no state file, so neither wait sleeps. With no
// previous file the code is 5.
TEST_F(StatusTest, BlockingOnAStoppedServiceWithoutStateFileDoesNotWait) {
  services_.AddService(kService, svcmgr::Stopped);
  EXPECT_EQ(Check(true), kAgentStopped);
  EXPECT_EQ(Out(), "agent is stopped\n");
  EXPECT_TRUE(clock_.Sleeps().empty());
}

TEST_F(StatusTest, BlockingRebootWaitUsesThePollIntervalAndTheServiceWaitItsFixedFiveSeconds) {
  services_.AddService(kService, svcmgr::Running);
  files_.AddFile(StateFile(), "{}");
  // Trace: sleep 1 is the fixed 5 s service wait, after which the service is stopped. Sleep 2 is
  // the 1.5 s reboot wait, after which the state file is deleted. With no previous file the result
  // is 5.
  clock_.onSleep = [&](int n) {
    if (n == 1) services_.AddService(kService, svcmgr::Stopped);
    if (n == 2) {
      ASSERT_TRUE(files_.Delete(StateFile()));
    }
  };
  EXPECT_EQ(checkStatusInjectable(services_, reader_, files_, true, std::chrono::milliseconds(1500), clock_, out_),
            kAgentStopped);
  EXPECT_THAT(clock_.Sleeps(), ElementsAre(Duration(std::chrono::seconds(5)), Duration(std::chrono::milliseconds(1500))));
  EXPECT_THAT(Out(), HasSubstr("service is initiating a reboot...checking again in '1.500000' seconds\n"));
}

TEST_F(StatusTest, BlockingEndsWithCodeFourWhenAQueryFails) {
  services_.AddService(kService, svcmgr::Running);
  // Every sleep removes the service, so the second query fails. The error ends the check at once,
  // with no reboot wait.
  clock_.onSleep = [&](int) { services_.RemoveService(kService); };
  EXPECT_EQ(Check(true), kServiceError);
  EXPECT_EQ(Out(),
            "service is still running...checking again in '5.000000' seconds\n"
            "error checking status for service: 'could not access service: The specified service does not exist as "
            "an installed service.'\n");
}

TEST_F(StatusTest, BlockingHasNoDeadlineForAServiceStuckStopping) {
  // Whoever asked to block is told every 5 s and ends the wait themselves;
  // giving up would let reset touch the state of a run still going on.
  services_.AddService(kService, svcmgr::StopPending);
  // 2000 polls at 5 s each are 10000 s of waiting.
  constexpr int kPolls = 2000;  // nearly three hours
  clock_.onSleep = [&](int n) {
    // Only after the 2000th sleep is the service stopped. There is no state or previous file, so
    // the result is code 5.
    if (n == kPolls) services_.AddService(kService, svcmgr::Stopped);
  };
  EXPECT_EQ(Check(true), kAgentStopped);
  EXPECT_EQ(clock_.Sleeps().size(), static_cast<size_t>(kPolls));
  EXPECT_THAT(Out(), ::testing::EndsWith("service is still running...checking again in '5.000000' seconds\n"
                                         "agent is stopped\n"));
}

TEST_F(StatusTest, BlockingTakesTheFinalAnswerFromAFreshQuery) {
  // The service is seen stopped, then restarted before the final query.
  services_.AddService(kService, svcmgr::Stopped);
  files_.AddFile(StateFile(), "{}");
  // waitToStop returns at once because the service is already stopped. The state file forces one
  // reboot-wait sleep, during which the file is deleted and the service moves to StartPending, so
  // the fresh query gives code 3.
  clock_.onSleep = [&](int) {
    ASSERT_TRUE(files_.Delete(StateFile()));
    services_.AddService(kService, svcmgr::StartPending);
  };
  EXPECT_EQ(Check(true), kUnknownState);
  EXPECT_THAT(Out(), HasSubstr("service in unknown state: '2'\n"));
}

TEST(ExecutionMode, AttachedIsComparedExactlyAfterTrimmingBlanks) {
  const std::string name(morvath::common::config::ExecutionModeEnvVar);
  struct Case {
    std::optional<std::string> value;
    bool attached;
  };
  // The nullopt case runs with the variable unset. The last three cases show that case, extra
  // characters and emptiness all fail.
  for (const Case& c : std::vector<Case>{{std::nullopt, false},
                                         {"attached", true},
                                         {"attached ", true},
                                         {" \tattached\t ", true},
                                         {"Attached", false},
                                         {"detached", false},
                                         {"attached2", false},
                                         {"", false}}) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    morvath::common::process::ScopedEnvVar env(name, c.value);
    EXPECT_EQ(IsAttachedExecutionMode(), c.attached);
  }
}

TEST(ExecutionMode, BlockingCheckUnderAttachedEndsWithTheDeadlockMessageBeforeAnyQuery) {
  morvath::common::process::ScopedEnvVar env(morvath::common::config::ExecutionModeEnvVar, "attached");
  // The captured standard error must hold the whole refusal; the doubled line feed is the
  // message's own ending plus Assert's.
  morvath::common::process::ScopedThrowingStopHooks hooks;
  ::testing::internal::CaptureStderr();
  try {
    (void)CheckStatus("status", true);
    ADD_FAILURE() << "the check went on";
  } catch (const morvath::common::process::ProcessStopped& stop) {
    EXPECT_EQ(stop.code, 1);
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Error: Terminating the 'status' command as continuing may cause a deadlock. Command ordered to block "
            "until service is stopped but the service may be blocking on command.\n\n");
}

TEST(AssertIsStopped, ProceedsOnlyWhenTheAgentIsNotRunning) {
  // Covers every defined code. Each run must ask the check once, with the command name and the
  // block flag passed through unchanged.
  for (int code = 0; code <= 5; ++code) {
    SCOPED_TRACE(code);
    std::vector<std::string> asked;
    std::optional<std::string> refused;
    assertIsStoppedInjectable(
        "sysprep", true,
        [&](const std::string& name, bool block) {
          asked.push_back(name + (block ? " block" : ""));
          return code;
        },
        [&](bool condition, std::string_view message) {
          // The fake records the refusal instead of ending the process, so the loop can go on to
          // the next code.
          if (!condition) refused = std::string(message);
        });
    EXPECT_THAT(asked, ElementsAre("sysprep block"));
    if (code == 0 || code == 1 || code == 5) {
      EXPECT_FALSE(refused);
    } else {
      EXPECT_EQ(refused, "Error: Cannot run the 'sysprep' command unless the service is stopped.\n");
    }
  }
}

}  // namespace
}  // namespace morvath::agent::service
