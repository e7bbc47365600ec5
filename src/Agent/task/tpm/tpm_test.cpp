/*
 * Tests the setTpm task against a fake WMI backend and a fake runner. It covers the script line
 * passed to PowerShell, that only an unowned TPM starts a process, and that the process enters the
 * set-up slot only once it has started. Each fixture holds a ScopedTpmSetup, so the process-wide
 * slot is empty at the start and restored afterwards.
 */
#include "Agent/task/tpm/tpm.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Agent/task/tpm_setup.h"
#include "Common/config/paths.h"
#include "Sys/wmi/provider.h"
#include "TestSupport/fake_util.h"

namespace morvath::agent::task::tpm {
namespace {

using ::testing::ElementsAre;
using morvath::testing::FakeRunner;
using morvath::testing::FakeUtil;

// The expected collapsed script, with a blank at each end left by the raw string's surrounding
// newlines.
const std::string kLine =
    " try { $tpm = Get-Tpm -ErrorAction stop; if ($tpm.AutoProvisioning -ne 'Enabled') { return }; Initialize-Tpm "
    "-ErrorAction stop } catch { return } ";

struct Fixture {
  FakeUtil f;
  ScopedTpmSetup tpm_;
  void Owned(bool owned) {
    // One Win32_Tpm record in the TPM namespace whose single field is the ownership flag the task
    // reads.
    f.wmi->Backend().SetRecords(std::vector<morvath::sys::wmi::Win32_Tpm>{{owned}},
                                morvath::sys::wmi::kTpmNamespace);
  }
  Result<TaskStatus> Execute() {
    Tpm task;
    return task.Execute(f.util, TaskStatus::Pending, Stage::PreReady);
  }
};

TEST(TpmTaskTest, ScriptLineAndTable) {
  EXPECT_EQ(TpmScriptLine(), kLine);
  FakeUtil f;
  auto tasks = InitializeTpm("", f.util);
  ASSERT_TRUE(tasks);
  ASSERT_EQ(tasks->size(), 1u);
}

TEST(TpmTaskTest, NotOwnedStartsTheScriptAndFillsTheSlot) {
  Fixture x;
  x.Owned(false);
  auto status = x.Execute();
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_EQ(*status, TaskStatus::Success);
  const auto starts = x.f.runner->CallsOf("Start");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].Path, morvath::common::config::Paths().PowerShellExe);
  // The recorded arguments begin with the executable itself, so the script is the single argument
  // after it.
  EXPECT_THAT(starts[0].Args, ElementsAre(morvath::common::config::Paths().PowerShellExe, kLine));
  auto slot = TpmSetupProcess();
  ASSERT_TRUE(slot);
  EXPECT_EQ(slot->Args, starts[0].Args);
  // The task only starts the process; no Wait call comes from Execute.
  EXPECT_TRUE(x.f.runner->CallsOf("Wait").empty());
  EXPECT_TRUE(x.f.logger->Lines().empty()) << x.f.logger->Dump();
}

TEST(TpmTaskTest, OwnedOrAbsentStartsNothing) {
  for (bool rows : {true, false}) {
    Fixture x;
    if (rows) x.Owned(true);  // without rows there is no TPM
    auto status = x.Execute();
    ASSERT_TRUE(status) << status.error().Message();
    EXPECT_EQ(*status, TaskStatus::Success);
    EXPECT_TRUE(x.f.runner->Calls().empty());
    EXPECT_FALSE(TpmSetupProcess());
  }
}

TEST(TpmTaskTest, FailuresLeaveTheSlotEmpty) {
  {
    Fixture x;
    x.f.wmi->Backend().FailQuery("Win32_Tpm", Error("Invalid namespace"), morvath::sys::wmi::kTpmNamespace);
    auto status = x.Execute();
    ASSERT_FALSE(status);
    // rfind at position 0 checks that the message starts with the prefix, with the WMI error text
    // following it.
    EXPECT_EQ(status.error().Message().rfind("Failed to query Win32_Tpm: ", 0), 0u) << status.error().Message();
    EXPECT_TRUE(x.f.runner->Calls().empty());
    EXPECT_FALSE(TpmSetupProcess());
  }
  {
    Fixture x;
    x.Owned(false);
    FakeRunner::Response cannot;
    cannot.StartError = Error("The system cannot find the file specified.");
    x.f.runner->Enqueue(cannot);
    auto status = x.Execute();
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().Message(), "Failed to run TPM task: The system cannot find the file specified.");
    // A failed start leaves the slot empty, so a later wait finds nothing to collect.
    EXPECT_FALSE(TpmSetupProcess());
  }
}

}  // namespace
}  // namespace morvath::agent::task::tpm
