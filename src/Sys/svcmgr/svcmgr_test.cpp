/*
 * Tests StandardProvider against ScriptedScm, a scripted Scm whose manager and service objects log
 * each call, record the access asked for and count live objects. TearDown then checks that every
 * test released all it opened. FakeClock records each sleep and the elapsed time, so the wait in
 * ControlService can be checked step by step. The tests cover the rights each operation asks for,
 * how failures map to default values and messages, the polling schedule and timeout, and that
 * UpdateService writes only the start type. The last test drives the FakeServiceProvider double
 * through the same Provider calls.
 */
#include "Sys/svcmgr/svcmgr.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Common/process/stop.h"
#include "TestSupport/fake_clock.h"
#include "TestSupport/fake_svcmgr.h"

namespace morvath::sys::svcmgr {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A service manager that plays a script and records what was asked of it,
// including how many handles are open at any time.
struct ScriptedScm : Scm {
  // Each error that is set makes the matching call fail with it; an unset one lets the call
  // succeed.
  MaybeError connectErr, openErr, controlErr, startErr, configErr, changeErr;
  State afterControl = Stopped;
  std::vector<Result<State>> queries;  // successive status answers; the last one repeats
  size_t queried = 0;
  // Starts as automatic; ChangeStartType writes into it, so a later QueryConfig sees the new type.
  ServiceConfig config{.ServiceType = 0x10, .Start = StartAutomatic};

  std::vector<std::string> log;
  uint32_t connectAccess = 0, openAccess = 0;
  // Raised by each Manager or Service constructor and lowered by its destructor; TearDown expects
  // both back at zero.
  int openManagers = 0, openServices = 0;

  struct Service : ScmService {
    ScriptedScm* s;
    explicit Service(ScriptedScm* scm) : s(scm) { ++s->openServices; }
    ~Service() override { --s->openServices; }
    Result<State> QueryStatus() override {
      s->log.push_back("QueryStatus");
      // An empty script answers Stopped on every query.
      if (s->queries.empty()) return Stopped;
      // std::min holds the index at the last entry once the script runs out: with {StopPending,
      // Stopped}, the third and every later query answer Stopped.
      const auto& r = s->queries[std::min(s->queried++, s->queries.size() - 1)];
      return r;
    }
    Result<State> Control(Cmd cmd) override {
      s->log.push_back("Control " + std::to_string(cmd));
      if (s->controlErr) return Fail(*s->controlErr);
      return s->afterControl;
    }
    Status Start() override {
      s->log.push_back("Start");
      if (s->startErr) return Fail(*s->startErr);
      return Ok();
    }
    Result<ServiceConfig> QueryConfig() override {
      s->log.push_back("QueryConfig");
      if (s->configErr) return Fail(*s->configErr);
      return s->config;
    }
    Status ChangeStartType(StartType t) override {
      s->log.push_back("ChangeStartType " + std::to_string(t));
      if (s->changeErr) return Fail(*s->changeErr);
      s->config.Start = t;
      return Ok();
    }
  };
  struct Manager : ScmManager {
    ScriptedScm* s;
    explicit Manager(ScriptedScm* scm) : s(scm) { ++s->openManagers; }
    ~Manager() override { --s->openManagers; }
    Result<std::unique_ptr<ScmService>> OpenService(const std::string& name, uint32_t access) override {
      s->log.push_back("OpenService " + name);
      s->openAccess = access;
      if (s->openErr) return Fail(*s->openErr);
      // The manager connection is closed right after the open.
      return std::unique_ptr<ScmService>(std::make_unique<Service>(s));
    }
  };
  Result<std::unique_ptr<ScmManager>> Connect(uint32_t access) override {
    log.push_back("Connect");
    connectAccess = access;
    if (connectErr) return Fail(*connectErr);
    return std::unique_ptr<ScmManager>(std::make_unique<Manager>(this));
  }
};

class SvcmgrTest : public ::testing::Test {
 protected:
  std::shared_ptr<ScriptedScm> scm_ = std::make_shared<ScriptedScm>();
  testing::FakeClock clock_;
  // Declared after scm_ and clock_, so both exist before the provider is built from them.
  StandardProvider provider_{scm_, clock_};

  // Runs after every fixture test, so each operation, failing ones included, must release its
  // manager and service objects before it returns.
  void TearDown() override {
    EXPECT_EQ(scm_->openManagers, 0);
    EXPECT_EQ(scm_->openServices, 0) << "a service handle was left open";
  }
};

// Carries code 1060, so tests can check that the code survives the provider's wrapping.
const Error kNoSuchService = Error::WithCode("The specified service does not exist as an installed service.", 1060);

TEST(SvcmgrNames, EveryStateHasItsNameAndOthersStop) {
  const std::pair<State, const char*> names[] = {{1, "Stopped"},         {2, "StartPending"}, {3, "StopPending"},
                                                 {4, "Running"},         {5, "ContinuePending"},
                                                 {6, "PausePending"},    {7, "Paused"}};
  for (const auto& [state, name] : names) EXPECT_EQ(ToString(state), name);
  // With these hooks in scope, the test expects the stop to arrive as a thrown ProcessStopped,
  // which the loop catches and inspects.
  morvath::common::process::ScopedThrowingStopHooks hooks;
  // 0 and 8 lie just outside 1..7; 0xFFFFFFFF is the largest value.
  for (State bad : {0u, 8u, 0xFFFFFFFFu}) {
    try {
      ToString(bad);
      ADD_FAILURE() << bad;
    } catch (const morvath::common::process::ProcessStopped& stop) {
      EXPECT_TRUE(stop.panic);
      EXPECT_EQ(stop.message, "Invalid State Code " + std::to_string(bad));
    }
  }
}

TEST_F(SvcmgrTest, EachOperationOpensWithOnlyTheRightsItNeeds) {
  struct Case {
    const char* op;
    std::function<void()> run;
    uint32_t access;
  };
  // Only the rights each call asks for are checked here, not what it answers.
  const Case cases[] = {
      {"status", [&] { provider_.GetServiceStatus("sshd"); }, kServiceQueryStatus},
      {"start type", [&] { provider_.GetServiceStartType("sshd"); }, kServiceQueryConfig},
      {"start", [&] { (void)provider_.StartService("sshd"); }, kServiceStart},
      {"stop", [&] { (void)provider_.ControlService("sshd", Stop, Stopped); }, kServiceStop | kServiceQueryStatus},
      {"pause", [&] { (void)provider_.ControlService("sshd", Pause, Paused); },
       kServicePauseContinue | kServiceQueryStatus},
      {"update", [&] { (void)provider_.UpdateService("sshd", StartManual); },
       kServiceQueryConfig | kServiceChangeConfig},
  };
  // With Paused, the pause case returns at once; the stop case waits one poll, since an empty
  // script answers Stopped.
  scm_->afterControl = Paused;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    c.run();
    // connectAccess and openAccess keep only the latest call's values, so each case is checked
    // right after it runs.
    EXPECT_EQ(scm_->connectAccess, kScManagerConnect);
    EXPECT_EQ(scm_->openAccess, c.access);
  }
}

TEST_F(SvcmgrTest, FailuresToConnectOrOpenCountAsStoppedAndDisabled) {
  scm_->openErr = kNoSuchService;
  auto status = provider_.GetServiceStatus("nope");
  EXPECT_EQ(status.Current, Stopped);
  ASSERT_TRUE(status.Err);
  EXPECT_EQ(status.Err->Message(),
            "could not access service: The specified service does not exist as an installed service.");
  // HasCode finds 1060 through the cause Open attaches to the wrapped message.
  EXPECT_TRUE(status.Err->HasCode(1060));

  auto type = provider_.GetServiceStartType("nope");
  EXPECT_EQ(type.Type, StartDisabled);
  ASSERT_TRUE(type.Err);
  EXPECT_THAT(type.Err->Message(), HasSubstr("could not access service: "));

  for (auto err : {provider_.StartService("nope"), provider_.ControlService("nope", Stop, Stopped),
                   provider_.UpdateService("nope", StartManual)}) {
    ASSERT_FALSE(err);
    EXPECT_THAT(err.error().Message(), HasSubstr("could not access service: "));
  }

  // The manager's own refusal comes back unchanged.
  scm_->openErr.reset();
  scm_->connectErr = Error::WithCode("Access is denied.", 5);
  status = provider_.GetServiceStatus("sshd");
  EXPECT_EQ(status.Current, Stopped);
  ASSERT_TRUE(status.Err);
  EXPECT_EQ(status.Err->Message(), "Access is denied.");
}

TEST_F(SvcmgrTest, QueryErrorsComeBackUnchanged) {
  // A single failing entry repeats, so every status query in this test fails.
  scm_->queries = {Fail(Error::WithCode("The handle is invalid.", 6))};
  auto status = provider_.GetServiceStatus("sshd");
  EXPECT_EQ(status.Current, Stopped);
  ASSERT_TRUE(status.Err);
  EXPECT_EQ(status.Err->Message(), "The handle is invalid.");

  // The failing query script is still set, but GetServiceStartType reads only the configuration.
  scm_->configErr = Error("config unreadable");
  auto type = provider_.GetServiceStartType("sshd");
  EXPECT_EQ(type.Type, StartDisabled);
  ASSERT_TRUE(type.Err);
  EXPECT_EQ(type.Err->Message(), "config unreadable");
}

TEST_F(SvcmgrTest, StatusAndStartTypeAreTheSystemsAnswers) {
  scm_->queries = {Running};
  scm_->config.Start = StartManual;
  EXPECT_EQ(provider_.GetServiceStatus("sshd").Current, Running);
  EXPECT_FALSE(provider_.GetServiceStatus("sshd").Err);
  EXPECT_EQ(provider_.GetServiceStartType("sshd").Type, StartManual);
}

TEST_F(SvcmgrTest, StartFailureNamesTheSystemError) {
  // The first call succeeds, so the failure below comes only from startErr.
  ASSERT_TRUE(provider_.StartService("sshd"));
  scm_->startErr = Error::WithCode("An instance of the service is already running.", 1056);
  auto err = provider_.StartService("sshd");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Message(), "cannot start service: An instance of the service is already running.");
  EXPECT_TRUE(err.error().HasCode(1056));
}

TEST_F(SvcmgrTest, ControlThatReachesTheStateAtOnceDoesNotSleep) {
  scm_->afterControl = Stopped;
  ASSERT_TRUE(provider_.ControlService("sshd", Stop, Stopped));
  EXPECT_TRUE(clock_.Sleeps().empty());
  // Control is the last logged call: no status query followed it.
  EXPECT_EQ(scm_->log.back(), "Control 1");
}

TEST_F(SvcmgrTest, ControlPollsEvery300msUntilTheState) {
  scm_->afterControl = StopPending;
  // Control reports StopPending, so the loop sleeps and queries; the third query answers Stopped,
  // giving three sleeps.
  scm_->queries = {StopPending, StopPending, Stopped};
  ASSERT_TRUE(provider_.ControlService("sshd", Stop, Stopped));
  EXPECT_THAT(clock_.Sleeps(), ElementsAre(std::chrono::milliseconds(300), std::chrono::milliseconds(300),
                                           std::chrono::milliseconds(300)));
}

TEST_F(SvcmgrTest, ControlGivesUpAfterTenSeconds) {
  scm_->afterControl = StopPending;
  scm_->queries = {StopPending};
  auto err = provider_.ControlService("sshd", Stop, Stopped);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Message(), "timeout waiting for service to go to state=1");
  // The deadline is tested before each sleep: at most about 10.3 s in all.
  EXPECT_GE(clock_.Elapsed(), std::chrono::seconds(10));
  EXPECT_LE(clock_.Elapsed(), std::chrono::milliseconds(10300));
  // Trace: the check before the 34th sleep sees 9.9 s, within the deadline; after that sleep 10.2
  // s exceeds it and the wait fails.
  EXPECT_EQ(clock_.Sleeps().size(), 34u);
}

TEST_F(SvcmgrTest, ControlRefusalsAndLostStatusAreReported) {
  scm_->controlErr = Error::WithCode("The service has not been started.", 1062);
  auto err = provider_.ControlService("sshd", Stop, Stopped);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Message(), "could not send control=1: The service has not been started.");
  EXPECT_TRUE(err.error().HasCode(1062));
  // A refused control returns before the wait loop, so nothing sleeps.
  EXPECT_TRUE(clock_.Sleeps().empty());

  scm_->controlErr.reset();
  scm_->afterControl = StopPending;
  // After the first sleep the query answers StopPending; after the second the query fails and ends
  // the wait.
  scm_->queries = {StopPending, Fail(Error("status gone"))};
  err = provider_.ControlService("sshd", Stop, Stopped);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Message(), "could not retrieve service status: status gone");
}

TEST_F(SvcmgrTest, UpdateChangesOnlyTheStartType) {
  ASSERT_TRUE(provider_.UpdateService("TalvernSormidAgent", StartDisabled));
  // The configuration is read before the write, and ChangeStartType gets 4, the StartDisabled
  // value.
  EXPECT_THAT(scm_->log, ElementsAre("Connect", "OpenService TalvernSormidAgent", "QueryConfig", "ChangeStartType 4"));
}

TEST_F(SvcmgrTest, UpdateWritesNothingWhenTheConfigurationCannotBeRead) {
  scm_->configErr = Error::WithCode("Access is denied.", 5);
  auto err = provider_.UpdateService("sshd", StartAutomatic);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Message(), "Access is denied.");
  // Not(Contains(...)) checks that no logged call wrote the start type.
  EXPECT_THAT(scm_->log, ::testing::Not(::testing::Contains(HasSubstr("ChangeStartType"))));

  scm_->configErr.reset();
  scm_->changeErr = Error::WithCode("The parameter is incorrect.", 87);
  err = provider_.UpdateService("sshd", StartAutomatic);
  ASSERT_FALSE(err);
  // The change error gets a prefix, unlike the unchanged read error above.
  EXPECT_EQ(err.error().Message(), "could not update config on service The parameter is incorrect.");
}

TEST(FakeServiceProviderTest, BehavesLikeTheServiceManager) {
  testing::FakeServiceProvider fake;
  // The fake refuses stopping a stopped service and starting a disabled one, and answers a missing
  // name with Stopped and code 1060.
  fake.AddService("sshd", Stopped, StartManual);
  EXPECT_FALSE(fake.ControlService("sshd", Stop, Stopped)) << "stopping a stopped service is refused";
  ASSERT_TRUE(fake.StartService("sshd"));
  EXPECT_EQ(fake.GetServiceStatus("sshd").Current, Running);
  ASSERT_TRUE(fake.ControlService("sshd", Stop, Stopped));
  ASSERT_TRUE(fake.UpdateService("sshd", StartDisabled));
  EXPECT_FALSE(fake.StartService("sshd"));
  auto missing = fake.GetServiceStatus("nope");
  EXPECT_EQ(missing.Current, Stopped);
  ASSERT_TRUE(missing.Err);
  EXPECT_TRUE(missing.Err->HasCode(1060));
  fake.FailOperation("GetServiceStartType", Error("boom"));
  // After the injected failure, the start type comes back as the StartDisabled default.
  EXPECT_EQ(fake.GetServiceStartType("sshd").Type, StartDisabled);
  // Calls counts the refused first stop as well as the one that succeeded.
  EXPECT_EQ(fake.Calls("ControlService").size(), 2u);
}

}  // namespace
}  // namespace morvath::sys::svcmgr
