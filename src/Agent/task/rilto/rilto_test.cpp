/*
 * Unit tests of the Rilto task against fake IMDS, WMI, registry and logger, with the Windows
 * version supplied by a scoped override. Fixture builds a supported machine: version 10.0.20348, a
 * driver list with one nameless entry and one matching entry, the NDIS key without the RSS value,
 * and a value-less Properties sub-key under the class key. Each test adds adapters, then checks
 * the registry writes, log lines and returned status. Cases cover the value tables, support
 * detection, full runs, a second run that converges, and failures that keep earlier writes.
 */
#include "Agent/task/rilto/rilto.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "TestSupport/fake_util.h"

namespace morvath::agent::task::rilto {
namespace {

using ::testing::ElementsAre;
using morvath::testing::FakeUtil;
using types::LogKind;

const std::string kNdis(kNdisParametersKey);
const std::string kClass(kNetworkAdapterClassKey);

struct Fixture {
  FakeUtil f;
  // A test's own ScopedWindowsVersion, declared later, takes over from this one; the version tests
  // rely on that.
  ScopedWindowsVersion version{[] { return Result<std::string>("10.0.20348"); }};

  // The default "qm2.xlarge" wants RSS base 2 and buffers "8192".
  explicit Fixture(std::string instanceType = "qm2.xlarge") {
    types::InstanceIdentityDocument doc;
    doc.InstanceType = std::move(instanceType);
    f.imds->IdentityDocument = doc;
    Win32_PnPSignedDriver rilto;
    rilto.DeviceName = "Talvern Ductel Network Adapter #2";
    // The nameless first record checks that a driver without a DeviceName is passed over rather
    // than dereferenced.
    f.wmi->Backend().SetRecords(std::vector<Win32_PnPSignedDriver>{{std::nullopt}, rilto});
    f.reg->AddKey(kNdis);
    // Properties carries no DriverDesc, so the task must skip it like any non-adapter sub-key.
    f.reg->AddKey(kClass + "\\Properties");
  }
  void AddAdapter(const std::string& subKey, const std::string& description, const std::string& buffers) {
    f.reg->SetString(kClass + "\\" + subKey, "DriverDesc", description);
    f.reg->SetString(kClass + "\\" + subKey, "*ReceiveBuffers", buffers);
  }
  std::string Buffers(const std::string& subKey) const {
    // Dereferences the value unchecked, so it is only called for sub-keys that hold
    // *ReceiveBuffers.
    return f.reg->GetValue(kClass + "\\" + subKey, "*ReceiveBuffers")->text;
  }
  Result<TaskStatus> Execute() {
    RiltoOptimize task;
    return task.Execute(f.util, TaskStatus::Pending, Stage::PostReady);
  }
};

TEST(RiltoTest, ConstructorAndTable) {
  FakeUtil f;
  auto tasks = InitializeRiltoOptimize("", f.util);
  ASSERT_TRUE(tasks) << tasks.error().Message();
  ASSERT_EQ(tasks->size(), 1u);
  EXPECT_FALSE(InitializeRiltoOptimize("[x]\n", f.util));
}

// Each type goes through SplitInstanceType and both value functions. For example, "qm2.XLARGE" has
// size "XLARGE", which matches no case-sensitive marker and is not "large" under EqualFold, giving
// 0 and "1024". "tv4.xlarge" gets RSS 0 from its family but "8192" from its size.
TEST(RiltoTest, ValuesByFamilyAndSize) {
  const struct {
    std::string type;
    uint32_t rss;
    std::string buffers;
  } cases[] = {
      {"qm2.large", 0, "8192"},      // the base size
      {"qm2.LARGE", 0, "8192"},      // the base size word without regard to case
      {"qm2.xlarge", 2, "8192"},     // the extra-large marker
      {"qm2.24xlarge", 2, "8192"},
      {"qm2.metal", 2, "8192"},      // the bare-metal marker
      {"qm2.metal-48xl", 2, "8192"},
      {"qm2.XLARGE", 0, "1024"},     // markers are case-sensitive
      {"qm2.medium", 0, "1024"},
      {"qm2.small", 0, "1024"},
      {"tv4.xlarge", 0, "8192"},    // the unscaled family at any size
      {"TV4.metal", 0, "8192"},
      {"tv4.medium", 0, "1024"},
      {"qm2", 0, "1024"},            // no dot: no size
      {"", 0, "1024"},
      {"qm2.xlarge.extra", 2, "8192"},
      {".xlarge", 2, "8192"},
  };
  for (const auto& c : cases) {
    const InstanceInfo info = SplitInstanceType(c.type);
    EXPECT_EQ(GetReceiveSideScalingValue(info.Family, info.Size), c.rss) << c.type;
    EXPECT_EQ(GetReceiveQueueValue(info.Size), c.buffers) << c.type;
  }
  EXPECT_EQ(SplitInstanceType("qm2").Family, "qm2");
  EXPECT_EQ(SplitInstanceType("qm2").Size, "");
  EXPECT_EQ(SplitInstanceType("qm2.xlarge.extra").Size, "xlarge");
}

TEST(RiltoTest, SupportByVersionAndDriver) {
  const struct {
    std::string version;
    bool withDriver;
    bool want;
  } cases[] = {{"6.0.6002", true, false}, {"5.2.3790", true, false}, {"6.1.7601", true, true},
               {"10.0.17763", true, true}, {"10.0.17763", false, false}};
  // A fresh fixture per case, so a replaced driver list or version does not leak into the next
  // case.
  for (const auto& c : cases) {
    Fixture x;
    ScopedWindowsVersion version([&] { return Result<std::string>(c.version); });
    // Replaces both default records with one whose name lacks the adapter name, so no driver
    // matches.
    if (!c.withDriver) x.f.wmi->Backend().SetRecords(std::vector<Win32_PnPSignedDriver>{{"Some Other Adapter"}});
    auto supported = IsRiltoSupported(x.f.util);
    ASSERT_TRUE(supported) << c.version;
    EXPECT_EQ(*supported, c.want) << c.version << " driver " << c.withDriver;
  }
  // With the default setup, exactly one WMI query is made, with the fixed WQL.
  Fixture x;
  ASSERT_TRUE(IsRiltoSupported(x.f.util));
  auto queries = x.f.wmi->Backend().Queries();
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_EQ(queries[0].wql, "Select DeviceName from Win32_PnPSignedDriver");
}

// On 6.0 the run stops before WMI, so the driver list, IMDS and the registry stay untouched, even
// with a mistuned adapter present.
TEST(RiltoTest, WindowsSixZeroChangesNothing) {
  Fixture x;
  x.AddAdapter("0000", "Talvern Ductel Network Adapter", "1024");
  ScopedWindowsVersion version([] { return Result<std::string>("6.0.6001"); });
  auto status = x.Execute();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, TaskStatus::Success);
  EXPECT_TRUE(x.f.logger->Contains(LogKind::kInfo, "Enhanced networking is not supported for current windows server"));
  EXPECT_TRUE(x.f.reg->Calls("SetLocalMachineDwordValue").empty());
  EXPECT_TRUE(x.f.reg->Calls("SetLocalMachineStringValue").empty());
  EXPECT_TRUE(x.f.wmi->Backend().Queries().empty());
}

// RSS is already 2 and adapters 0000 and 0002 already hold 8192, while 0001 is not the adapter.
// Only 0003 at "1024" is written, and that single change is enough to return Running.
TEST(RiltoTest, OnlyTheAdaptersThatDifferAreWrittenAndARestartIsAsked) {
  Fixture x("qm2.xlarge");
  x.f.reg->SetDword(kNdis, "RssBaseCpu", 2);
  x.AddAdapter("0000", "Talvern Ductel Network Adapter", "8192");
  x.AddAdapter("0001", "Another Adapter", "512");
  x.AddAdapter("0002", "Talvern Ductel Network Adapter #2", "8192");
  x.AddAdapter("0003", "Talvern Ductel Network Adapter #3", "1024");
  auto status = x.Execute();
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_EQ(*status, TaskStatus::Running);
  EXPECT_EQ(x.Buffers("0003"), "8192");
  EXPECT_EQ(x.Buffers("0001"), "512");
  auto writes = x.f.reg->Calls("SetLocalMachineStringValue");
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].key, kClass + "\\0003");
  EXPECT_TRUE(x.f.reg->Calls("SetLocalMachineDwordValue").empty());
  EXPECT_TRUE(x.f.logger->Contains(LogKind::kInfo, "Receive side scaling base cpu already set, no action taken"));
  EXPECT_TRUE(x.f.logger->Contains(
      LogKind::kInfo, "Current receive queue depth for driver: Talvern Ductel Network Adapter #3 is set to: 1024"));
  EXPECT_EQ(x.f.logger->Messages(LogKind::kInfo).back(),
            "Optimize Enhanced networking completed. Reboot has been queued");
}

// On "qm2.metal" the absent RSS value reads as 0 and is written as 2, and 0000 goes from 1024 to
// 8192. The second run finds both set and returns Success.
TEST(RiltoTest, ConvergesAfterItsRestart) {
  Fixture x("qm2.metal");
  x.AddAdapter("0000", "Talvern Ductel Network Adapter", "1024");
  auto first = x.Execute();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, TaskStatus::Running);
  EXPECT_EQ(x.f.reg->GetValue(kNdis, "RssBaseCpu")->number, 2u);
  EXPECT_EQ(x.Buffers("0000"), "8192");

  x.f.logger->Clear();
  auto second = x.Execute();
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, TaskStatus::Success);
  EXPECT_TRUE(x.f.logger->Contains(LogKind::kInfo, "Receive queue depth already set, no action taken"));
  EXPECT_EQ(x.f.logger->Messages(LogKind::kInfo).back(), "Optimize Rilto task completed");
}

// "qm2.medium" wants RSS 0 and buffers "1024". The absent value counts as 0 and the adapter
// already holds 1024, so nothing is written.
TEST(RiltoTest, AMissingRssValueCountsAsZero) {
  Fixture x("qm2.medium");
  x.AddAdapter("0000", "Talvern Ductel Network Adapter", "1024");
  auto status = x.Execute();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, TaskStatus::Success);
  EXPECT_TRUE(x.f.logger->Contains(LogKind::kInfo, "Current receive side scaling base cpu is set to: 0"));
  EXPECT_TRUE(x.f.reg->Calls("SetLocalMachineDwordValue").empty());
}

// rssWritten tells whether the run reached the RSS write before failing: refusals at WMI, IMDS or
// the NDIS key come earlier, while the class-key and adapter failures come after it.
TEST(RiltoTest, Failures) {
  struct Case {
    std::string name;
    std::function<void(Fixture&)> arrange;
    std::string want;
    bool rssWritten;
  };
  const Case cases[] = {
      {"version", [](Fixture& x) { x.f.wmi->Backend().FailQuery("Win32_PnPSignedDriver", Error("no WMI")); },
       "Error while checking if enhanced networking is supported, no WMI", false},
      {"identity document", [](Fixture& x) { x.f.imds->IdentityDocumentError = Error("timeout"); },
       "Failed to get the instance identity document: timeout", false},
      {"rss write", [](Fixture& x) { x.f.reg->DenyWrite(kNdis); }, "Access is denied.", false},
      {"class key", [](Fixture& x) { x.f.reg->DenyAccess(kClass); }, "Access is denied.", true},
      {"buffers unreadable",
       [](Fixture& x) { x.f.reg->SetString(kClass + "\\0005", "DriverDesc", "Talvern Ductel Network Adapter"); },
       "The system cannot find the file specified.", true},
      {"buffers write",
       [](Fixture& x) {
         x.AddAdapter("0005", "Talvern Ductel Network Adapter", "1024");
         x.f.reg->DenyWrite(kClass + "\\0005");
       },
       "Access is denied.", true},
  };
  for (const auto& c : cases) {
    Fixture x("qm2.xlarge");
    c.arrange(x);
    auto status = x.Execute();
    ASSERT_FALSE(status) << c.name;
    EXPECT_EQ(status.error().Message(), c.want) << c.name;
    // A change made before a later failure stays, without a restart.
    EXPECT_EQ(x.f.reg->GetValue(kNdis, "RssBaseCpu").has_value(), c.rssWritten) << c.name;
  }
  // A version string with no minor part fails the version check, which surfaces under the same
  // support-check prefix as a WMI failure.
  Fixture x("qm2.xlarge");
  ScopedWindowsVersion broken([] { return Result<std::string>("10"); });
  auto status = x.Execute();
  ASSERT_FALSE(status);
  EXPECT_THAT(status.error().Message(), ::testing::StartsWith("Error while checking if enhanced networking is supported, "));
}

// Reading the refused Properties sub-key fails, and the task skips it instead of failing.
// "qm2.large" wants RSS 0 and "8192", which the absent value and adapter 0000 already meet.
TEST(RiltoTest, UnreadableDescriptionsArePassedOver) {
  Fixture x("qm2.large");
  x.f.reg->DenyAccess(kClass + "\\Properties");
  x.AddAdapter("0000", "Talvern Ductel Network Adapter", "8192");
  auto status = x.Execute();
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_EQ(*status, TaskStatus::Success);
}

}  // namespace
}  // namespace morvath::agent::task::rilto
