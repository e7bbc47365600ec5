/*
 * Runs the startSormid task against FakeUtil's fake service manager, clock and logger, and checks
 * its result, its info log lines, the sleeps it asked the clock for and the calls it made.
 * ScriptedServices puts queued status answers ahead of the fake's own and can run a hook before
 * each read. Fixture installs one in the utilities and runs a fresh task in PostReady with a
 * pending previous status. The cases cover a plain start, a service already running or starting, a
 * service that never runs within the 30 s limit, failing status reads, a wall clock moved back,
 * and failures before the wait begins.
 */
#include "Agent/task/startsormid/startsormid.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>

#include "Sys/svcmgr/svcmgr.h"
#include "TestSupport/fake_util.h"

namespace morvath::agent::task::startsormid {
namespace {

using ::testing::Each;
using ::testing::ElementsAre;
using morvath::testing::FakeServiceProvider;
using morvath::testing::FakeUtil;
using morvath::types::LogKind;
namespace svcmgr = morvath::sys::svcmgr;

const std::string kName(kSormidServiceName);
// Logged once for each look that finds the service not running, and each such line is followed by
// one 2 s sleep.
const std::string kNotRunning = "TalvernSormidAgent is not in running state, sleep for 2 seconds.";

// Status answers given in order before the fake's own.
class ScriptedServices : public FakeServiceProvider {
 public:
  std::deque<StatusResult> script;
  // Called before every status read, scripted or not; TheLimitIsMonotonic uses it to move the wall
  // clock on the third read.
  std::function<void()> onStatus;
  StatusResult GetServiceStatus(const std::string& name) override {
    if (onStatus) onStatus();
    // The fake's own read runs on every call, even when a scripted answer then replaces its
    // result; once the script is empty, the fake's answer is returned.
    StatusResult own = FakeServiceProvider::GetServiceStatus(name);
    if (script.empty()) return own;
    StatusResult next = script.front();
    script.pop_front();
    return next;
  }
};

struct Fixture {
  FakeUtil f;
  // Shared so that the utilities and the test reach the same provider object, which the test
  // scripts and inspects.
  std::shared_ptr<ScriptedServices> svc = std::make_shared<ScriptedServices>();
  Fixture() { f.util.Svc = svc; }

  Result<TaskStatus> Execute() {
    StartSormid task;
    return task.Execute(f.util, TaskStatus::Pending, Stage::PostReady);
  }
  std::vector<std::string> Info() const { return f.logger->Messages(LogKind::kInfo); }
};

TEST(StartSormidTest, ConstructorAndTable) {
  FakeUtil f;
  // A key that no field reads does not fail the constructor, since StartSormid has no fields;
  // exactly one task is made.
  auto tasks = InitializeStartSormid("unknown: key", f.util);
  ASSERT_TRUE(tasks) << tasks.error().Message();
  ASSERT_EQ(tasks->size(), 1u);
}

TEST(StartSormidTest, StartsAndFindsItRunning) {
  Fixture x;
  // Stopped with start disabled: the task must switch it to automatic. Since no sleep is expected,
  // the first look after the start must already find it running.
  x.svc->AddService(kName, svcmgr::Stopped, svcmgr::StartDisabled);
  auto status = x.Execute();
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_EQ(*status, TaskStatus::Success);
  EXPECT_EQ(x.svc->StartTypeOf(kName), svcmgr::StartAutomatic);
  EXPECT_EQ(x.Info(), (std::vector<std::string>{"Run StartSormid task.", "TalvernSormidAgent is running now."}));
  EXPECT_TRUE(x.f.clock->Sleeps().empty());
}

TEST(StartSormidTest, AlreadyRunningOrStarting) {
  for (svcmgr::State state : {svcmgr::Running, svcmgr::StartPending}) {
    Fixture x;
    x.svc->AddService(kName, state);
    // Only the second scripted answer is a poll that finds it not running, so exactly one
    // not-running line and one 2 s sleep follow.
    if (state == svcmgr::StartPending) {
      // The status read after the refused start, then two polls.
      x.svc->script = {{svcmgr::StartPending, std::nullopt}, {svcmgr::StartPending, std::nullopt},
                       {svcmgr::Running, std::nullopt}};
    }
    auto status = x.Execute();
    ASSERT_TRUE(status) << status.error().Message();
    EXPECT_EQ(*status, TaskStatus::Success);
    if (state == svcmgr::Running) {
      EXPECT_EQ(x.Info(), (std::vector<std::string>{"Run StartSormid task.",
                                                    "TalvernSormidAgent service already running.",
                                                    "TalvernSormidAgent is running now."}));
    } else {
      EXPECT_EQ(x.Info(), (std::vector<std::string>{"Run StartSormid task.",
                                                    "TalvernSormidAgent service already starting up.", kNotRunning,
                                                    "TalvernSormidAgent is running now."}));
      EXPECT_THAT(x.f.clock->Sleeps(), ElementsAre(std::chrono::seconds(2)));
    }
  }
}

TEST(StartSormidTest, NeverRunningFailsAfterThirtySeconds) {
  Fixture x;
  x.svc->AddService(kName);
  // Every read reports starting, so the wait runs out: 30 s / 2 s gives 15 not-running lines and
  // 15 sleeps, and the clock ends exactly 30 s later.
  x.svc->StickInState(kName, svcmgr::StartPending);
  auto status = x.Execute();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Message(), "Failed to start TalvernSormidAgent.");
  const auto info = x.Info();
  EXPECT_EQ(std::count(info.begin(), info.end(), kNotRunning), 15);
  EXPECT_EQ(x.f.clock->Sleeps().size(), 15u);
  EXPECT_THAT(x.f.clock->Sleeps(), Each(Duration(std::chrono::seconds(2))));
  EXPECT_EQ(x.f.clock->Elapsed(), std::chrono::seconds(30));
}

// Each failed read logs a warning and still waits 2 s, so the 30 s limit allows 15 reads, 15
// sleeps and 15 warnings.
TEST(StartSormidTest, FailedStatusReadsWaitToo) {
  Fixture x;
  x.svc->AddService(kName);
  x.svc->FailOperation("GetServiceStatus", Error("The RPC server is unavailable."));
  auto status = x.Execute();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Message(), "Failed to start TalvernSormidAgent.");
  // No stream of queries: one every 2 s.
  EXPECT_EQ(x.svc->Count("GetServiceStatus"), 15u);
  EXPECT_EQ(x.f.clock->Sleeps().size(), 15u);
  EXPECT_EQ(x.f.logger->Count(LogKind::kWarn), 15u);
}

TEST(StartSormidTest, TheLimitIsMonotonic) {
  // A wall clock set back by an hour during the wait neither lengthens nor
  // shortens it.
  Fixture x;
  x.svc->AddService(kName);
  x.svc->StickInState(kName, svcmgr::Stopped);
  int reads = 0;
  x.svc->onStatus = [&] {
    // Fires only on the third read; the wait still ends after 15 sleeps and 30 s of elapsed time.
    if (++reads == 3) x.f.clock->SetWallTime(x.f.clock->Now() - std::chrono::hours(1));
  };
  auto status = x.Execute();
  ASSERT_FALSE(status);
  EXPECT_EQ(x.f.clock->Sleeps().size(), 15u);
  EXPECT_EQ(x.f.clock->Elapsed(), std::chrono::seconds(30));
}

TEST(StartSormidTest, FailuresBeforeTheWait) {
  {
    Fixture x;  // not installed: the start-type change fails
    auto status = x.Execute();
    ASSERT_FALSE(status);
    // rfind at position 0 checks that the message starts with the prefix, because the text of the
    // underlying error is not fixed.
    EXPECT_EQ(status.error().Message().rfind("Failed to update Sormid startup type: ", 0), 0u)
        << status.error().Message();
    // The start is never tried when the start type could not be set.
    EXPECT_EQ(x.svc->Count("StartService"), 0u);
  }
  {
    Fixture x;  // the start fails and the service is stopped
    x.svc->AddService(kName);
    x.svc->FailOperation("StartService", Error("cannot start service: The system cannot find the file specified."));
    auto status = x.Execute();
    ASSERT_FALSE(status);
    // A refused start on a stopped service fails at once with the start's own error, before any
    // wait.
    EXPECT_EQ(status.error().Message(),
              "Failed to start TalvernSormidAgent service: cannot start service: The system cannot find the file "
              "specified.");
    EXPECT_TRUE(x.f.clock->Sleeps().empty());
  }
  {
    Fixture x;  // the start fails and the state cannot be read
    x.svc->AddService(kName);
    x.svc->FailOperation("StartService", Error("cannot start service: Access is denied."));
    x.svc->FailOperation("GetServiceStatus", Error("could not access service"));
    auto status = x.Execute();
    ASSERT_FALSE(status);
    // When the state after a refused start cannot be read, the message carries the start's error,
    // not the read's.
    EXPECT_EQ(status.error().Message(),
              "Failed to interact with TalvernSormidAgent service: cannot start service: Access is denied.");
  }
}

}  // namespace
}  // namespace morvath::agent::task::startsormid
