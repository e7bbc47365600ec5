/*
 * Drives Run over a FakeUtil record whose serial provider, service manager, file system, event log
 * and access manager are fakes. Each test then checks the exit codes the ExitFn collected, the
 * event ids, the logger lines, the telemetry file and the access-list calls. RunTest's constructor
 * queues one console port for the serial-port wait and sets a second port for any later search.
 * That lets a test tell whether the closing telemetry step had to find a port of its own. Each
 * test reshapes the fakes before RunAgent; an empty exits vector means Run returned by itself.
 */
#include "Agent/agent/agent.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "Agent/common/fault.h"
#include "Agent/shutdown/shutdown.h"
#include "Agent/stage/stage.h"
#include "Agent/stage/boot_waits.h"
#include "Agent/task/tpm_setup.h"
#include "Common/config/paths.h"
#include "Telemetry/private/telemetry_logger.h"
#include "TestSupport/boot_machine.h"
#include "TestSupport/fake_task.h"
#include "TestSupport/fake_util.h"

namespace morvath::agent::agent {
namespace {

namespace config = morvath::common::config;
using morvath::dependencies::eventlogger::EventType;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// One postReady stage with a single executeScript task named post1; FaultAfterTheReadyMessage
// makes that task throw through the ScriptedTasks table.
constexpr std::string_view kConfig = R"(version: "1.0"
config:
  - stage: postReady
    tasks:
      - task: executeScript
        inputs:
          name: post1
)";


// Members are built in declaration order: f exists before wmi, stateFile and the rest use it, and
// closingPort exists before the constructor body hands it to the serial fake.
class RunTest : public ::testing::Test {
 protected:
  // Declared first, so it is built before and destroyed after every other member of the fixture.
  morvath::telemetry::private_::ScopedTelemetry telemetry_;
  RunTest() {
    // Only the first search gets this port, and it becomes f.sp; abort messages are looked for
    // there.
    f.serial->EnqueuePort(f.sp);  // the serial-port wait finds the console
    // finalizeTelemetry locates a port anew, so its telemetry lines land on closingPort; an empty
    // SentTexts there means the stage engine had written them already.
    f.serial->SetDefaultPort(closingPort);  // a later search finds another one
    // Registered as running with automatic start; StepsThatOnlyLog removes it to reach the "Failed
    // to determine service start type" branch.
    f.svc->AddService(std::string(kServiceName), morvath::sys::svcmgr::Running, morvath::sys::svcmgr::StartAutomatic);
    f.file->AddFile(config::Paths().AgentConfigPath, kConfig);
    f.file->AddDir(config::Paths().LogDir);  // the logger made it
  }

  // The recording ExitFn returns instead of ending the process, so Run returns too and every
  // requested code stays in exits, in order.
  void RunAgent() { morvath::agent::agent::Run(f.util, [this](int code) { exits.push_back(code); }); }

  // Formats each event as "<type name> <id>", e.g. "Information 1", so whole sequences can be
  // compared as strings.
  std::vector<std::string> Events() {
    std::vector<std::string> out;
    for (const auto& e : f.evtlog->Events()) out.push_back(testing::EventTypeName(e.type) + " " + std::to_string(e.id));
    return out;
  }
  // A missing telemetry file reads as "", so the substring checks fail or pass on content rather
  // than on absence.
  std::string Telemetry() { return f.file->Contents(config::Paths().TelemetryLogPath).value_or(""); }
  bool ExitedSuccessfully() {
    for (const auto& e : f.evtlog->Events())
      if (e.id == 0 && e.text == "Morvath exited successfully.") return true;
    return false;
  }
  // Either sign counts as a closing step: a closed event log or the "Agent memory" line from
  // BenchmarkAgent. An abort or a failed serial wait produces neither.
  bool ClosingStepsRan() { return f.evtlog->CloseCalls() > 0 || f.logger->ContainsAny("Agent memory: "); }

  testing::FakeUtil f;
  std::shared_ptr<testing::ReadyNicWmiProvider> wmi = testing::MakeBootReady(f);
  // The TPM set-up of an earlier test is not awaited here.
  morvath::agent::task::ScopedTpmSetup tpm_;
  std::shared_ptr<testing::FakeSerialPort> closingPort = std::make_shared<testing::FakeSerialPort>("COM1");
  testing::ScriptedTasks tasks;
  morvath::agent::state::StateFileBinding stateFile{config::Paths().StateFilePath, f.file};
  morvath::agent::state::ScopedStateFile boundStateFile{&stateFile};
  // Any process the shutdown code starts is replaced by a callback that returns Ok without running
  // the command.
  morvath::agent::shutdown::ScopedStartProcess shutdownStart{[](types::Command&) { return Ok(); }};
  std::vector<int> exits;
};

TEST_F(RunTest, NormalRun) {
  RunAgent();
  EXPECT_THAT(exits, IsEmpty());
  const auto events = Events();
  ASSERT_GE(events.size(), 3u);
  // The run's first event is id 1, and the last two are ids 10 and 0, the id 0 carrying the
  // success text.
  EXPECT_EQ(events.front(), "Information 1");
  EXPECT_EQ(events[events.size() - 2], "Information 10");
  EXPECT_EQ(events.back(), "Information 0");
  EXPECT_THAT(events, Contains("Information 6050"));
  EXPECT_TRUE(ExitedSuccessfully());
  EXPECT_EQ(f.evtlog->Events().back().text, "Morvath exited successfully.");
  EXPECT_THAT(f.evtlog->CreateCustomLogCalls(), ElementsAre("Talvern Morvath"));
  EXPECT_EQ(f.evtlog->CloseCalls(), 1);

  const auto info = f.logger->Messages(types::LogKind::kInfo);
  ASSERT_GE(info.size(), 2u);
  // The banner: 89 asterisks as the first info line, before the starting message.
  EXPECT_EQ(info[0], std::string(89, '*'));
  EXPECT_EQ(info[1], "Morvath Service starting");
  EXPECT_THAT(info, Contains("Creating Windows event custom log: Talvern Morvath"));
  EXPECT_THAT(info, Contains("Morvath stopped"));
  EXPECT_TRUE(f.logger->ContainsAny("Agent memory: "));
  EXPECT_THAT(Telemetry(), HasSubstr("\"Name\":\"IsAgentScheduledPerBoot\",\"Value\":\"true\""));

  const auto& p = config::Paths();
  for (const auto& dir : {p.InstallDir, p.DataDir, p.ConfigDir, p.LogDir, p.StateDir, p.ToolsDir}) {
    EXPECT_TRUE(f.file->IsDir(dir)) << dir;
  }
  // The data folder's access list, set at every start.
  using Args = std::vector<std::string>;
  const auto calls = f.permission->Calls();
  // ProtectDataFolder makes four calls: full control on the data folder, the Users grant on it,
  // then full control on the configuration and state folders. Users get nothing on the last two.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].op, "GrantAdministratorsFullAccess");
  EXPECT_EQ(calls[0].args, Args{p.DataDir});
  EXPECT_EQ(calls[1].op, "GrantPermission");
  // 0xA0000000 is kGenericRead (0x80000000) OR kGenericExecute (0x20000000): read and execute
  // without write.
  EXPECT_EQ(calls[1].args, (Args{p.DataDir, "0xA0000000", "S-1-5-32-545"})) << "read and execute only";
  EXPECT_EQ(calls[2].op, "GrantAdministratorsFullAccess");
  EXPECT_EQ(calls[2].args, Args{p.ConfigDir});
  EXPECT_EQ(calls[3].op, "GrantAdministratorsFullAccess");
  EXPECT_EQ(calls[3].args, Args{p.StateDir});
  // The stage engine wrote the telemetry lines; the closing step writes none.
  EXPECT_THAT(closingPort->SentTexts(), IsEmpty());
}

TEST_F(RunTest, StepsThatOnlyLog) {
  // Everything here fails and the run still completes.
  f.svc->RemoveService(std::string(kServiceName));
  // With the log reported as existing, no custom log is created and the "exists" line is logged
  // instead.
  f.evtlog->SetLogExists(true);
  f.evtlog->FailOperation("OpenEventLogHandler", Error("no source"));
  f.file->AddDir(config::Paths().StateDir);
  // One MkdirAll fails and CreateAllFolder stops at its first failure, so ToolsDir, the last
  // folder in the order, is never made.
  f.file->FailNext("MkdirAll", Error("access denied"));
  f.permission->FailOperation("GrantPermission", Error("no such account"));
  RunAgent();
  EXPECT_THAT(exits, IsEmpty());
  EXPECT_TRUE(f.logger->Contains(types::LogKind::kInfo, "Failed to determine service start type: "));
  EXPECT_TRUE(f.logger->Contains(types::LogKind::kInfo, "Windows event custom log exists: Talvern Morvath"));
  EXPECT_THAT(f.evtlog->CreateCustomLogCalls(), IsEmpty());
  EXPECT_TRUE(f.logger->Contains(types::LogKind::kError, "no source"));
  EXPECT_TRUE(f.logger->Contains(types::LogKind::kError, "access denied"));
  EXPECT_TRUE(f.logger->Contains(types::LogKind::kError, "Failed to protect folder " + config::Paths().DataDir));
  const auto infoThree = f.evtlog->Events(EventType::kInformation);
  std::vector<std::string> texts;
  for (const auto& e : infoThree)
    if (e.id == 3) texts.push_back(e.text);
  // Both failures surface as information events with id 3, folder set-up first, then protection,
  // in run order.
  EXPECT_THAT(texts, ElementsAre("Error setting up Morvath folders", "Error protecting Morvath folders"));
  // The later folders were not attempted; the serial-port wait still ran.
  EXPECT_FALSE(f.file->IsDir(config::Paths().ToolsDir));
  EXPECT_TRUE(f.evtlog->HasEvent(100, EventType::kInformation));
}

TEST_F(RunTest, SerialPortFailureEndsTheProcess) {
  // A second record supplies a serial provider whose queue holds only a failure, so the console
  // port queued in f is never reached.
  testing::FakeUtil g;  // a provider whose search fails at once
  f.util.Serial = g.serial;
  g.serial->EnqueueFailure(Error("no SPCR reader"));
  RunAgent();
  EXPECT_THAT(exits, ElementsAre(1));
  EXPECT_TRUE(f.logger->Contains(types::LogKind::kError, "Failed to initialize COM port: no SPCR reader"));
  EXPECT_FALSE(ClosingStepsRan());
  EXPECT_FALSE(ExitedSuccessfully());
  // No task ran: the run ended with code 1 before the stage engine was entered.
  EXPECT_THAT(tasks.Calls(), IsEmpty());
}

TEST_F(RunTest, EngineErrorAborts) {
  // Malformed YAML makes the engine return an error, which takes the abort path: exit code 1,
  // message on the console port, error event 3.
  f.file->AddFile(config::Paths().AgentConfigPath, "version: [");
  RunAgent();
  EXPECT_THAT(exits, ElementsAre(1));
  const std::string abort = "Message: Error Morvath service is stopping. See instance logs for detail";
  EXPECT_THAT(f.sp->SentTexts(), Contains(abort));
  EXPECT_THAT(f.evtlog->Events(EventType::kError), Contains(testing::LoggedEvent{EventType::kError, 3, abort, 0, 0}));
  EXPECT_FALSE(ExitedSuccessfully());
  EXPECT_FALSE(ClosingStepsRan());
  // The abort skips finalizeTelemetry, so the telemetry file never records a processed run.
  EXPECT_THAT(Telemetry(), Not(HasSubstr("\"IsProcessed\":true")));
}

TEST_F(RunTest, FaultTakesTheClosingStepsAndExitsTwo) {
  int line = 0;
  tasks["setTpm"].effect = [&line](Util&) {
    // Captures the throw's own line; AgentErrorLocation must name this file and exactly that line.
    line = __LINE__ + 1;
    throw morvath::agent::common::Fault("broken invariant");
  };
  RunAgent();
  EXPECT_THAT(exits, ElementsAre(2));
  EXPECT_TRUE(f.logger->Contains(types::LogKind::kError, "Fatal error from agent: "));
  EXPECT_TRUE(f.logger->Contains(types::LogKind::kError, "broken invariant"));
  EXPECT_THAT(Telemetry(), HasSubstr("\"Name\":\"AgentErrorLocation\",\"Value\":\"agent_test.cpp:" +
                                     std::to_string(line) + "\""));
  EXPECT_EQ(f.evtlog->CloseCalls(), 1);
  EXPECT_FALSE(ExitedSuccessfully());
  EXPECT_TRUE(f.logger->ContainsAny("Agent memory: "));
  // The fault came before the engine's telemetry lines: the closing step
  // found a port of its own and wrote them there.
  EXPECT_THAT(closingPort->SentTexts(), Contains(HasSubstr("MorvathTelemetry: IsTelemetryEnabled")));
  // The closing step opened closingPort for its lines and closed it again before the process
  // ended.
  EXPECT_FALSE(closingPort->IsOpen());
}

TEST_F(RunTest, FaultAfterTheReadyMessage) {
  // A standard exception carries no location, so AgentErrorLocation stays empty, while the exit
  // code is still 2.
  tasks["post1"].effect = [](Util&) { throw std::out_of_range("index 7"); };
  RunAgent();
  EXPECT_THAT(exits, ElementsAre(2));
  EXPECT_TRUE(f.logger->Contains(types::LogKind::kError, "index 7"));
  EXPECT_THAT(Telemetry(), HasSubstr("\"Name\":\"AgentErrorLocation\",\"Value\":\"\"")) << "no location is known";
  EXPECT_FALSE(ExitedSuccessfully());
  // The engine wrote the telemetry lines before the ready message.
  EXPECT_THAT(closingPort->SentTexts(), IsEmpty());
}

// Called directly, with no engine run before it, so it must search for a port. A retry-later error
// and a plain failure get different prefixes in the returned message.
TEST(FinalizeTelemetry, PortFailures) {
  testing::FakeUtil f;
  morvath::telemetry::private_::ScopedTelemetry telemetry;
  f.serial->EnqueueRetryLater(Error("UART not ready"));
  auto later = finalizeTelemetry(f.util);
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().Message(), "Failed to get serial port to reopen: UART not ready");
  f.serial->EnqueueFailure(Error("no reader"));
  auto failed = finalizeTelemetry(f.util);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "Failed to reopen serial port: no reader");
}

}  // namespace
}  // namespace morvath::agent::agent
