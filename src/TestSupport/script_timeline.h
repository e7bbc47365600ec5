// Fakes of the logger, runner and run-as-user manager that write what
// happens, across all of them, into one timeline, so that tests of the script
// run strategies can check the order of start, release, wait and reconnect.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Agent/script/dependencies/runtime.h"
#include "Agent/state/state.h"
#include "TestSupport/fake_acl.h"
#include "TestSupport/fake_filesystem.h"
#include "TestSupport/fake_logger.h"
#include "TestSupport/fake_runasuser.h"
#include "TestSupport/fake_runner.h"
#include "TestSupport/fake_small.h"

namespace morvath::testing {

struct Timeline {
  std::vector<std::string> events;
  void Add(std::string e) { events.push_back(std::move(e)); }
};

class TimelineLogger : public FakeLogger {
 public:
  explicit TimelineLogger(Timeline& t) : t_(t) {}
  Status CloseFiles(types::FileSystem& fs) override {
    t_.Add("close logs");
    return FakeLogger::CloseFiles(fs);
  }
  Status Initialize(types::FileSystem& fs, types::AclManager* acl) override {
    t_.Add("open logs");
    return FakeLogger::Initialize(fs, acl);
  }

 private:
  Timeline& t_;
};

// `whileRunning` runs when the script would run: inside the awaited run or
// the wait for the process (a test resets the agent there).
class TimelineRunner : public FakeRunner {
 public:
  TimelineRunner(Timeline& t, types::FileSystem* fs) : FakeRunner(fs), t_(t) {}
  std::function<void()> whileRunning;

  using FakeRunner::RunCommandAndOutputToFile;
  Status RunCommandAndOutputToFile(const std::string& path, const std::vector<std::string>& args,
                                   const std::vector<std::string>& extraEnv, const types::FileHandle& out,
                                   const types::FileHandle& err, types::CommandLineRule rule) override {
    t_.Add(Sprintf("run (state file held: %t)", morvath::agent::state::CurrentStateFile().IsHeld()));
    if (whileRunning) whileRunning();
    return FakeRunner::RunCommandAndOutputToFile(path, args, extraEnv, out, err, rule);
  }
  using FakeRunner::RunDetachedCommandAndOutputToFile;
  ::morvath::Result<types::Process> RunDetachedCommandAndOutputToFile(const std::string& path, const std::vector<std::string>& args,
                                                         const std::vector<std::string>& extraEnv,
                                                         const types::FileHandle& out,
                                                         const types::FileHandle& err,
                                                         types::CommandLineRule rule) override {
    t_.Add("start detached");
    return FakeRunner::RunDetachedCommandAndOutputToFile(path, args, extraEnv, out, err, rule);
  }
  ::morvath::Result<types::Process> FindProcess(types::Pid pid) override {
    t_.Add("find process");
    return FakeRunner::FindProcess(pid);
  }
  ::morvath::Result<types::ProcessState> WaitForProcessTermination(const types::Process& process) override {
    t_.Add("wait");
    if (whileRunning) whileRunning();
    return FakeRunner::WaitForProcessTermination(process);
  }

 private:
  Timeline& t_;
};

// Records at the start whether the two stream files were still open.
class TimelineRunAs : public FakeRunAsUser {
 public:
  TimelineRunAs(Timeline& t, FakeFileSystem& fs) : t_(t), fs_(fs) {}
  std::vector<std::string> streamFiles;

  morvath::sys::runasuser::RunResult RunCommandAsUser(const std::string& userName, const std::string& password,
                                        const std::string& commandLine) override {
    int open = 0;
    for (const auto& f : streamFiles) open += fs_.OpenHandles(f);
    t_.Add(Sprintf("start as user (open stream files: %d, state file held: %t)", open,
                   morvath::agent::state::CurrentStateFile().IsHeld()));
    return FakeRunAsUser::RunCommandAsUser(userName, password, commandLine);
  }
  Status CleanUpEnvironment(morvath::sys::runasuser::Environment& env) override {
    t_.Add("clean up");
    return FakeRunAsUser::CleanUpEnvironment(env);
  }

 private:
  Timeline& t_;
  FakeFileSystem& fs_;
};

// A runtime over the timeline fakes, a held state file and the two open
// stream files of a run.
struct StrategyFixture {
  StrategyFixture() {
    fs->AddDir("C:\\Temp\\Morvath1");
    fs->AddDir(kStateDir);
    EXPECT_TRUE(logger.Initialize(*fs, &acl));
    EXPECT_TRUE(morvath::agent::state::CurrentStateFile().Create(morvath::agent::state::NewOverallState()));
    out = *fs->Create("C:\\Temp\\Morvath1\\output.tmp");
    err = *fs->Create("C:\\Temp\\Morvath1\\err.tmp");
    runAs.streamFiles = {"C:\\Temp\\Morvath1\\output.tmp", "C:\\Temp\\Morvath1\\err.tmp"};
    timeline.events.clear();
  }

  // What a script that runs `reset` does to the agent's files.
  void ResetAgent() {
    // Either may be gone already; what is left afterwards is what counts.
    (void)fs->Delete(std::string(kStateDir) + "\\state.json");
    (void)fs->Delete(kTelemetryLog);
  }

  static constexpr const char* kStateDir = "C:\\ProgramData\\Talvern\\Morvath\\state";
  static constexpr const char* kTelemetryLog = "C:\\ProgramData\\Talvern\\Morvath\\log\\telemetry.log";
  Timeline timeline;
  std::shared_ptr<FakeFileSystem> fs = std::make_shared<FakeFileSystem>();
  morvath::agent::state::StateFileBinding stateFile{std::string(kStateDir) + "\\state.json", fs};
  morvath::agent::state::ScopedStateFile boundStateFile{&stateFile};
  TimelineLogger logger{timeline};
  TimelineRunner runner{timeline, fs.get()};
  TimelineRunAs runAs{timeline, *fs};
  FakeCredentials creds;
  FakeAclManager acl;
  morvath::agent::script::dependencies::Runtime runtime{logger, *fs, runner, runAs, creds, &acl};
  types::FileHandle out, err;
};

}  // namespace morvath::testing
