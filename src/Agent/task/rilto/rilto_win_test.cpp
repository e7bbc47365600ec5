// The Rilto tuning against Wine's real registry: the NDIS parameters and the
// network adapter class laid out under a throw-away key, one sub-key the
// task may not read. The driver query stays a fake (Wine has no signed
// driver of that adapter).
// The fakes come before <windows.h>, whose macros (StartService) would
// rename their members.
#include "TestSupport/fake_util.h"

#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Agent/task/rilto/rilto.h"
#include "Sys/registry/standard_provider_win.h"
#include "TestSupport/prefixed_registry.h"
#include "TestSupport/registry_tree.h"
#include "TestSupport/scratch_registry_win.h"

namespace morvath::agent::task::rilto {
namespace {

using morvath::testing::FakeUtil;
using morvath::testing::PrefixedRegistry;
using morvath::testing::ScratchRegistryKey;

const std::string kNdis(kNdisParametersKey);
const std::string kClass(kNetworkAdapterClassKey);

// Each test runs against the real registry through PrefixedRegistry, which places every task path
// under a fresh scratch key below HKEY_LOCAL_MACHINE\SOFTWARE, so the task's absolute-looking
// paths never reach the system keys.
class RiltoWinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto key = ScratchRegistryKey::Create(HKEY_LOCAL_MACHINE, "SOFTWARE");
    ASSERT_TRUE(key) << key.error().Message();
    scratch_.emplace(std::move(*key));
    // The real provider wrapped by a path prefix; reg_->Under gives the full path that the Win32
    // helpers below need.
    reg_ = std::make_shared<PrefixedRegistry>(std::make_shared<morvath::sys::registry::StandardProvider>(), scratch_->Path());
    ASSERT_TRUE(morvath::testing::CreateRegistryPath(*reg_, kNdis));
    ASSERT_TRUE(morvath::testing::CreateRegistryPath(*reg_, kClass + "\\Properties"));
    // The refusal is set on the real key, so reading Properties fails as a true access error that
    // the task must pass over.
    auto denied = morvath::testing::DenyRegistryKey(HKEY_LOCAL_MACHINE, reg_->Under(kClass + "\\Properties"));
    ASSERT_TRUE(denied) << denied.error().Message();
    // Only the registry is real; IMDS and WMI stay the fake ones set up below.
    f_.util.Reg = reg_;

    types::InstanceIdentityDocument doc;
    // "qm2.4xlarge" contains "xlarge", so the wanted values are RSS 2 and "8192".
    doc.InstanceType = "qm2.4xlarge";
    f_.imds->IdentityDocument = doc;
    Win32_PnPSignedDriver driver;
    driver.DeviceName = "Talvern Ductel Network Adapter";
    f_.wmi->Backend().SetRecords(std::vector<Win32_PnPSignedDriver>{driver});
  }

  void AddAdapter(const std::string& subKey, const std::string& description, const std::string& buffers) {
    ASSERT_TRUE(morvath::testing::CreateRegistryPath(*reg_, kClass + "\\" + subKey));
    ASSERT_TRUE(reg_->SetLocalMachineStringValue(kClass + "\\" + subKey, "DriverDesc", description));
    ASSERT_TRUE(reg_->SetLocalMachineStringValue(kClass + "\\" + subKey, "*ReceiveBuffers", buffers));
  }
  std::string Buffers(const std::string& subKey) {
    auto v = reg_->GetLocalMachineStringValue(kClass + "\\" + subKey, "*ReceiveBuffers");
    // A failed read returns its error text in angle brackets, so an assertion shows why instead of
    // failing on a dereference.
    return v ? v->Text : "<" + v.error().Message() + ">";
  }
  Result<TaskStatus> Execute() {
    RiltoOptimize task;
    return task.Execute(f_.util, TaskStatus::Pending, Stage::PostReadyUserData);
  }

  FakeUtil f_;
  ScopedWindowsVersion version_{[] { return Result<std::string>("10.0.20348"); }};
  // Held in an optional because the key only exists once SetUp has created it.
  std::optional<ScratchRegistryKey> scratch_;
  std::shared_ptr<PrefixedRegistry> reg_;
};

// The first run creates RSS as a DWORD of 2 and raises 0002 from 1024, leaving 0000 and the
// loopback adapter as they were. The second run finds nothing to change.
TEST_F(RiltoWinTest, WritesWhatDiffersThenConverges) {
  AddAdapter("0000", "Talvern Ductel Network Adapter", "8192");
  AddAdapter("0001", "Loopback Adapter", "256");
  AddAdapter("0002", "Talvern Ductel Network Adapter #2", "1024");

  auto first = Execute();
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(*first, TaskStatus::Running);
  auto rss = reg_->GetLocalMachineIntegerValue(kNdis, "RssBaseCpu");
  ASSERT_TRUE(rss) << rss.error().Message();
  EXPECT_EQ(rss->Number, 2u);
  EXPECT_EQ(rss->Type, morvath::sys::registry::kDword);
  EXPECT_EQ(Buffers("0000"), "8192");
  EXPECT_EQ(Buffers("0001"), "256");
  EXPECT_EQ(Buffers("0002"), "8192");

  auto second = Execute();
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(*second, TaskStatus::Success) << "after its restart the task finds everything set";
}

// The adapter has a DriverDesc but no *ReceiveBuffers, so the real registry's not-found error
// fails the run after RSS was already written.
TEST_F(RiltoWinTest, AnAdapterWithoutReceiveBuffersFailsTheTask) {
  ASSERT_TRUE(morvath::testing::CreateRegistryPath(*reg_, kClass + "\\0000"));
  ASSERT_TRUE(reg_->SetLocalMachineStringValue(kClass + "\\0000", "DriverDesc", "Talvern Ductel Network Adapter"));
  auto status = Execute();
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().IsNotExist()) << status.error().Message();
  // The base processor written before stays, without a restart request.
  auto rss = reg_->GetLocalMachineIntegerValue(kNdis, "RssBaseCpu");
  ASSERT_TRUE(rss);
  EXPECT_EQ(rss->Number, 2u);
}

TEST_F(RiltoWinTest, AMissingParametersKeyFailsTheWrite) {
  // With the NDIS key deleted, the RSS read counts as 0 and the write of 2 is attempted against a
  // key that no longer exists.
  auto gone = morvath::testing::DeleteRegistryTree(HKEY_LOCAL_MACHINE, reg_->Under(kNdis));
  ASSERT_TRUE(gone) << gone.error().Message();
  AddAdapter("0000", "Talvern Ductel Network Adapter", "8192");
  auto status = Execute();
  ASSERT_FALSE(status) << "the setter never creates the key";
  EXPECT_TRUE(status.error().IsNotExist()) << status.error().Message();
}

}  // namespace
}  // namespace morvath::agent::task::rilto
