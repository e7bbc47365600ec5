/*
 * Tests the service host against FakeServicePlatform, which records events, statuses,
 * registrations and command lines instead of calling the system. The fixture installs fake_ for
 * each test, and some tests install a fresh fake for a narrower scope. Table tests cover the pure
 * helpers first. Main is then run end to end, with the fake acting as dispatcher and agent. Event
 * order is checked exactly where one thread writes, and as unordered windows where the worker
 * races ServiceMain. The termination signal is process-wide, so the tests consume every signal
 * they cause before another wait starts.
 */
#include "servicehost/service_host.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "TestSupport/fake_service_platform.h"

namespace morvath::servicehost {
namespace {

using Event = testing::FakeServicePlatform::Event;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

// Records are {type, identifier, text}, matching LogEvent's mapping (Information is 4/1, Warning
// 2/2, Error 1/3), with WriteEventLogEntry's "Service: " prefix on every text.
Event Info(const std::string& text) { return {4, 1, "Service: " + text}; }
Event Warn(const std::string& text) { return {2, 2, "Service: " + text}; }
Event Err(const std::string& text) { return {1, 3, "Service: " + text}; }

// Mirrors CreateServiceStatus: type 0x10, with zero exit codes and checkpoint. Only the state, the
// accepted controls and the wait hint vary.
ServiceStatus Status(uint32_t state, uint32_t accepted, uint32_t waitHint) {
  return {0x10, state, accepted, 0, 0, 0, waitHint};
}

class ServiceHostTest : public ::testing::Test {
 protected:
  testing::FakeServicePlatform fake_;
  // Declared after fake_, so this member is destroyed first and the override ends while fake_
  // still exists.
  ScopedPlatform platform_{&fake_};
};

TEST_F(ServiceHostTest, StatesNamesAndStatusRecords) {
  struct Case {
    uint32_t state;
    std::string name;
    ServiceStatus status;
  };
  // RUNNING accepts 5 = AcceptStop | AcceptShutdown, and only the two pending states carry the
  // 30000 ms hint.
  const Case cases[] = {
      {1, "STOPPED", Status(1, 0, 0)},
      {2, "START_PENDING", Status(2, 0, 30000)},
      {3, "STOP_PENDING", Status(3, 0, 30000)},
      {4, "RUNNING", Status(4, 5, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(GetStateName(c.state), c.name);
    EXPECT_TRUE(IsValidState(c.state, "Caller"));
    EXPECT_EQ(CreateServiceStatus(c.state), c.status);
  }
  // Valid states write no events.
  EXPECT_THAT(fake_.Events(), IsEmpty());

  // 0 and 5 sit just outside 1 to 4. The all-ones value shows the padding: eight zeros, then
  // FFFFFFFF.
  for (uint32_t invalid : {0u, 5u, 0xFFFFFFFFu}) {
    EXPECT_EQ(GetStateName(invalid), "");
    EXPECT_FALSE(IsValidState(invalid, "Caller"));
  }
  EXPECT_THAT(fake_.Events(),
              ElementsAre(Err("Caller received an invalid state: 0x0000000000000000."),
                          Err("Caller received an invalid state: 0x0000000000000005."),
                          Err("Caller received an invalid state: 0x00000000FFFFFFFF.")));
}

TEST_F(ServiceHostTest, HexTextIsZeroPaddedUpperCase) {
  // 10 gives "A", which shows upper case, and 1063 = 4·256 + 2·16 + 7 = 0x427.
  const std::pair<uint32_t, std::string> cases[] = {
      {0, "0x0000000000000000"},
      {10, "0x000000000000000A"},
      {1063, "0x0000000000000427"},
      {0xDEADBEEF, "0x00000000DEADBEEF"},
      {0xFFFFFFFF, "0x00000000FFFFFFFF"},
  };
  for (const auto& [number, text] : cases) EXPECT_EQ(ToHexString(number), text);
}

TEST_F(ServiceHostTest, ReasonNames) {
  EXPECT_EQ(GetReasonName(Reason::ShutdownRequestReceived), "ShutdownRequestReceived");
  EXPECT_EQ(GetReasonName(Reason::StopRequestReceived), "StopRequestReceived");
  EXPECT_EQ(GetReasonName(Reason::WorkloadComplete), "WorkloadComplete");
  EXPECT_THAT(fake_.Events(), IsEmpty());
  // 3 matches no enumerator, so the switch falls through to the error event and returns "".
  EXPECT_EQ(GetReasonName(static_cast<Reason>(3)), "");
  EXPECT_THAT(fake_.Events(), ElementsAre(Err("GetReasonName was provided an unknown Reason")));
}

TEST_F(ServiceHostTest, SeverityChoosesTypeAndIdentifier) {
  LogEvent("a", EventSeverity::Information);
  LogEvent("b", EventSeverity::Warning);
  LogEvent("c", EventSeverity::Error);
  // 3 is no severity, so two error events appear: the notice, then the text "d".
  LogEvent("d", static_cast<EventSeverity>(3));
  EXPECT_THAT(fake_.Events(), ElementsAre(Info("a"), Warn("b"), Err("c"),
                                          Err("Unexpected event severity received."), Err("d")));
}

TEST_F(ServiceHostTest, EventSourceIsRegisteredOnceAndRetriedAfterFailure) {
  // The first two registrations fail, so those two events are dropped. The third call registers
  // and writes, and the fourth reuses the source: three registrations, two events.
  fake_.FailNext("OpenEventSource", Error("The RPC server is unavailable."), 2);
  LogEvent("dropped 1", EventSeverity::Information);
  LogEvent("dropped 2", EventSeverity::Information);
  LogEvent("kept 1", EventSeverity::Information);
  LogEvent("kept 2", EventSeverity::Warning);
  EXPECT_THAT(fake_.Events(), ElementsAre(Info("kept 1"), Warn("kept 2")));
  EXPECT_THAT(fake_.SourceRegistrations(), ElementsAre("Talvern Morvath", "Talvern Morvath", "Talvern Morvath"));
}

TEST_F(ServiceHostTest, DispatcherResults) {
  // 5 and 1060 take the default branch, and 1060 = 0x424.
  const std::pair<uint32_t, Event> cases[] = {
      {0, Info("StartServiceCtrlDispatcher exited without error.")},
      {13, Err("An Invalid service table data provided to the Service Control Manager.")},
      {1056, Err("StartServiceCtrlDispatcher called while the service is already running.")},
      {1063, Err("Failed to connect to the Service Control Manager.")},
      {5, Err("StartServiceCtrlDispatcher failed with unknown error: 0x0000000000000005.")},
      {1060, Err("StartServiceCtrlDispatcher failed with unknown error: 0x0000000000000424.")},
  };
  std::vector<Event> want;
  for (const auto& [code, event] : cases) {
    LogDispatcherResult(code);
    want.push_back(event);
  }
  EXPECT_THAT(fake_.Events(), ElementsAreArray(want));
}

TEST_F(ServiceHostTest, ReportStatusOutcomes) {
  int unknown = 0;
  // The fake's handle, taken the way ServiceMain takes it.
  const StatusHandle handle = fake_.RegisterControlHandler("x", nullptr);

  ReportStatus(handle, StateRunning);
  // 5 is rejected before any status call, so the error names ReportStatus as the caller.
  ReportStatus(handle, 5);
  // A null handle is an error and reaches SetStatus not at all.
  ReportStatus(nullptr, StateStartPending);
  // A pointer the fake never handed out is refused by SetStatus, which makes a warning.
  ReportStatus(&unknown, StateStopPending);  // refused by the system
  // From here on, even the fake's own handle is refused.
  fake_.FailOperation("SetStatus", Error("The handle is invalid."));
  ReportStatus(handle, StateStopped);

  EXPECT_THAT(fake_.Events(),
              ElementsAre(Info("Succeeded in changing the service state to RUNNING."),
                          Err("ReportStatus received an invalid state: 0x0000000000000005."),
                          Err("The service handle being null caused a failure in changing the service state to "
                              "START_PENDING."),
                          Warn("The call to SetServiceStatus failed in changing the service state to STOP_PENDING."),
                          Warn("The call to SetServiceStatus failed in changing the service state to STOPPED.")));
  // Only the first report produced a recorded status; rejected and refused reports record nothing.
  EXPECT_THAT(fake_.Statuses(), ElementsAre(Status(4, 5, 0)));
}

TEST_F(ServiceHostTest, ControlHandlerTable) {
  ServiceControlHandler(ControlStop);
  EXPECT_EQ(GetTerminationSignal().WaitForTermination(), Reason::StopRequestReceived);

  // INTERROGATE and unknown codes must not overwrite a pending signal.
  ServiceControlHandler(ControlShutdown);
  // Neither this call nor the two unknown codes below touch the pending SHUTDOWN.
  ServiceControlHandler(ControlInterrogate);
  ServiceControlHandler(10);
  ServiceControlHandler(0xFFFFFFFF);
  // The shutdown signal survived the three calls after it, because only STOP and SHUTDOWN signal.
  EXPECT_EQ(GetTerminationSignal().WaitForTermination(), Reason::ShutdownRequestReceived);

  EXPECT_THAT(fake_.Events(),
              ElementsAre(Info("STOP change request received."), Info("SHUTDOWN change request received."),
                          Info("INTERROGATE change request received."),
                          Warn("Unknown change request 0x000000000000000A was received."),
                          Warn("Unknown change request 0x00000000FFFFFFFF was received.")));
  // The control handler never reports a status; only ServiceMain does.
  EXPECT_THAT(fake_.Statuses(), IsEmpty());
}

TEST_F(ServiceHostTest, LastUnconsumedSignalWins) {
  ServiceControlHandler(ControlStop);
  ServiceControlHandler(ControlShutdown);
  // The second Signal overwrote the first reason before anything consumed it. The next pair
  // reverses the order to show the same rule.
  EXPECT_EQ(GetTerminationSignal().WaitForTermination(), Reason::ShutdownRequestReceived);
  ServiceControlHandler(ControlShutdown);
  ServiceControlHandler(ControlStop);
  EXPECT_EQ(GetTerminationSignal().WaitForTermination(), Reason::StopRequestReceived);
}

TEST(TerminationSignalTest, WakesAWaiterAndIsConsumed) {
  TerminationSignal signal;
  Reason got = Reason::ShutdownRequestReceived;
  // The waiter may start after Signal has run, and the wait predicate still sees signaled_ and
  // returns.
  std::thread waiter([&] { got = signal.WaitForTermination(); });
  signal.Signal(Reason::WorkloadComplete);
  waiter.join();
  EXPECT_EQ(got, Reason::WorkloadComplete);

  // Consumed: the next waiter blocks until the next signal.
  std::thread second([&] { got = signal.WaitForTermination(); });
  // The first wait consumed the signal, so this waiter blocks until the new Signal.
  signal.Signal(Reason::StopRequestReceived);
  second.join();
  EXPECT_EQ(got, Reason::StopRequestReceived);
}

TEST_F(ServiceHostTest, AgentExitEndsTheService) {
  // A nonzero agent exit code still ends in exit code 0 and a normal stop; the code shows only in
  // the event text.
  fake_.AgentExitCode = 1;
  EXPECT_EQ(Main(), 0);

  EXPECT_THAT(fake_.DispatchedServices(), ElementsAre("Talvern Morvath"));
  EXPECT_THAT(fake_.HandlerRegistrations(), ElementsAre("Talvern Morvath"));
  EXPECT_THAT(fake_.CommandLines(), ElementsAre(R"(C:\\"Program Files"\Talvern\Morvath\Morvath.exe run)"));
  // The four reports arrive in ServiceMain's order, each built by CreateServiceStatus.
  EXPECT_THAT(fake_.Statuses(), ElementsAre(Status(2, 0, 30000), Status(4, 5, 0), Status(3, 0, 30000),
                                            Status(1, 0, 0)));

  // The worker and ServiceMain run side by side until the agent exits.
  std::vector<Event> events = fake_.Events();
  // 10 events = 3 before the worker starts, 3 that race, and 4 after the signal.
  ASSERT_EQ(events.size(), 10u);
  EXPECT_THAT(std::vector<Event>(events.begin(), events.begin() + 3),
              ElementsAre(Info("Entering main method, starting service"),
                          Info("Succeeded in changing the service state to START_PENDING."),
                          Info("Succeeded in changing the service state to RUNNING.")));
  // The worker's two events and ServiceMain's waiting event can interleave in any order. The
  // termination event still precedes "Returning", because the worker signals only after writing
  // it.
  EXPECT_THAT(std::vector<Event>(events.begin() + 3, events.begin() + 6),
              UnorderedElementsAreArray({Info("Starting agent workload."),
                                         Info("ServiceMain is waiting for termination."),
                                         Info("Agent workload terminated with exit code 1. Triggering service "
                                              "termination.")}));
  // The dispatcher result comes last, because Main logs it only after ServiceMain's end mark.
  EXPECT_THAT(std::vector<Event>(events.begin() + 6, events.end()),
              ElementsAre(Info("Returning from ServiceMain with reason WorkloadComplete."),
                          Info("Succeeded in changing the service state to STOP_PENDING."),
                          Info("Succeeded in changing the service state to STOPPED."),
                          Info("StartServiceCtrlDispatcher exited without error.")));
  // The workload's own events keep their order.
  auto pos = [&](const Event& e) { return std::find(events.begin(), events.end(), e) - events.begin(); };
  // Within the race, the worker writes its own two events in order.
  EXPECT_LT(pos(Info("Starting agent workload.")),
            pos(Info("Agent workload terminated with exit code 1. Triggering service termination.")));
}

TEST_F(ServiceHostTest, ExitCodeIsWrittenAsSignedDecimal) {
  // %d keeps the sign, so -1 and -1073741819 appear with a leading minus.
  for (int code : {0, -1, 3010, -1073741819}) {
    testing::FakeServicePlatform fake;
    fake.AgentExitCode = code;
    // A fresh fake per iteration holds only this run's events. SetPlatform dropped the earlier
    // source, so this fake registers its own.
    const ScopedPlatform platform(&fake);
    EXPECT_EQ(Main(), 0);
    const std::vector<std::string> texts = fake.EventTexts();
    const std::string want =
        "Service: Agent workload terminated with exit code " + std::to_string(code) + ". Triggering service termination.";
    EXPECT_NE(std::find(texts.begin(), texts.end(), want), texts.end()) << want;
    // STOPPED is reported whatever the agent's code.
    EXPECT_EQ(fake.Statuses().back(), Status(1, 0, 0));
  }
}

TEST_F(ServiceHostTest, StopOrShutdownDuringTheAgentStopsWithoutWaiting) {
  const std::pair<uint32_t, std::string> cases[] = {
      {ControlStop, "STOP"},
      {ControlShutdown, "SHUTDOWN"},
  };
  for (const auto& [control, name] : cases) {
    SCOPED_TRACE(name);
    testing::FakeServicePlatform fake;
    // The agent's run stays blocked until ReleaseAgent, so only the control can end ServiceMain's
    // wait.
    fake.HoldAgent = true;
    const ScopedPlatform platform(&fake);

    int exitCode = -100;
    std::thread mainThread([&] { exitCode = Main(); });
    // The control is sent only once the worker is inside the agent's command.
    fake.WaitForAgentStart();
    fake.SendControl(control);
    // Main returns because ServiceMain waits only for the signal, never for the detached worker.
    mainThread.join();  // returns although the agent is still running
    EXPECT_EQ(exitCode, 0);

    const std::string reason = control == ControlStop ? "StopRequestReceived" : "ShutdownRequestReceived";
    std::vector<Event> events = fake.Events();
    ASSERT_EQ(events.size(), 10u);
    // The control's event races the worker's start event and ServiceMain's waiting event.
    EXPECT_THAT(std::vector<Event>(events.begin() + 3, events.begin() + 6),
                UnorderedElementsAreArray({Info("Starting agent workload."),
                                           Info("ServiceMain is waiting for termination."),
                                           Info(name + " change request received.")}));
    EXPECT_THAT(std::vector<Event>(events.begin() + 6, events.end()),
                ElementsAre(Info("Returning from ServiceMain with reason " + reason + "."),
                            Info("Succeeded in changing the service state to STOP_PENDING."),
                            Info("Succeeded in changing the service state to STOPPED."),
                            Info("StartServiceCtrlDispatcher exited without error.")));
    EXPECT_EQ(fake.Statuses().back(), Status(1, 0, 0));

    // The agent was left alone; when it ends, the worker still reports it.
    fake.ReleaseAgent();
    // The released worker signals the process-wide signal. Consuming it here keeps it from ending
    // the next case's ServiceMain at once, and it guarantees the worker's last event has been
    // written before it is checked.
    EXPECT_EQ(GetTerminationSignal().WaitForTermination(), Reason::WorkloadComplete);
    EXPECT_EQ(fake.Events().back(), Info("Agent workload terminated with exit code 0. Triggering service termination."));
  }
}

TEST_F(ServiceHostTest, OutsideTheServiceManagerNothingRuns) {
  fake_.FailOperation("RunDispatcher",
                      Error::WithCode("The service process could not connect to the service controller.", 1063));
  // The dispatcher fails, so ServiceMain never runs, started stays false and Main skips its 30000
  // ms wait.
  EXPECT_EQ(Main(), 0);
  EXPECT_THAT(fake_.Events(), ElementsAre(Info("Entering main method, starting service"),
                                          Err("Failed to connect to the Service Control Manager.")));
  // Nothing registers a handler and no agent command is run.
  EXPECT_THAT(fake_.HandlerRegistrations(), IsEmpty());
  EXPECT_THAT(fake_.CommandLines(), IsEmpty());
}

TEST_F(ServiceHostTest, WithoutAStatusHandleTheAgentStillRuns) {
  // RegisterControlHandler gives a null handle here.
  fake_.FailOperation("RegisterControlHandler", Error("The specified service does not exist."));
  EXPECT_EQ(Main(), 0);
  EXPECT_THAT(fake_.CommandLines(), ElementsAre(R"(C:\\"Program Files"\Talvern\Morvath\Morvath.exe run)"));
  // With no handle, no status ever reaches SetStatus.
  EXPECT_THAT(fake_.Statuses(), IsEmpty());
  const std::vector<Event> events = fake_.Events();
  for (const char* state : {"START_PENDING", "RUNNING", "STOP_PENDING", "STOPPED"}) {
    const Event e = Err(std::string("The service handle being null caused a failure in changing the service state to ") +
                        state + ".");
    EXPECT_NE(std::find(events.begin(), events.end(), e), events.end()) << state;
  }
  // Entry 0 is Main's opening event, so ServiceMain's null-handle error is second, before any
  // ReportStatus event.
  EXPECT_EQ(events[1], Err("ReportStatus received a NULL service handle."));
}

TEST_F(ServiceHostTest, FailedStatusReportsAndEventWritesDoNotStopTheService) {
  // Every status report is refused. Each one writes a warning, and the agent still runs.
  fake_.FailOperation("SetStatus", Error("The handle is invalid."));
  EXPECT_EQ(Main(), 0);
  EXPECT_THAT(fake_.CommandLines(), ElementsAre(R"(C:\\"Program Files"\Talvern\Morvath\Morvath.exe run)"));
  const std::vector<std::string> texts = fake_.EventTexts();
  EXPECT_NE(std::find(texts.begin(), texts.end(),
                      "Service: The call to SetServiceStatus failed in changing the service state to RUNNING."),
            texts.end());

  testing::FakeServicePlatform silent;
  // Every registration fails, so every event is dropped, yet Main still runs the agent and reaches
  // STOPPED.
  silent.FailOperation("OpenEventSource", Error("The RPC server is unavailable."));
  {
    const ScopedPlatform platform(&silent);
    EXPECT_EQ(Main(), 0);
    EXPECT_THAT(silent.Events(), IsEmpty());
    EXPECT_THAT(silent.CommandLines(), ElementsAre(R"(C:\\"Program Files"\Talvern\Morvath\Morvath.exe run)"));
    EXPECT_EQ(silent.Statuses().back(), Status(1, 0, 0));
  }

  // Refused reports keep the registered source: it is not registered again.
  testing::FakeServicePlatform refusing;
  // Every write is refused. WriteEventLogEntry ignores that result and keeps the source, so the
  // whole run registers it once.
  refusing.FailOperation("WriteEvent", Error("The event log file is full."));
  const ScopedPlatform platform(&refusing);
  EXPECT_EQ(Main(), 0);
  EXPECT_THAT(refusing.Events(), IsEmpty());
  EXPECT_THAT(refusing.SourceRegistrations(), ElementsAre("Talvern Morvath"));
  EXPECT_THAT(refusing.CommandLines(), ElementsAre(R"(C:\\"Program Files"\Talvern\Morvath\Morvath.exe run)"));
}

TEST_F(ServiceHostTest, RefusedWorkerThreadStopsTheService) {
  // ServiceMain signals before it waits, so its wait returns at once. With no second thread, every
  // event comes in a fixed order.
  fake_.FailOperation("StartDetachedThread", Error("Not enough memory resources are available."));
  EXPECT_EQ(Main(), 0);
  EXPECT_THAT(fake_.CommandLines(), IsEmpty());
  EXPECT_THAT(fake_.EventTexts(),
              ElementsAre("Service: Entering main method, starting service",
                          "Service: Succeeded in changing the service state to START_PENDING.",
                          "Service: Succeeded in changing the service state to RUNNING.",
                          "Service: The agent workload could not be started: the system refused a new thread.",
                          "Service: ServiceMain is waiting for termination.",
                          "Service: Returning from ServiceMain with reason WorkloadComplete.",
                          "Service: Succeeded in changing the service state to STOP_PENDING.",
                          "Service: Succeeded in changing the service state to STOPPED.",
                          "Service: StartServiceCtrlDispatcher exited without error."));
}

}  // namespace
}  // namespace morvath::servicehost
