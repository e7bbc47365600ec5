#include "Agent/task/tpm_setup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "Common/scope/scope_exit.h"
#include "TestSupport/fake_util.h"

namespace morvath::agent::task {
namespace {

using types::LogKind;
using ::testing::ElementsAre;

// A runner whose Wait blocks until the test opens the gate. The test learns
// that the worker has come to Wait, and that it is done with the runner, by
// waiting for these events themselves: the worker is a real thread, which a
// loaded machine may start seconds late.
class GatedRunner : public testing::FakeRunner {
 public:
  Status Wait(types::Command& command) override {
    {
      std::unique_lock lock(mu_);
      ++waiting_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return open_; });
    }
    Status waited = testing::FakeRunner::Wait(command);
    std::lock_guard lock(mu_);
    ++returned_;
    cv_.notify_all();
    return waited;
  }
  // The number of Wait calls, once at least one has come.
  int AwaitWaiting() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return waiting_ > 0; });
    return waiting_;
  }
  // Opens the gate and returns once every Wait that came has returned.
  void OpenAndDrain() {
    std::unique_lock lock(mu_);
    open_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return returned_ == waiting_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int waiting_ = 0;
  int returned_ = 0;
};

// A fake clock that also gives the worker real time to hand its result over.
class PatientClock : public testing::FakeClock {
 public:
  void Sleep(Duration d) override {
    testing::FakeClock::Sleep(d);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
};

class TpmSetupTest : public ::testing::Test {
 protected:
  ScopedTpmSetup tpm_;

  std::shared_ptr<types::Command> TpmCommand() {
    return std::make_shared<types::Command>(types::Command::New(
        "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe", {"Initialize-Tpm -ErrorAction stop"}));
  }

  testing::FakeUtil f;
};

TEST_F(TpmSetupTest, EmptySlotReturnsAtOnceWithoutALine) {
  WaitInitializeTpmProcess(f.util);
  EXPECT_TRUE(f.logger->Lines().empty());
  EXPECT_TRUE(f.clock->Sleeps().empty());
  EXPECT_TRUE(f.runner->CallsOf("Wait").empty());
}

TEST_F(TpmSetupTest, AFailedStartLeavesTheSlotEmpty) {
  testing::FakeRunner::Response refused;
  refused.StartError = Error("file not found");
  f.runner->SetDefault(refused);
  auto started = StartTpmSetupProcess(*f.runner, TpmCommand());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().Message(), "file not found");
  EXPECT_EQ(TpmSetupProcess(), nullptr);
  WaitInitializeTpmProcess(f.util);
  EXPECT_TRUE(f.logger->Lines().empty());
}

TEST_F(TpmSetupTest, FinishedOrFailedProcess) {
  struct Case {
    types::ExitCode exitCode;
    std::vector<std::string> errors;
  };
  for (const Case& c : {Case{0, {}}, Case{1, {"SetTpm task failed: exit status 1"}}}) {
    SCOPED_TRACE(c.exitCode);
    testing::FakeUtil g;
    auto clock = std::make_shared<PatientClock>();
    g.util.Clock = clock;
    testing::FakeRunner::Response ended;
    ended.ExitCode = c.exitCode;
    g.runner->SetDefault(ended);
    auto command = TpmCommand();
    ASSERT_TRUE(StartTpmSetupProcess(*g.runner, command));
    EXPECT_EQ(TpmSetupProcess(), command);
    WaitInitializeTpmProcess(g.util);
    EXPECT_EQ(g.logger->Messages(LogKind::kError), c.errors) << g.logger->Dump();
    EXPECT_LT(clock->Elapsed(), kTpmSetupTimeout);
    EXPECT_EQ(g.runner->CallsOf("Wait").size(), 1u);
    ASSERT_TRUE(command->ProcessState);
    EXPECT_EQ(command->ProcessState->ExitCode, c.exitCode);
    // The slot keeps its process; a second wait reports the same outcome
    // without waiting for the process twice.
    WaitInitializeTpmProcess(g.util);
    EXPECT_EQ(g.runner->CallsOf("Wait").size(), 1u);
  }
}

TEST_F(TpmSetupTest, TimesOutAfter180SecondsAndLeavesTheWorkerWaiting) {
  auto runner = std::make_shared<GatedRunner>();
  f.util.Runner = runner;
  // Whatever the assertions do, the worker must not stay blocked, nor use the
  // runner after the test.
  const morvath::common::scope::ScopeExit openAtEnd([&r = *runner] { r.OpenAndDrain(); });
  auto command = TpmCommand();
  ASSERT_TRUE(StartTpmSetupProcess(*runner, command));

  WaitInitializeTpmProcess(f.util);
  EXPECT_THAT(f.logger->Messages(LogKind::kError), ElementsAre("SetTpm task failed: Timeout"));
  EXPECT_EQ(f.clock->Elapsed(), kTpmSetupTimeout);
  for (Duration d : f.clock->Sleeps()) EXPECT_LE(d, kTpmSetupPollInterval);

  // A second wait joins the same worker instead of waiting for the process
  // a second time.
  f.logger->Clear();
  WaitInitializeTpmProcess(f.util);
  EXPECT_THAT(f.logger->Messages(LogKind::kError), ElementsAre("SetTpm task failed: Timeout"));
  EXPECT_EQ(runner->AwaitWaiting(), 1);
}

}  // namespace
}  // namespace morvath::agent::task
