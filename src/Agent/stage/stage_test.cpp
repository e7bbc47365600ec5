/*
 * Drives the stage engine end to end on a fake machine. Each scenario writes an agent
 * configuration, scripts the answers of the fake tasks and the user data, and boots one or more
 * times through ExecuteStages. It then reads back the task calls, the log and event lines, the
 * console texts and the state documents left in the fake files. Booting again over the same files
 * stands for a restart: each Boot builds a new RunContext and, after a run that finalized
 * telemetry, a new telemetry session. The later tests check the engine's parts on their own: event
 * ids, boot-time conversion, the IP-conflict code, moving the state aside, the first state and the
 * resume rules for one entry.
 */
#include "Agent/stage/stage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Agent/shutdown/shutdown.h"
#include "Agent/stage/boot_waits.h"
#include "Agent/stage/events.h"
#include "Agent/stage/ipconflict.h"
#include "Agent/stage/resume.h"
#include "Agent/task/routes/routes.h"
#include "Agent/task/tpm_setup.h"
#include "Common/config/paths.h"
#include "Telemetry/rt/rt.h"
#include "Telemetry/private/telemetry_logger.h"
#include "TestSupport/boot_machine.h"
#include "TestSupport/fake_task.h"
#include "TestSupport/fake_util.h"

namespace morvath::agent::stage {
namespace {

namespace config = morvath::common::config;
namespace states = morvath::common::states;
namespace task = morvath::agent::task;
using morvath::dependencies::eventlogger::EventType;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The configuration of most scenarios: one task in boot, preReady, postReady
// and postReadyUserData besides the built-in ones.
constexpr std::string_view kConfig = R"(version: "1.0"
config:
  - stage: boot
    tasks:
      - task: extendRootPartition
        inputs:
          name: boot1
  - stage: postReady
    tasks:
      - task: executeScript
        inputs:
          name: post1
  - stage: postReadyUserData
    tasks:
      - task: executeProgram
        inputs:
          name: user1
)";

// A machine whose waits all pass at once.

testing::LoggedEvent Event(EventType type, EventId id, std::string text) { return {type, id, std::move(text), 0, 0}; }

// ---------------------------------------------------------------- the fixture

class StageScenario : public ::testing::Test {
 protected:
  // Every member is built before this body runs, so wmi (made by MakeBootReady over f) is ready
  // here. The port is opened now so the engine's waits find it open, the configuration goes where
  // the loader reads it, and the single operating-system record supplies the boot time that the
  // IP-conflict query is built from.
  StageScenario() {
    f.util.Sp = f.sp;
    EXPECT_TRUE(f.sp->OpenPort());
    f.file->AddFile(config::Paths().AgentConfigPath, kConfig);
    wmi->Backend().SetRecords(std::vector<Win32_OperatingSystem>{{"20261214230000.000000+000"}});
    StartTelemetry();
  }
  // A new process's telemetry: no writer, not finalized.
  void FreshTelemetry() {
    // Resetting before emplacing ends the old session first, so two sessions never exist at the
    // same time.
    telemetry_.reset();
    telemetry_.emplace();
  }
  // Built in place, so the fixture starts with a session that StartTelemetry then initializes.
  std::optional<morvath::telemetry::private_::ScopedTelemetry> telemetry_{std::in_place};

  void StartTelemetry() {
    // The log and state directories are created in the fake file system before initialization, so
    // the telemetry log and the later state saves have a directory to go into.
    morvath::telemetry::rt::StandardRuntime rt;
    f.file->AddDir(config::Paths().LogDir);
    f.file->AddDir(config::Paths().StateDir);
    EXPECT_TRUE(morvath::telemetry::private_::InitializeTelemetry(*f.file, nullptr, rt, TelemetryPath()));
  }
  static std::string TelemetryPath() { return config::Paths().TelemetryLogPath; }

  // One boot: a fresh process's tables and state handle over the same files.
  Status Boot() {
    // Only a completed run finalizes telemetry. Starting a new session only in that case plays a
    // new process without dropping a session that a cut-short boot left open.
    if (morvath::telemetry::private_::TelemetryFinalized()) {
      FreshTelemetry();
      StartTelemetry();
    }
    RunContext run;
    // Both bench functions are left empty instead of StandardTaskBench's.
    run.Bench = {};
    // The context is new on each call, so nothing of one boot's tables reaches the next except
    // what is stored in f's files.
    return ExecuteStages(f.util, run);
  }

  void BootOk() {
    // Asserts inside a void helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE; the failure
    // shows the engine's error message.
    auto st = Boot();
    ASSERT_TRUE(st) << st.error().Message();
  }

  // Returns nullopt when the file is absent. A document that fails to decode is also nullopt, and
  // it is reported as a test failure as well.
  std::optional<morvath::agent::state::OverallState> StateIn(const std::string& path) {
    auto bytes = f.file->Contents(path);
    if (!bytes) return std::nullopt;
    auto state = morvath::agent::state::DecodeStateDocument(*f.json, *bytes);
    EXPECT_TRUE(state) << state.error().Message();
    return state ? std::optional(*state) : std::nullopt;
  }
  std::string StatusOf(const morvath::agent::state::OverallState& s, std::string_view id) {
    // An id that parses as a stage name asks for that stage's status; any other id, such as
    // "network-addRoutes-0", asks for a task's. A lookup error comes back in angle brackets, so it
    // never equals a status text.
    const auto stage = config::ParseStage(id);
    auto st = stage ? s.GetStageStatus(*stage) : s.GetTaskStatus(id);
    return st ? std::string(st->Text()) : "<" + st.error().Message() + ">";
  }
  std::vector<std::string> Events() {
    std::vector<std::string> out;
    // Each event becomes "Type id", for example "Information 1010", which is the form the ordered
    // event expectations compare.
    for (const auto& e : f.evtlog->Events()) out.push_back(testing::EventTypeName(e.type) + " " + std::to_string(e.id));
    return out;
  }
  bool HasEvent(EventId id, EventType type) { return f.evtlog->HasEvent(id, type); }
  // The message of the log line right after the first warning that says
  // `warning`, when that line is a warning too.
  std::string WarningAfter(std::string_view warning) {
    const auto lines = f.logger->Lines();
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
      if (lines[i].kind != types::LogKind::kWarn || lines[i].message != warning) continue;
      return lines[i + 1].kind == types::LogKind::kWarn ? lines[i + 1].message : "<not a warning>";
    }
    return "<no such warning>";
  }
  std::vector<std::string> ConsoleTexts() { return f.sp->SentTexts(); }
  // Compares whole texts, not substrings.
  bool ConsoleHas(std::string_view text) {
    for (const auto& t : ConsoleTexts())
      if (t == text) return true;
    return false;
  }

  testing::FakeUtil f;
  // Must stay declared after f because its initializer uses f; the constructor gives this provider
  // its operating-system record.
  std::shared_ptr<testing::ReadyNicWmiProvider> wmi = testing::MakeBootReady(f);
  // The TPM set-up of an earlier test is not awaited here.
  morvath::agent::task::ScopedTpmSetup tpm_;
  testing::ScriptedTasks tasks;
  std::vector<types::Command> restarts;
  // Replaces starting the shutdown program: each restart command is recorded and reported as
  // started. A boot that asks for a restart therefore returns normally, and the next Boot plays
  // the next start-up.
  morvath::agent::shutdown::ScopedStartProcess shutdownStart{[this](types::Command& c) -> Status {
    restarts.push_back(c);
    return Ok();
  }};
  // Which of these three files exist shows where a run stands: state.json while a run is under
  // way, and the previous state plus the run-once marker once a run has completed.
  const std::string statePath = config::Paths().StateFilePath;
  const std::string previousPath = config::Paths().PreviousStateFilePath;
  const std::string markerPath = config::Paths().RunOnceMarkerPath;
};

// A first boot with no state file runs every task once. The configured tasks are mixed in with the
// built-in ones, and the run ends with the state moved to the previous path.
TEST_F(StageScenario, FreshRunCompletes) {
  ASSERT_NO_FATAL_FAILURE(BootOk());

  // The expected order puts boot1 first, addRoutes next, then the built-in tasks before the ready
  // message, and user1 ahead of post1, although postReady comes first in kConfig.
  EXPECT_THAT(tasks.CalledNames(), ElementsAre("boot1", "addRoutes", "setTpm", "outputLog", "setMonitorOn", "setHibernation",
                                         "installGrafoManager", "user1", "post1"));
  // On a fresh run the first task is told it was pending.
  EXPECT_EQ(tasks.Calls().front().previous, TaskStatus::Pending);
  EXPECT_FALSE(f.file->Exists(statePath));
  EXPECT_TRUE(f.file->Exists(markerPath));
  auto previous = StateIn(previousPath);
  ASSERT_TRUE(previous);
  // Six stage entries, one per stage, all of them success.
  ASSERT_EQ(previous->State.size(), 6u);
  for (const auto& s : previous->State) EXPECT_EQ(s.Status, TaskStatus::Success) << s.Stage.Text();
  EXPECT_EQ(StatusOf(*previous, "network-addRoutes-0"), "success");
  // State[0] is the first stage. It has no tasks here and still ends as success.
  EXPECT_THAT(previous->State[0].Tasks, IsEmpty());
  EXPECT_TRUE(restarts.empty());

  // The stage with no tasks still reports success (sysprepSpecialize has id 0).
  EXPECT_THAT(Events(), ElementsAre("Information 0", "Information 200", "Information 1010", "Information 1000",
                                    "Information 300", "Information 2010", "Information 2000", "Information 400",
                                    "Information 3100", "Information 3080", "Information 3030", "Information 3040",
                                    "Information 3020", "Information 3000", "Information 5000", "Information 7040",
                                    "Information 7000", "Information 6050", "Information 6000", "Information 10"))
      << f.evtlog->Dump();
  EXPECT_TRUE(f.logger->Contains(types::LogKind::kInfo, "Detected fresh run of Morvath. File state.json doesn't exist."));
  EXPECT_TRUE(f.logger->Contains(types::LogKind::kInfo, "Success: " + previousPath + " replaced " + statePath));
  EXPECT_TRUE(ConsoleHas("User data format: no_user_data"));
  // The telemetry lines go out before the ready message.
  const auto texts = ConsoleTexts();
  // find_if picks the first telemetry line; comparing the two iterators checks their order within
  // the console texts.
  const auto telemetry = std::find_if(texts.begin(), texts.end(),
                                      [](const std::string& t) { return t.starts_with("MorvathTelemetry: "); });
  const auto ready = std::find(texts.begin(), texts.end(), "Message: Windows is Ready to use");
  ASSERT_NE(telemetry, texts.end());
  EXPECT_LT(telemetry, ready);
}

// The answers give boot1's status call by call. Running on the first call makes the engine save
// and restart; Success on the second lets it finish.
TEST_F(StageScenario, RestartInBootThenResume) {
  tasks["boot1"].answers = {TaskStatus::Running, TaskStatus::Success};
  ASSERT_NO_FATAL_FAILURE(BootOk());

  // Exactly one restart, passed to the recorded start as the shutdown program with "-r -t 0".
  ASSERT_EQ(restarts.size(), 1u);
  EXPECT_THAT(restarts[0].Args, ElementsAre(config::Paths().ShutdownExe, "-r", "-t", "0"));
  EXPECT_TRUE(f.logger->Contains(types::LogKind::kInfo, "Start rebooting..."));
  EXPECT_FALSE(HasEvent(5000, EventType::kInformation)) << "no ready message before a restart";
  EXPECT_TRUE(HasEvent(1011, EventType::kInformation));
  EXPECT_FALSE(HasEvent(1000, EventType::kInformation)) << "the stage's own event waits for its end";
  EXPECT_THAT(ConsoleTexts(), Contains(HasSubstr("MorvathTelemetry: IsTelemetryEnabled")));
  // The unfinished run stays in state.json: the boot stage and its task are running, and later
  // stages' tasks are still pending.
  auto kept = StateIn(statePath);
  ASSERT_TRUE(kept);
  EXPECT_EQ(StatusOf(*kept, "boot"), "running");
  EXPECT_EQ(StatusOf(*kept, "boot-extendRootPartition-0"), "running");
  EXPECT_EQ(StatusOf(*kept, "preReady-setTpm-0"), "pending");
  EXPECT_FALSE(f.file->Exists(markerPath));

  // The next boot resumes: boot1 again (told it was running), routes again.
  f.evtlog->Clear();
  tasks.Calls().clear();
  ASSERT_NO_FATAL_FAILURE(BootOk());
  EXPECT_TRUE(f.logger->Contains(types::LogKind::kInfo, "Detected Morvath coming back from reboot."));
  ASSERT_GE(tasks.Calls().size(), 2u);
  EXPECT_EQ(tasks.Calls()[0].name, "boot1");
  EXPECT_EQ(tasks.Calls()[0].previous, TaskStatus::Running);
  EXPECT_EQ(tasks.Calls()[1].name, "addRoutes");
  EXPECT_EQ(Events().front(), "Information 0") << "sysprepSpecialize's success is written again";
  auto previous = StateIn(previousPath);
  ASSERT_TRUE(previous);
  // The entry that was found running has its reboot count raised once, from 0 to 1.
  EXPECT_EQ(previous->State[1].Tasks[0].RebootCount, 1);
  EXPECT_EQ(StatusOf(*previous, "network-addRoutes-0"), "success");
  // Still one restart in total: the resumed boot finishes without another.
  EXPECT_EQ(restarts.size(), 1u);
}

// The run reads, writes and moves aside "state.json" through its own file
// system, whatever the process's state file pointed at before it.
TEST_F(StageScenario, TheStateFileGoesThroughTheRunsFileSystem) {
  // A second file system, bound as the process-wide state file for this test's scope, must receive
  // nothing, because the run binds its own file.
  auto elsewhere = std::make_shared<testing::FakeFileSystem>();
  elsewhere->AddDir(config::Paths().StateDir);
  morvath::agent::state::StateFileBinding stateFile(statePath, elsewhere);
  morvath::agent::state::ScopedStateFile before(&stateFile);
  tasks["boot1"].answers = {TaskStatus::Running, TaskStatus::Success};
  ASSERT_NO_FATAL_FAILURE(BootOk());
  auto kept = StateIn(statePath);
  ASSERT_TRUE(kept) << "what the run saved is in the run's file system";
  EXPECT_EQ(StatusOf(*kept, "boot-extendRootPartition-0"), "running");

  tasks.Calls().clear();
  ASSERT_NO_FATAL_FAILURE(BootOk());
  ASSERT_FALSE(tasks.Calls().empty());
  EXPECT_EQ(tasks.Calls()[0].previous, TaskStatus::Running) << "the next boot read back what the first one saved";
  // After the completed second run the state has moved aside in f's files, and the other file
  // system holds neither file.
  EXPECT_FALSE(f.file->Exists(statePath));
  EXPECT_TRUE(StateIn(previousPath));
  EXPECT_FALSE(elsewhere->Exists(statePath));
  EXPECT_FALSE(elsewhere->Exists(previousPath));
}

// boot1 answers Running on every call, so each boot restarts the machine; the loop checks one more
// restart per boot.
TEST_F(StageScenario, RebootLimit) {
  tasks["boot1"].answers = {TaskStatus::Running};
  for (int boot = 1; boot <= 6; ++boot) {
    ASSERT_NO_FATAL_FAILURE(BootOk()) << boot;
    ASSERT_EQ(restarts.size(), static_cast<size_t>(boot));
  }
  // On the seventh boot the entry is past the limit. It is failed without running, the run goes on
  // to its end, and no restart follows.
  ASSERT_NO_FATAL_FAILURE(BootOk());  // the seventh pass
  // Six calls across seven boots: the last boot fails the entry without calling the task.
  EXPECT_EQ(std::count_if(tasks.Calls().begin(), tasks.Calls().end(), [](const testing::TaskCall& c) { return c.name == "boot1"; }), 6);
  EXPECT_EQ(restarts.size(), 6u);
  const std::string text = "Task:'boot-extendRootPartition-0' exceeds maximum reboot limit:'6'";
  EXPECT_TRUE(f.logger->Contains(types::LogKind::kError, text));
  // 1013 is the boot task base 1010 plus the failed offset 3 (see EventIds below), and it carries
  // the same text as the error log line.
  EXPECT_THAT(f.evtlog->Events(EventType::kError), Contains(Event(EventType::kError, 1013, text)));
  EXPECT_TRUE(HasEvent(1003, EventType::kError)) << "the stage fails";
  auto previous = StateIn(previousPath);
  ASSERT_TRUE(previous) << "the run goes on to the end";
  EXPECT_EQ(StatusOf(*previous, "boot-extendRootPartition-0"), "failed");
  EXPECT_EQ(StatusOf(*previous, "postReady"), "success");
}

// The first completed run executes the once task and creates the marker. Every later run finds the
// marker and skips the task.
TEST_F(StageScenario, OnceTasksAndTheMarker) {
  tasks["boot1"].frequency = task::Frequency::Once;
  ASSERT_NO_FATAL_FAILURE(BootOk());
  EXPECT_THAT(tasks.CalledNames(), Contains("boot1"));
  EXPECT_TRUE(f.file->Exists(markerPath));
  EXPECT_TRUE(f.logger->Contains(types::LogKind::kInfo, markerPath + " created successfully."));

  tasks.Calls().clear();
  // The logger is cleared so that WarningAfter sees only the second boot's lines.
  f.logger->Clear();
  ASSERT_NO_FATAL_FAILURE(BootOk());
  EXPECT_THAT(tasks.CalledNames(), Not(Contains("boot1")));
  EXPECT_EQ(WarningAfter("Skipping task boot-extendRootPartition-0"),
            "Task boot-extendRootPartition-0 is skipped because it runs once and a run has completed since the "
            "image was made (" + markerPath + " exists); it runs in: boot");
  EXPECT_TRUE(f.logger->Contains(types::LogKind::kInfo, "Run-once already exists: " + markerPath));
  auto previous = StateIn(previousPath);
  ASSERT_TRUE(previous);
  // The skipped once task is recorded as success, so it does not fail its stage.
  EXPECT_EQ(StatusOf(*previous, "boot-extendRootPartition-0"), "success") << "a skipped task counts as done";
}

// Two rules share one run: a task configured outside the stages it may run in is kept out, and a
// task that returns an error is marked failed while the run continues.
TEST_F(StageScenario, StageGateSkipsAndErrorsFail) {
  // The root partition's task may run in "boot" only.
  f.file->AddFile(config::Paths().AgentConfigPath, R"(version: "1.0"
config:
  - stage: postReady
    tasks:
      - task: extendRootPartition
        inputs:
          name: boot1
      - task: executeScript
        inputs:
          name: post1
)");
  // A Fail answer plays the task returning an error instead of a status.
  tasks["post1"].answers = {Fail(Error("script broke"))};
  ASSERT_NO_FATAL_FAILURE(BootOk());
  EXPECT_THAT(tasks.CalledNames(), Not(Contains("boot1")));
  EXPECT_TRUE(f.logger->Contains(types::LogKind::kWarn, "Skipping task postReady-extendRootPartition-0"));
  EXPECT_EQ(WarningAfter("Skipping task postReady-extendRootPartition-0"),
            "Task postReady-extendRootPartition-0 is skipped because extendRootPartition never runs in stage "
            "postReady; it runs in: boot");
  EXPECT_TRUE(f.logger->Contains(types::LogKind::kError, "Error running task: failed to run task 'postReady-executeScript-0': script broke"));
  // 6053 is the postReady task base 6050 plus the failed offset 3. The stage then fails with 6003.
  EXPECT_THAT(f.evtlog->Events(EventType::kError),
              Contains(Event(EventType::kError, 6053, "Task:postReady-executeScript-0 has status failed")));
  EXPECT_TRUE(HasEvent(6003, EventType::kError));
  auto previous = StateIn(previousPath);
  ASSERT_TRUE(previous);
  // The gated task does not count against its stage; only post1's error makes postReady fail.
  EXPECT_EQ(StatusOf(*previous, "postReady-extendRootPartition-0"), "success") << "a task the gate keeps out counts as done";
  EXPECT_EQ(StatusOf(*previous, "postReady"), "failed");
  EXPECT_EQ(StatusOf(*previous, "postReadyUserData"), "success") << "a task's error never ends the run";
}

// A machine whose primary adapter is there but whose configuration WMI
// cannot give.
class UnreadableAdapterWmi : public testing::ReadyNicWmiProvider {
 public:
  // Always fails, so the real route task gets the error instead of a configuration.
  Result<morvath::sys::wmi::AdapterConfiguration> GetPrimaryAdapterConfiguration() override {
    return Fail(Error("WMI didn't return network adapters matching interface index '7'."));
  }
};

// The wait before "network" ends; the route task, the agent's own, fails with
// the cause, and the run still reaches the ready message and its end.
TEST_F(StageScenario, AnUnreadableAdapterConfigurationFailsTheRoutesAndTheRunGoesOn) {
  // The new provider needs its own operating-system record, because it replaces the fixture's
  // provider, whose record was set in the constructor.
  auto broken = std::make_shared<UnreadableAdapterWmi>();
  broken->Backend().SetRecords(std::vector<Win32_OperatingSystem>{{"20261214230000.000000+000"}});
  f.util.Wmi = broken;
  // Copies the current constructor table and swaps in the real route task while realRoutes is in
  // scope. Every other task stays scripted, which is why addRoutes is missing from the called
  // names below.
  auto constructors = TaskConstructors();
  constructors["addRoutes"] = task::routes::InitializeRoutes;
  const ScopedTaskConstructors realRoutes(std::move(constructors));
  ASSERT_NO_FATAL_FAILURE(BootOk());

  const std::string cause = "WMI didn't return network adapters matching interface index '7'.";
  // The route task logs the provider's error in quotes; the engine then logs it again, wrapped
  // with the task id.
  EXPECT_TRUE(f.logger->Contains(types::LogKind::kError, "Error getting the NIC adapter configuration: '" + cause + "'"));
  EXPECT_TRUE(f.logger->Contains(types::LogKind::kError,
                                 "Error running task: failed to run task 'network-addRoutes-0': " + cause));
  EXPECT_TRUE(HasEvent(300, EventType::kInformation));
  // 2013 is the network task base 2010 plus the failed offset 3.
  EXPECT_TRUE(HasEvent(2013, EventType::kError));
  EXPECT_TRUE(ConsoleHas("Message: Windows is Ready to use"));
  EXPECT_TRUE(HasEvent(5000, EventType::kInformation));
  EXPECT_THAT(tasks.CalledNames(), ElementsAre("boot1", "setTpm", "outputLog", "setMonitorOn", "setHibernation",
                                               "installGrafoManager", "user1", "post1"));
  auto previous = StateIn(previousPath);
  ASSERT_TRUE(previous);
  EXPECT_EQ(StatusOf(*previous, "network-addRoutes-0"), "failed");
  EXPECT_EQ(StatusOf(*previous, "network"), "failed");
  EXPECT_EQ(StatusOf(*previous, "postReady"), "success");
  EXPECT_TRUE(f.file->Exists(markerPath));
}

// The serial-port wait gave up on a busy port: the engine tries it once more
// for the telemetry lines and the ready message, and says once that it failed.
TEST_F(StageScenario, ABusyConsolePortIsReportedOnce) {
  // The port is closed and every open is made to fail, so the engine's own retry fails as well.
  ASSERT_TRUE(f.sp->ClosePort());
  f.sp->FailOperation("OpenPort", Error("Access is denied."));
  ASSERT_NO_FATAL_FAILURE(BootOk());
  EXPECT_THAT(f.logger->Messages(types::LogKind::kError),
              ElementsAre("Cannot open the serial port for the ready message, which reaches only the console log: "
                          "Access is denied."));
  const auto events = f.evtlog->Events();
  // The failure is reported exactly once, although both the telemetry lines and the ready message
  // need the port.
  EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const testing::LoggedEvent& e) { return e.id == 5003; }), 1);
  EXPECT_TRUE(HasEvent(5000, EventType::kInformation));
  EXPECT_EQ(f.sp->OpenCalls(), 2) << "the wait's open, then one more";
}

TEST_F(StageScenario, ResetByATask) {
  // user1's effect deletes the state, the previous state and the marker while the run is under
  // way. The engine takes this as a reset: it stops the remaining tasks and saves nothing
  // afterwards.
  tasks["user1"].effect = [this](Util&) {
    for (const auto& p : {statePath, previousPath, markerPath}) (void)f.file->Delete(p);
  };
  ASSERT_NO_FATAL_FAILURE(BootOk());
  EXPECT_THAT(tasks.CalledNames(), Not(Contains("post1"))) << "the remaining tasks do not run";
  EXPECT_TRUE(HasEvent(7040, EventType::kInformation)) << "the task's event is still written";
  EXPECT_FALSE(HasEvent(7000, EventType::kInformation));
  EXPECT_FALSE(HasEvent(10, EventType::kInformation));
  EXPECT_FALSE(f.file->Exists(statePath)) << "nothing is saved after a reset";
  EXPECT_FALSE(f.file->Exists(previousPath));
  EXPECT_FALSE(f.file->Exists(markerPath));
  EXPECT_THAT(ConsoleTexts(), Contains("Message: " + std::string(kResetConsole)));
  EXPECT_TRUE(restarts.empty());
}

// An entry that no configured task has any longer fails with a warning and
// its failed event, whatever status a restart or a hand edit left in it.
TEST_F(StageScenario, UnconfiguredEntryFailsWithAWarning) {
  const std::string id = "boot-extendRootPartition-0";
  // Each stored text is tried in a fresh cycle. The configuration is restored and the previous
  // state deleted so that the first boot leaves boot1 running in state.json.
  for (const char* stored : {"pending", "running", "paused", "Running", ""}) {
    SCOPED_TRACE(std::string("stored status '") + stored + "'");
    // A restart in boot, then the configuration loses that task.
    f.file->AddFile(config::Paths().AgentConfigPath, kConfig);
    (void)f.file->Delete(previousPath);
    tasks["boot1"].answers = {TaskStatus::Running};
    ASSERT_NO_FATAL_FAILURE(BootOk());
    auto kept = StateIn(statePath);
    ASSERT_TRUE(kept);
    // State[1] is the boot stage and Tasks[0] its only entry. FromDocValue accepts each of these
    // texts, including ones that name no status.
    ASSERT_TRUE(kept->State[1].Tasks[0].Status.FromDocValue(Value::String(stored)));
    f.file->AddFile(statePath, morvath::agent::state::Serialize(*kept));
    // An empty task list, so no configured task matches the stored entry any more.
    f.file->AddFile(config::Paths().AgentConfigPath, "version: \"1.0\"\nconfig: []\n");
    tasks.Calls().clear();
    f.logger->Clear();
    f.evtlog->Clear();

    ASSERT_NO_FATAL_FAILURE(BootOk());
    EXPECT_THAT(tasks.CalledNames(), Not(Contains("boot1")));
    EXPECT_TRUE(f.logger->Contains(types::LogKind::kWarn, "Task:'" + id + "' is no longer configured; recording it as failed."));
    // The entry is found in the state, so no message says it is missing from the file.
    EXPECT_FALSE(f.logger->ContainsAny("isn't in the state file"));
    EXPECT_THAT(f.evtlog->Events(EventType::kError), Contains(Event(EventType::kError, 1013, "Task:" + id + " has status failed")));
    EXPECT_TRUE(HasEvent(1003, EventType::kError)) << "the stage fails";
    auto previous = StateIn(previousPath);
    ASSERT_TRUE(previous) << "the run goes on to the end";
    EXPECT_EQ(StatusOf(*previous, id), "failed");
    EXPECT_EQ(StatusOf(*previous, "boot"), "failed");
  }
}

// A configured entry whose stored status names none (a hand edit) is a task
// not yet run: it runs, told it was pending, and counts no restart.
TEST_F(StageScenario, AConfiguredEntryOfAnUnknownStatusRuns) {
  const std::string id = "boot-extendRootPartition-0";
  // Only texts that name no status are tried here; "pending" and "running" are handled by the
  // engine as themselves.
  for (const char* stored : {"paused", "Running", ""}) {
    SCOPED_TRACE(std::string("stored status '") + stored + "'");
    (void)f.file->Delete(previousPath);
    tasks["boot1"].answers = {TaskStatus::Running, TaskStatus::Success};
    // Resets boot1's call count, so each cycle starts again from the first answer, Running.
    tasks["boot1"].calls = 0;
    ASSERT_NO_FATAL_FAILURE(BootOk());
    auto kept = StateIn(statePath);
    ASSERT_TRUE(kept);
    ASSERT_TRUE(kept->State[1].Tasks[0].Status.FromDocValue(Value::String(stored)));
    f.file->AddFile(statePath, morvath::agent::state::Serialize(*kept));
    tasks.Calls().clear();

    ASSERT_NO_FATAL_FAILURE(BootOk());
    ASSERT_FALSE(tasks.Calls().empty());
    EXPECT_EQ(tasks.Calls()[0].name, "boot1");
    EXPECT_EQ(tasks.Calls()[0].previous, TaskStatus::Pending);
    auto previous = StateIn(previousPath);
    ASSERT_TRUE(previous) << "the run goes on to the end";
    EXPECT_EQ(StatusOf(*previous, id), "success");
    // The count stays 0: an unknown status is treated as pending, not running, so the count is not
    // raised.
    EXPECT_EQ(previous->State[1].Tasks[0].RebootCount, 0);
  }
}

// A state file that lacks a stage (edited by hand) gets it back as "pending"
// with a warning, in its place, and the run goes on to the end.
TEST_F(StageScenario, AMissingStageIsAddedAndTheRunGoesOn) {
  std::vector<std::string> allNames;
  // The stage names in AllStages order, which is the order the restored state must have.
  for (Stage s : config::AllStages) allNames.emplace_back(config::StageText(s));
  for (Stage missing : config::AllStages) {
    SCOPED_TRACE(config::StageText(missing));
    (void)f.file->Delete(previousPath);
    tasks["boot1"].answers = {TaskStatus::Running, TaskStatus::Success};
    tasks["boot1"].calls = 0;
    ASSERT_NO_FATAL_FAILURE(BootOk());  // a restart in boot
    auto kept = StateIn(statePath);
    ASSERT_TRUE(kept);
    // Removes the chosen stage's entry from the kept state; the next line writes the edited
    // document back as state.json.
    std::erase_if(kept->State, [&](const states::StageState& s) { return s.Stage == missing; });
    f.file->AddFile(statePath, morvath::agent::state::Serialize(*kept));
    tasks.Calls().clear();
    f.logger->Clear();
    f.evtlog->Clear();

    ASSERT_NO_FATAL_FAILURE(BootOk());
    EXPECT_TRUE(f.logger->Contains(types::LogKind::kWarn, "Stage:'" + std::string(config::StageText(missing)) +
                                                              "' is missing from the state file; adding it as pending."));
    EXPECT_TRUE(HasEvent(5000, EventType::kInformation));
    auto previous = StateIn(previousPath);
    ASSERT_TRUE(previous);
    std::vector<std::string> order;
    for (const auto& stage : previous->State) {
      order.push_back(stage.Stage.ToString());
      EXPECT_EQ(stage.Status, TaskStatus::Success) << stage.Stage.Text();
    }
    // The stage put back sits in its own place, not at the end.
    EXPECT_THAT(order, ElementsAreArray(allNames));
  }
}

// The boot reads as leniently as ever, the tasks of the file run as they
// did, and each key and document it passes over is a warning with its place.
TEST_F(StageScenario, WhatTheBootPassesOverIsAWarning) {
  // A lenient read: an unknown top-level key, unknown keys in a stage entry and in a task entry, a
  // merge key, and a second YAML document. The file still loads and boot1 still runs.
  f.file->AddFile(config::Paths().AgentConfigPath, R"(version: "1.0"
configs: []
config:
  - stage: boot
    when: always
    tasks:
      - task: extendRootPartition
        input: {}
        inputs:
          name: boot1
          <<: {reboot: true}
---
config: []
)");
  ASSERT_NO_FATAL_FAILURE(BootOk());
  EXPECT_THAT(tasks.CalledNames(), Contains("boot1"));
  // IsSupersetOf lets other warnings appear as well; each expected warning gives the line and
  // column of what was passed over.
  EXPECT_THAT(
      f.logger->Messages(types::LogKind::kWarn),
      ::testing::IsSupersetOf(
          {"agent-config.yml: line 2, column 1: unknown key \"configs\" at the top of the file: the agent reads only "
           "\"version\" and \"config\" there and ignores this key with everything under it; did you mean "
           "\"config\"?",
           "agent-config.yml: line 5, column 5: unknown key \"when\" in the entry of stage \"boot\": the agent reads "
           "only \"stage\" and \"tasks\" there and ignores it",
           "agent-config.yml: line 8, column 9: unknown key \"input\" in the entry of task \"extendRootPartition\" in "
           "stage \"boot\": the agent reads only \"task\" and \"inputs\" there and ignores it; did you mean "
           "\"inputs\"?",
           "agent-config.yml: line 11, column 11: merge key \"<<\": the agent does not read YAML merge keys; it takes "
           "\"<<\" for an ordinary key, ignores it and merges nothing in; write the keys out in full",
           "agent-config.yml: line 12, column 1: a YAML document after the first starts here: the agent reads only "
           "the first document of the file and ignores this one with everything in it"}));
}

// The four steps share the fake files and tasks, so each step starts from what the one before it
// left.
TEST_F(StageScenario, EngineErrors) {
  // A configuration that cannot be read ends the run before any stage.
  f.file->AddFile(config::Paths().AgentConfigPath, "version: [");
  EXPECT_FALSE(Boot());
  EXPECT_TRUE(tasks.Calls().empty());

  // A state file that cannot be read.
  f.file->AddFile(config::Paths().AgentConfigPath, kConfig);
  // The configuration is valid again but the state file is not JSON, so the boot fails before any
  // task.
  f.file->AddFile(statePath, "not json");
  EXPECT_FALSE(Boot());
  EXPECT_TRUE(tasks.Calls().empty());

  // A state that cannot be saved fails the stage pass.
  (void)f.file->Delete(statePath);
  f.file->FailOperationOn("WriteFile", statePath, Error("disk full"));
  auto failed = Boot();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(tasks.Calls().empty());

  // A restart that cannot be started.
  f.file->ClearFailures();
  (void)f.file->Delete(statePath);
  tasks["boot1"].answers = {TaskStatus::Running};
  // Overrides the fixture's start process for the rest of the test, so the requested restart
  // fails.
  morvath::agent::shutdown::ScopedStartProcess broken([](types::Command&) { return Fail(Error("no such program")); });
  auto reboot = Boot();
  ASSERT_FALSE(reboot);
  // The error quotes the full command line of the restart.
  EXPECT_THAT(reboot.error().Message(), HasSubstr("Failed to reboot instance: Error while running shutdown command: \"" +
                                                  config::Paths().ShutdownExe + " -r -t 0\": no such program. "));
}

// ---------------------------------------------------------------- user data

struct UserDataCase {
  // One user-data outcome: setup prepares the fake metadata service, and format is the text
  // expected after "User data format: ".
  std::string name;
  std::function<void(testing::FakeImds&)> setup;
  std::string format;
  std::vector<std::string> order;  // of the post-ready tasks that ran
  // Whether the postReadyUserData stage must end as failed, which also decides whether its 7003
  // error event is expected.
  bool userStageFailed = false;
};

TEST_F(StageScenario, UserDataOutcomes) {
  const std::vector<UserDataCase> cases = {
      {"disabled", [](testing::FakeImds& m) { m.Disabled = true; }, "metadata_not_enabled", {"user1", "post1"}},
      {"not provided", [](testing::FakeImds&) {}, "no_user_data", {"user1", "post1"}},
      {"empty", [](testing::FakeImds& m) { m.UserData = ""; }, "no_user_data", {"user1", "post1"}},
      {"fetch fails", [](testing::FakeImds& m) { m.UserDataError = Error("timeout"); }, "metadata_error", {"post1"}, true},
      {"not extractable", [](testing::FakeImds& m) { m.UserData = std::string("PK\x03\x04 cut short", 15); },
       "not_extractable", {"post1"}, true},
      {"not loadable",
       [](testing::FakeImds& m) { m.UserData = "version: \"1.0\"\ntasks:\n  - task: noSuchTask\n"; }, "not_loadable",
       {"post1"}, true},
      {"more tasks than a run holds",
       [](testing::FakeImds& m) {
         // kMaxRunTasks writeFile tasks are too many once the configured and built-in tasks are
         // added, so the user data cannot be loaded.
         std::string text = "version: \"1.1\"\ntasks:\n";
         for (size_t i = 0; i < morvath::agent::state::kMaxRunTasks; ++i) text += "  - task: writeFile\n";
         m.UserData = text;
       },
       "not_loadable", {"post1"}, true},
      {"yaml 1.0",
       [](testing::FakeImds& m) {
         // With version 1.0 the user task comes after user1, and post1 runs before both; with 1.1
         // below, post1 runs last.
         m.UserData = "version: \"1.0\"\ntasks:\n  - task: writeFile\n    inputs:\n      name: fromUser\n";
       },
       "yaml_1.0", {"post1", "user1", "fromUser"}},
      {"yaml 1.1",
       [](testing::FakeImds& m) {
         m.UserData = "version: \"1.1\"\ntasks:\n  - task: writeFile\n    inputs:\n      name: fromUser\n";
       },
       "yaml_1.1", {"user1", "fromUser", "post1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tasks.Calls().clear();
    // A new serial port per case, so ConsoleTexts holds only this case's texts.
    f.sp = std::make_shared<testing::FakeSerialPort>();
    EXPECT_TRUE(f.sp->OpenPort());
    f.util.Sp = f.sp;
    *f.imds = testing::FakeImds();
    f.evtlog->Clear();
    c.setup(*f.imds);
    (void)f.file->Delete(markerPath);

    ASSERT_NO_FATAL_FAILURE(BootOk());
    EXPECT_THAT(ConsoleTexts(), Contains("User data format: " + c.format));
    EXPECT_TRUE(HasEvent(5000, EventType::kInformation)) << "the ready message is written in any case";
    std::vector<std::string> post;
    for (const auto& call : tasks.Calls())
      if (config::IsStageAfterWindowsIsReady(call.stage)) post.push_back(call.name);
    EXPECT_EQ(post, c.order);
    EXPECT_EQ(HasEvent(7003, EventType::kError), c.userStageFailed);
    auto previous = StateIn(previousPath);
    ASSERT_TRUE(previous);
    EXPECT_EQ(StatusOf(*previous, "postReadyUserData"), c.userStageFailed ? "failed" : "success");
  }
}

// ---------------------------------------------------------------- pieces

TEST(EventIds, TaskAndStageTables) {
  struct Case {
    std::string id;
    EventId base;
  };
  // Task event bases come from the stage and task in the id, as in 6050 for a postReady task. Ids
  // of stages or tasks without a base, and ids that cannot be parsed, give 0.
  for (const auto& c : std::vector<Case>{{"postReady-executeScript-0", 6050},
                                         {"boot-extendRootPartition-3", 1010},
                                         {"network-addRoutes-0", 2010},
                                         {"postReadyUserData-sysprep-1", 7100},
                                         {"preReady-executeScript-0", 0},
                                         {"sysprepSpecialize-setTpm-0", 0},
                                         {"nonsense", 0}}) {
    EXPECT_EQ(taskEvtIdFromTaskId(c.id), c.base) << c.id;
  }
  EXPECT_EQ(StatusEventOffset(TaskStatus::Success), 0u);
  EXPECT_EQ(StatusEventOffset(TaskStatus::Running), 1u);
  // Pending shares Running's offset of 1.
  EXPECT_EQ(StatusEventOffset(TaskStatus::Pending), 1u);
  EXPECT_EQ(StatusEventOffset(TaskStatus::Failed), 3u);

  testing::FakeUtil f;
  const states::TaskState entry{"postReady-executeScript-0", 0, TaskStatus::Pending};
  for (TaskStatus status : {TaskStatus::Success, TaskStatus::Failed, TaskStatus::Running, TaskStatus::Pending}) {
    // Four statuses are logged for the same entry, but only three task events come out: the
    // Pending one writes none.
    LogTaskStatus(f.util, entry, status);
  }
  LogStageStatus(f.util, Stage::PostReadyUserData, TaskStatus::Failed);
  // Failed events have the error type. The stage event 7003 is the postReadyUserData stage base
  // 7000 plus the failed offset 3.
  EXPECT_THAT(f.evtlog->Events(),
              ElementsAre(Event(EventType::kInformation, 6050, "Task:postReady-executeScript-0 has status success"),
                          Event(EventType::kError, 6053, "Task:postReady-executeScript-0 has status failed"),
                          Event(EventType::kInformation, 6051, "Task:postReady-executeScript-0 has status running"),
                          Event(EventType::kError, 7003, "Stage:postReadyUserData has status failed")));
}

TEST(BootTime, ConvertedToUtc) {
  struct Case {
    std::string in, out;
  };
  // The offset is a number of minutes and is taken away to reach UTC. +060 moves 23:00 back to
  // 22:00 on the same day, -300 moves it forward five hours across midnight into the next day, and
  // +120 at 00:30 on the first of January crosses back into the previous year.
  for (const auto& c : std::vector<Case>{{"20261214230000.123456+000", "20261214230000.123456-000"},
                                         {"20261214230000.000000+060", "20261214220000.000000-000"},
                                         {"20261214230000.000000-300", "20261215040000.000000-000"},
                                         {"20260101003000.000001+120", "20251231223000.000001-000"}}) {
    auto got = BootTimeForQuery(c.in);
    ASSERT_TRUE(got) << c.in;
    EXPECT_EQ(*got, c.out) << c.in;
  }
  // Rejected inputs: empty, no offset, a non-digit, month 13, a bad sign character, trailing text,
  // year zero, and a time that the offset would carry past the largest four-digit year.
  for (const char* bad : {"", "20261214230000.000000", "2026121423000a.000000+000", "20261314230000.000000+000",
                          "20261214230000.000000*000", "20261214230000.000000+000x", "00001214230000.000000+000",
                          "99991231230000.000000-720"}) {
    EXPECT_FALSE(BootTimeForQuery(bad)) << bad;
  }
}

class IpConflicts : public StageScenario {
 protected:
  // The code as the telemetry record holds it.
  std::string Code() {
    const std::string json = f.file->Contents(TelemetryPath()).value_or("");
    const std::string key = "\"Name\":\"IpConflictDetectionCode\",\"Value\":\"";
    // rfind picks the most recent record written under this name.
    const size_t at = json.rfind(key);
    // The code is a single character.
    return at == std::string::npos ? "<none in " + json + ">" : json.substr(at + key.size(), 1);
  }
};

TEST_F(IpConflicts, Codes) {
  checkForIpConflicts(f.util);
  // No conflict events since boot gives 0. The query is bounded below by the fixture's boot time,
  // converted to "-000".
  EXPECT_EQ(Code(), "0");
  ASSERT_FALSE(wmi->Backend().Queries().empty());
  EXPECT_EQ(wmi->Backend().Queries().back().wql,
            "SELECT * FROM Win32_NTLogEvent\n\t\t\tWHERE Logfile = 'System'\n\t\t\tand EventCode = 4199\n\t\t\tand "
            "TimeGenerated >= '20261214230000.000000-000'");

  wmi->Backend().SetRecords(std::vector<Win32_NTLogEvent>{{4199, "conflict", "Tcpip", "20261214230500.000000+000", "error"}});
  checkForIpConflicts(f.util);
  // One matching event gives 1.
  EXPECT_EQ(Code(), "1");

  wmi->Backend().FailQuery("Win32_NTLogEvent", Error("access denied"));
  checkForIpConflicts(f.util);
  // A failing event-log query gives 3, with a warning.
  EXPECT_EQ(Code(), "3");
  EXPECT_TRUE(f.logger->Contains(types::LogKind::kWarn, "Failed to query event log for IP conflict events"));

  wmi->Backend().FailQuery("Win32_OperatingSystem", Error("no WMI"));
  checkForIpConflicts(f.util);
  // With the boot-time query failing, the code is 2 even though the event-log failure is still
  // set, because the event-log query is built from the boot time.
  EXPECT_EQ(Code(), "2");
  EXPECT_TRUE(f.logger->Contains(types::LogKind::kWarn, "Failed to get last boot time"));

  // A boot time in a zone east of UTC is moved back before "-000".
  wmi->Backend().SetRecords(std::vector<Win32_OperatingSystem>{{"20261214230000.000000+060"}});
  wmi->Backend().SetRecords(std::vector<Win32_NTLogEvent>{});
  checkForIpConflicts(f.util);
  // The query uses the converted time, one hour earlier than the stored boot time.
  EXPECT_THAT(wmi->Backend().Queries().back().wql, HasSubstr("TimeGenerated >= '20261214220000.000000-000'"));
}

TEST_F(StageScenario, ProcessStateFileKeepsTheRunOnFailure) {
  morvath::agent::state::StateFileBinding binding(statePath, f.file);
  f.file->AddFile(statePath, "{\"state\": []}");
  f.file->AddFile(previousPath, "old");
  f.file->FailOperationOn("WriteFile", previousPath, Error("disk full"));
  // The previous file is written before state.json is removed. When that write fails, state.json
  // and the old previous file are both left as they were.
  EXPECT_FALSE(binding.MoveToPrevious());
  EXPECT_EQ(f.file->Contents(statePath), "{\"state\": []}") << "the run's result is not lost";
  EXPECT_EQ(f.file->Contents(previousPath), "old");

  f.file->ClearFailures();
  // Once the write succeeds, the document moves: state.json is gone and the previous file holds
  // it.
  EXPECT_TRUE(binding.MoveToPrevious());
  EXPECT_FALSE(f.file->Exists(statePath));
  EXPECT_EQ(f.file->Contents(previousPath), "{\"state\": []}");
}

// Saves of "state.json" succeed up to a count, then fail as if the machine
// had lost power there: the file keeps what the last good save wrote.
class PowerCutAfterSaves : public testing::FakeFileSystem {
 public:
  // saves is the number of state.json writes that succeed before the cut.
  PowerCutAfterSaves(std::string statePath, int saves) : statePath_(std::move(statePath)), left_(saves) {}
  void PowerBack() { powered_ = true; }
  // Only writes to state.json are counted, and only until PowerBack; other paths are written as
  // usual.
  Status WriteFile(const std::string& path, std::string_view bytes, uint32_t mode) override {
    if (path == statePath_ && !powered_) {
      // A refused save writes nothing, so the file keeps the last good document.
      if (left_ == 0) return Fail(Error("the machine lost power"));
      --left_;
    }
    return FakeFileSystem::WriteFile(path, bytes, mode);
  }

 private:
  std::string statePath_;
  int left_;
  bool powered_ = false;
};

TEST_F(StageScenario, AFreshRunCutOffAfterItsFirstSaveResumesEveryTask) {
  // One save allowed: the first state is written, and the next save fails.
  auto files = std::make_shared<PowerCutAfterSaves>(statePath, 1);
  files->AddFile(config::Paths().AgentConfigPath, kConfig);
  // The fixture's view and the run's Util both use the new file system, so the test reads what the
  // run wrote.
  f.file = files;
  f.util.File = files;
  // Telemetry writes through the file system it started with.
  FreshTelemetry();
  StartTelemetry();
  // The boot fails before any task runs.
  EXPECT_FALSE(Boot());
  EXPECT_TRUE(tasks.Calls().empty());
  ASSERT_TRUE(files->Exists(statePath));

  files->PowerBack();
  // The next boot finds state.json and resumes. Every entry is still pending, so all tasks run in
  // the same order as on a fresh run.
  ASSERT_NO_FATAL_FAILURE(BootOk());
  EXPECT_TRUE(f.logger->Contains(types::LogKind::kInfo, "Detected Morvath coming back from reboot."));
  EXPECT_THAT(tasks.CalledNames(), ElementsAre("boot1", "addRoutes", "setTpm", "outputLog", "setMonitorOn", "setHibernation",
                                               "installGrafoManager", "user1", "post1"));
  auto previous = StateIn(previousPath);
  ASSERT_TRUE(previous);
  EXPECT_EQ(StatusOf(*previous, "postReady-executeScript-0"), "success");
}

// Every document written to "state.json"; a save that `refuse` picks fails
// as on a full disk and writes nothing.
class RecordedSaves : public testing::FakeFileSystem {
 public:
  explicit RecordedSaves(std::string statePath) : statePath_(std::move(statePath)) {}
  // A refused save neither enters documents nor reaches the file; every other save of state.json
  // is recorded and then written.
  Status WriteFile(const std::string& path, std::string_view bytes, uint32_t mode) override {
    if (path == statePath_) {
      if (refuse && refuse(bytes)) return Fail(Error("the disk is full"));
      documents.emplace_back(bytes);
    }
    return FakeFileSystem::WriteFile(path, bytes, mode);
  }
  std::function<bool(std::string_view)> refuse;
  std::vector<std::string> documents;

 private:
  std::string statePath_;
};

// A task found "running" after a restart has its raised reboot count and its
// "running" status written in one save before it runs again. When that save
// fails the run ends before the task runs: a count that never reaches the
// disk would let a task restart the machine for ever.
TEST_F(StageScenario, AResumedTaskIsSavedOnceBeforeItRunsAgain) {
  auto files = std::make_shared<RecordedSaves>(statePath);
  files->AddFile(config::Paths().AgentConfigPath, kConfig);
  f.file = files;
  f.util.File = files;
  FreshTelemetry();
  StartTelemetry();
  const std::string id = "boot-extendRootPartition-0";
  using Entry = std::pair<std::string, int64_t>;
  // boot1's entry in a written document: its status and reboot count.
  auto entryIn = [&](std::string_view document) -> Entry {
    auto state = morvath::agent::state::DecodeStateDocument(*f.json, document);
    if (!state) return {"<" + state.error().Message() + ">", -1};
    for (const auto& stage : state->State)
      for (const auto& t : stage.Tasks)
        if (t.Id == id) return {std::string(t.Status.Text()), t.RebootCount};
    return {"<none>", -1};
  };
  tasks["boot1"].answers = {TaskStatus::Running, TaskStatus::Success};
  ASSERT_NO_FATAL_FAILURE(BootOk());
  // The first boot ends at boot1's restart, leaving it running with count 0.
  ASSERT_EQ(entryIn(*files->Contents(statePath)), Entry("running", 0));

  // Refuses exactly the save that would carry the raised count of 1.
  files->refuse = [&](std::string_view document) { return entryIn(document).second == 1; };
  EXPECT_FALSE(Boot());
  // Calls were not cleared, so this single boot1 call is the first boot's: the refused save ended
  // this boot before the task ran.
  EXPECT_THAT(tasks.CalledNames(), ElementsAre("boot1")) << "not run again without its count on disk";
  EXPECT_EQ(entryIn(*files->Contents(statePath)), Entry("running", 0));

  files->refuse = nullptr;
  size_t savedBeforeRun = 0;
  // Runs at the moment boot1 runs and records how many saves had been made by then.
  tasks["boot1"].effect = [&](morvath::agent::Util&) { savedBeforeRun = files->documents.size(); };
  const size_t before = files->documents.size();
  ASSERT_NO_FATAL_FAILURE(BootOk());
  ASSERT_GT(savedBeforeRun, before);
  std::vector<Entry> raised;
  for (size_t i = before; i < savedBeforeRun; ++i) {
    // Of this boot's saves before the task ran, the ones with a non-zero count must be exactly
    // one, holding running with count 1.
    if (auto entry = entryIn(files->documents[i]); entry.second != 0) raised.push_back(entry);
  }
  EXPECT_THAT(raised, ElementsAre(Entry("running", 1)));
  EXPECT_EQ(StatusOf(*StateIn(previousPath), id), "success");
}

// The first state of a run with as many tasks as a run holds is built in
// one pass and written once.
TEST(FirstState, ManyTasksInOneStage) {
  constexpr size_t kTasks = morvath::agent::state::kMaxRunTasks;
  testing::FakeUtil f;
  f.file->AddDir(config::Paths().StateDir);
  morvath::agent::state::StateFileBinding binding(config::Paths().StateFilePath, f.file);
  StageTaskTable table;
  auto& list = table[Stage::PostReady];
  // Entries without a task object; the first state is built from their stage, name and index,
  // giving ids ending in 0 to kTasks - 1.
  for (size_t i = 0; i < kTasks; ++i) list.emplace_back(nullptr, Stage::PostReady, "executeScript", i);
  // A copy of the first entry adds a repeated id, which must produce no second state entry.
  list.push_back(list.front());  // a repeated id has one entry
  table[Stage::Network].emplace_back(nullptr, Stage::Network, "addRoutes", 0);

  auto state = InitializeAgentState(f.util, binding, table);
  ASSERT_TRUE(state) << state.error().Message();
  // State[4] is postReady's entry, State[2] network's.
  const auto& entries = state->State[4].Tasks;
  ASSERT_EQ(entries.size(), kTasks);
  EXPECT_EQ(entries.front().Id, "postReady-executeScript-0");
  EXPECT_EQ(entries.back().Id, "postReady-executeScript-" + std::to_string(kTasks - 1));
  EXPECT_EQ(state->State[2].Tasks.size(), 1u);
  // One write for the whole first state, however many tasks it holds.
  EXPECT_EQ(f.file->CallCount("WriteFile"), 1);
}

TEST(SetStageAndTask, SetsTheStageAndEveryEntryOfTheName) {
  testing::FakeUtil f;
  f.file->AddDir(config::Paths().StateDir);
  morvath::agent::state::StateFileBinding binding(config::Paths().StateFilePath, f.file);
  auto state = morvath::agent::state::NewOverallState();
  for (const char* id : {"network-addRoutes-0", "network-setDnsSuffix-0", "network-addRoutes-1"}) {
    // AddTaskEntries takes a range, so each id is wrapped in a one-element array.
    const std::string ids[] = {id};
    ASSERT_TRUE(state.AddTaskEntries(Stage::Network, ids));
    ASSERT_TRUE(state.SetTaskStatus(id, TaskStatus::Success));
  }
  ASSERT_TRUE(binding.Create(state));
  // Sets the network stage and every addRoutes entry in it to pending; the setDnsSuffix entry
  // keeps success.
  ASSERT_TRUE(SetStageAndTaskToStatus(binding, state, Stage::Network, "addRoutes", TaskStatus::Pending, *f.logger));
  EXPECT_EQ(*state.GetStageStatus(Stage::Network), TaskStatus::Pending);
  EXPECT_EQ(*state.GetTaskStatus("network-addRoutes-0"), TaskStatus::Pending);
  EXPECT_EQ(*state.GetTaskStatus("network-addRoutes-1"), TaskStatus::Pending);
  EXPECT_EQ(*state.GetTaskStatus("network-setDnsSuffix-0"), TaskStatus::Success);
  auto without = morvath::agent::state::NewOverallState();
  // A state without a boot entry still gives success when asked to set that stage.
  std::erase_if(without.State, [](const states::StageState& s) { return s.Stage == Stage::Boot; });
  EXPECT_TRUE(SetStageAndTaskToStatus(binding, without, Stage::Boot, "addRoutes", TaskStatus::Pending, *f.logger))
      << "a stage the state has no entry of";

  // When the save fails, the error names the stage, the task and the status, and it wraps the
  // stage-status update error.
  f.file->FailOperationOn("WriteFile", config::Paths().StateFilePath, Error("disk full"));
  auto failed = SetStageAndTaskToStatus(binding, state, Stage::Network, "addRoutes", TaskStatus::Failed, *f.logger);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Message(),
              HasSubstr("Error setting stage 'network' and task 'addRoutes' to status 'failed': Error updating 'stage' "
                        "status in state file: "));
}

// The three rules a stage pass applies to an entry before it runs the task.
TEST(ResumeEntry, SkipsFinishedRaisesRunningAndStopsAboveTheLimit) {
  auto state = morvath::agent::state::NewOverallState();
  // The five entries cover the finished, pending, running and over-limit cases.
  const std::string ids[] = {"boot-a-0", "boot-b-0", "boot-c-0", "boot-d-0", "boot-e-0"};
  ASSERT_TRUE(state.AddTaskEntries(Stage::Boot, ids));
  ASSERT_TRUE(state.SetTaskStatus("boot-a-0", TaskStatus::Success));
  ASSERT_TRUE(state.SetTaskStatus("boot-b-0", TaskStatus::Failed));
  ASSERT_TRUE(state.SetTaskStatus("boot-d-0", TaskStatus::Running));
  ASSERT_TRUE(state.SetTaskStatus("boot-e-0", TaskStatus::Running));
  // boot-e's count is raised kMaxRebootCount times first, so one more raise puts it over the
  // limit.
  for (int i = 0; i < kMaxRebootCount; ++i) ASSERT_TRUE(state.AddRebootCount("boot-e-0"));

  // Success and Failed both mean the task is finished, so both entries are skipped.
  for (const char* done : {"boot-a-0", "boot-b-0"}) {
    auto r = ResumeTaskEntry(state, Stage::Boot, done);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_TRUE(r->Skip) << done;
  }

  auto pending = ResumeTaskEntry(state, Stage::Boot, "boot-c-0");
  ASSERT_TRUE(pending);
  EXPECT_FALSE(pending->Skip);
  EXPECT_FALSE(pending->CountRaised);
  EXPECT_FALSE(pending->OverRebootLimit);
  EXPECT_EQ(pending->Previous, TaskStatus::Pending);
  EXPECT_EQ(pending->Entry.RebootCount, 0);

  // A running entry has its count raised from 0 to 1, in the returned copy and in the state
  // itself.
  auto running = ResumeTaskEntry(state, Stage::Boot, "boot-d-0");
  ASSERT_TRUE(running);
  EXPECT_TRUE(running->CountRaised);
  EXPECT_FALSE(running->OverRebootLimit);
  EXPECT_EQ(running->Previous, TaskStatus::Running);
  EXPECT_EQ(running->Entry.RebootCount, 1);
  EXPECT_EQ(state.State[1].Tasks[3].RebootCount, 1) << "raised in the state too";

  // The raise takes the count to kMaxRebootCount + 1, which is over the limit.
  auto over = ResumeTaskEntry(state, Stage::Boot, "boot-e-0");
  ASSERT_TRUE(over);
  EXPECT_TRUE(over->CountRaised);
  EXPECT_TRUE(over->OverRebootLimit);
  EXPECT_EQ(over->Entry.RebootCount, kMaxRebootCount + 1);

  // An id with no entry in the stage is an error, not a skip.
  auto missing = ResumeTaskEntry(state, Stage::Boot, "boot-x-0");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "cannot find task with id boot-x-0");
}

}  // namespace
}  // namespace morvath::agent::stage
