// The agent run over real folders, real log files and the real registry
// (under a throw-away key), and the hardware-fault filter in a child process.
// The fakes first: <windows.h> renames names their headers declare.
#include "TestSupport/fake_util.h"

#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "Agent/agent/agent.h"
#include "Agent/shutdown/shutdown.h"
#include "Agent/stage/stage.h"
#include "Agent/state/state.h"
#include "Agent/task/tpm_setup.h"
#include "Common/config/paths.h"
#include "Common/fs/standard_file.h"
#include "Common/process/env.h"
#include "Common/win/unique_any_win.h"
#include "Dependencies/eventlogger/eventlogger.h"
#include "Dependencies/logger/logger.h"
#include "Sys/acl/acl.h"
#include "Sys/registry/standard_provider_win.h"
#include "Telemetry/private/telemetry_logger.h"
#include "TestSupport/boot_machine.h"
#include "TestSupport/child_test_win.h"
#include "TestSupport/fake_eventlogger.h"
#include "TestSupport/fake_task.h"
#include "TestSupport/prefixed_registry.h"
#include "TestSupport/registry_tree.h"
#include "TestSupport/scratch_folder_win.h"
#include "TestSupport/scratch_registry_win.h"
#include "TestSupport/test_paths.h"

namespace morvath::agent::agent {
namespace {

namespace config = morvath::common::config;
using ::testing::HasSubstr;

// The parent puts the child's log file path in this variable; its presence is what marks a process
// as the child.
constexpr std::string_view kFaultChildLogVar = "MORVATH_AGENT_FAULT_CHILD_LOG";

// Real StandardFile folders, a real registry provider prefixed by a scratch key, the real access
// manager and a recording fake beneath the event-log provider. Every path and key therefore lands
// in scratch places removed after each test.
class RunWinTest : public ::testing::Test {
 protected:
  // A new process's telemetry: no writer, not finalized.
  void FreshTelemetry() {
    telemetry_.reset();
    telemetry_.emplace();
  }
  // Built at once, so the fixture has telemetry even before RunAgent swaps in a fresh one.
  std::optional<morvath::telemetry::private_::ScopedTelemetry> telemetry_{std::in_place};
  // The TPM set-up of an earlier test is not awaited here.
  morvath::agent::task::ScopedTpmSetup tpm_;
  void SetUp() override {
    // Every path under config::Paths is moved below this folder by the TestPaths override.
    dir_ = morvath::testing::MakeScratchFolder("morvath-run");
    const std::string& dir = dir_;
    paths_.emplace(morvath::testing::TestPaths(
        {{"ProgramData", config::JoinPath({dir, "ProgramData"})}, {"ProgramFiles", config::JoinPath({dir, "Program Files"})}}));
    // A scratch key under HKLM\SOFTWARE; a failed creation stops the test here, before anything
    // touches the registry.
    auto key = morvath::testing::ScratchRegistryKey::Create(HKEY_LOCAL_MACHINE, "SOFTWARE");
    ASSERT_TRUE(key) << key.error().Message();
    scratch_.emplace(std::move(*key));
    // Prefixes every registry path the agent uses with the scratch key, so HKLM-style paths
    // resolve inside it.
    reg_ = std::make_shared<morvath::testing::PrefixedRegistry>(std::make_shared<morvath::sys::registry::StandardProvider>(),
                                                                scratch_->Path());
    // The scratch root starts empty, so the event log key must exist before the custom log can be
    // created beneath it.
    ASSERT_TRUE(morvath::testing::CreateRegistryPath(*reg_, std::string(morvath::dependencies::eventlogger::EventLogKey)));
    morvath::testing::MakeBootReady(f);
    // Replaces the fakes MakeBootReady left in f with the real registry and file system; the
    // serial, WMI and other fakes stay.
    f.util.Reg = reg_;
    f.util.File = fs_;
    // Wine keeps no entries: the system's event calls are recorded instead.
    f.util.Evtlog = std::make_shared<morvath::dependencies::eventlogger::StandardProvider>(events_);
    f.util.Logger = morvath::dependencies::logger::InitializeBaseStdoutStderrLogger();
    // The real access manager: Wine keeps no list, but every call must pass.
    f.util.Permission = std::make_shared<morvath::sys::acl::Management>();
    // The real image-state key lives under the scratch root too.
    ASSERT_TRUE(morvath::testing::CreateRegistryPath(*reg_, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Setup\\State"));
    ASSERT_TRUE(reg_->SetLocalMachineStringValue("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Setup\\State", "ImageState",
                                                 "IMAGE_STATE_COMPLETE"));
    // The log files are opened before Run, as the command line does; TearDown closes them before
    // the folder is removed.
    ASSERT_TRUE(f.util.Logger->Initialize(*fs_, nullptr));
    // The state file lives on the real file system under the scratch paths; state_ binds it for
    // the fixture's lifetime.
    stateFile_ = morvath::agent::state::StateFileBinding(config::Paths().StateFilePath, fs_);
    state_.emplace(&stateFile_);
  }
  void TearDown() override {
    (void)f.util.Logger->CloseFiles(*fs_);
    morvath::testing::RemoveScratchFolder(dir_);
  }

  std::vector<int> RunAgent(std::string_view configText) {
    (void)fs_->MkdirAll(config::Paths().ConfigDir, 0777);
    EXPECT_TRUE(fs_->WriteFile(config::Paths().AgentConfigPath, configText, 0666));
    // Each run starts like a new process, so the second run of a test is not treated as already
    // finalized.
    FreshTelemetry();
    std::vector<int> exits;
    morvath::agent::agent::Run(f.util, [&exits](int code) { exits.push_back(code); });
    return exits;
  }
  std::string Read(const std::string& path) { return morvath::testing::ReadWholeFile(path); }

  morvath::testing::FakeUtil f;
  std::string dir_;
  // One file system shared by the logger, the state binding and the agent, so all of them see the
  // same files.
  std::shared_ptr<morvath::common::fs::StandardFile> fs_ = std::make_shared<morvath::common::fs::StandardFile>();
  std::shared_ptr<morvath::testing::FakeEventApi> events_ = std::make_shared<morvath::testing::FakeEventApi>();
  std::optional<config::ScopedPaths> paths_;
  std::optional<morvath::testing::ScratchRegistryKey> scratch_;
  std::shared_ptr<morvath::testing::PrefixedRegistry> reg_;
  morvath::agent::state::StateFileBinding stateFile_;
  std::optional<morvath::agent::state::ScopedStateFile> state_;
  morvath::testing::ScriptedTasks tasks_;
  morvath::agent::shutdown::ScopedStartProcess shutdown_{[](types::Command&) { return Ok(); }};
};

TEST_F(RunWinTest, FoldersEventLogAndStateForReal) {
  EXPECT_TRUE(RunAgent("version: \"1.0\"\nconfig: []\n").empty());

  const auto& p = config::Paths();
  for (const auto& dir : {p.InstallDir, p.DataDir, p.ConfigDir, p.LogDir, p.StateDir, p.ToolsDir}) {
    auto info = fs_->Stat(dir);
    EXPECT_TRUE(info && info->IsDir) << dir;
  }
  const std::string logKey = std::string(morvath::dependencies::eventlogger::EventLogKey) + "\\Talvern Morvath";
  EXPECT_TRUE(reg_->LocalMachineKeyExists(logKey));
  EXPECT_TRUE(reg_->LocalMachineKeyExists(logKey + "\\Talvern Morvath")) << "the source inside the log";
  EXPECT_THAT(events_->Registrations(), ::testing::ElementsAre("Talvern Morvath"));
  EXPECT_EQ(events_->OpenSources(), 0u) << "the closing steps deregister the source";
  ASSERT_FALSE(events_->Events().empty());
  EXPECT_EQ(events_->Events().front().id, 1u);
  EXPECT_EQ(events_->Events().back().text, "Morvath exited successfully.");

  // After a completed run the run-once marker exists, and the state file has moved to the
  // previous-state path holding the last stage.
  EXPECT_TRUE(fs_->Stat(p.RunOnceMarkerPath));
  EXPECT_FALSE(fs_->Stat(p.StateFilePath));
  EXPECT_THAT(Read(p.PreviousStateFilePath), HasSubstr("\"stage\": \"postReadyUserData\""));
  EXPECT_THAT(Read(p.AgentLogPath), HasSubstr("Creating Windows event custom log: Talvern Morvath"));
  EXPECT_THAT(Read(p.ErrLogPath), ::testing::Not(HasSubstr("Failed to protect folder")));

  // The next start finds the log, the folders and the marker there.
  EXPECT_TRUE(RunAgent("version: \"1.0\"\nconfig: []\n").empty());
  EXPECT_THAT(Read(p.AgentLogPath), HasSubstr("Windows event custom log exists: Talvern Morvath"));
  EXPECT_THAT(Read(p.AgentLogPath), HasSubstr("Run-once already exists: " + p.RunOnceMarkerPath));
}

TEST_F(RunWinTest, AbortLinesReachTheFilesAtOnce) {
  EXPECT_THAT(RunAgent("version: ["), ::testing::ElementsAre(1));
  // Nothing was closed or flushed: the logger writes every line through.
  EXPECT_THAT(Read(config::Paths().ErrLogPath), HasSubstr("agent-config.yml"));
  auto console = std::dynamic_pointer_cast<morvath::testing::FakeSerialPort>(f.util.Sp);
  ASSERT_TRUE(console) << "the serial-port wait found the fake's port";
  EXPECT_THAT(console->SentTexts(),
              ::testing::Contains("Message: Error Morvath service is stopping. See instance logs for detail"));
  ASSERT_FALSE(events_->Events().empty());
  EXPECT_EQ(events_->Events().back().id, 3u);
  EXPECT_EQ(events_->Events().back().type, morvath::dependencies::eventlogger::EventType::kError);
}

// Runs only in a child process (see the next test): a fault in a damaged process.
TEST(HardwareFaultChild, DISABLED_AccessViolation) {
  // DISABLED_ keeps this out of normal runs; RunTestInChild starts it by name with the variable
  // set, and without it the test skips.
  const auto log = morvath::common::process::GetEnv(kFaultChildLogVar);
  if (!log || log->empty()) GTEST_SKIP() << "runs only as the child of HardwareFault.OneLineAndExitTwo";
  // The line goes through a logger that writes to one file.
  class FileLogger : public morvath::testing::FakeLogger {
   public:
    explicit FileLogger(std::string path) : path_(std::move(path)) {}
    // Opens, appends and closes per message, so the line is on disk before TerminateProcess ends
    // the child.
    void Write(types::LogKind kind, std::string_view message, const std::source_location& where) override {
      if (FILE* out = std::fopen(path_.c_str(), "a")) {
        std::fprintf(out, "%.*s\n", static_cast<int>(message.size()), message.data());
        std::fclose(out);
      }
      FakeLogger::Write(kind, message, where);
    }

   private:
    std::string path_;
  };
  morvath::testing::FakeUtil f;
  f.util.Logger = std::make_shared<FileLogger>(*log);
  // The null write raises an access violation that nothing handles, so the installed filter runs,
  // logs and terminates with 2.
  InstallHardwareFaultFilter(f.util);
  volatile int* nowhere = nullptr;
  *nowhere = 1;
  // A surviving child would exit 4, which the parent's check for 2 tells apart.
  std::_Exit(4);  // not reached
}

TEST(HardwareFault, OneLineAndExitTwo) {
  const std::string dir = morvath::testing::MakeScratchFolder("morvath-fault");
  const std::string log = config::JoinPath({dir, "fault.log"});
  auto code = morvath::testing::RunTestInChild("HardwareFaultChild.DISABLED_AccessViolation",
                                               {.env = {{std::string(kFaultChildLogVar), log}}});
  ASSERT_TRUE(code) << code.error().Message();
  // Exit code 2 comes from the filter's TerminateProcess, not from the test framework.
  EXPECT_EQ(*code, 2u);
  // MatchesRegex must match the whole file, so exactly one line was written, with that exception
  // code.
  EXPECT_THAT(morvath::testing::ReadWholeFile(log),
              ::testing::MatchesRegex("Fatal error from agent: exception 0xC0000005 at address .*\n"));
  morvath::testing::RemoveScratchFolder(dir);
}

}  // namespace
}  // namespace morvath::agent::agent
