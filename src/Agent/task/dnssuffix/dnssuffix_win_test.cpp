// The suffix task against Wine's real registry: the TCP/IP and DNS client
// parameters laid out under a throw-away key. WMI's suffix method is not in
// Wine; it stays a fake.
// The fakes come before <windows.h>, whose macros (StartService) would
// rename their members.
#include "TestSupport/fake_util.h"

#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Agent/task/dnssuffix/dnssuffix.h"
#include "Sys/registry/standard_provider_win.h"
#include "TestSupport/prefixed_registry.h"
#include "TestSupport/registry_tree.h"
#include "TestSupport/scratch_registry_win.h"

namespace morvath::agent::task::dnssuffix {
namespace {

using ::testing::ElementsAre;
using morvath::testing::FakeUtil;
using morvath::testing::PrefixedRegistry;
using morvath::testing::ScratchRegistryKey;
using types::LogKind;

const std::string kTcpip(kTcpipParametersKey);
const std::string kDnscache(kDnscacheParametersKey);

// Each test gets a fresh scratch key under HKEY_LOCAL_MACHINE\SOFTWARE. A PrefixedRegistry over
// the real provider places the task's key paths under that key's path. WMI remains FakeUtil's
// fake.
class DnsSuffixWinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto key = ScratchRegistryKey::Create(HKEY_LOCAL_MACHINE, "SOFTWARE");
    ASSERT_TRUE(key) << key.error().Message();
    scratch_.emplace(std::move(*key));
    reg_ = std::make_shared<PrefixedRegistry>(std::make_shared<morvath::sys::registry::StandardProvider>(), scratch_->Path());
    // Both parameter keys exist from the start, so the tests vary only values. A missing Domain
    // value, not a missing key, is what AMissingDomainFailsBeforeAnythingIsSet exercises.
    ASSERT_TRUE(morvath::testing::CreateRegistryPath(*reg_, kTcpip));
    ASSERT_TRUE(morvath::testing::CreateRegistryPath(*reg_, kDnscache));
    f_.util.Reg = reg_;
    types::InstanceIdentityDocument doc;
    doc.Region = "tv-north-1";
    doc.AvailabilityZone = "tv-north-1b";
    f_.imds->IdentityDocument = doc;
  }

  std::vector<std::string> RunAndApplied(const std::string& inputs = "") {
    auto tasks = InitializeDnsSuffix(inputs, f_.util);
    EXPECT_TRUE(tasks);
    if (!tasks) return {};
    auto status = tasks->front()->Execute(f_.util, TaskStatus::Pending, Stage::PreReady);
    EXPECT_TRUE(status) << status.error().Message();
    auto methods = f_.wmi->Backend().Methods();
    // Any count other than one call comes back as a marker like "<0 calls>", so the mismatch shows
    // up in the ElementsAre message.
    if (methods.size() != 1) return {"<" + std::to_string(methods.size()) + " calls>"};
    std::vector<std::string> out;
    for (const auto& v : methods[0].args.at(0).AsArray()) out.push_back(v.AsString());
    return out;
  }

  FakeUtil f_;
  // Filled in SetUp, where creation can fail and stop the test through ASSERT.
  std::optional<ScratchRegistryKey> scratch_;
  std::shared_ptr<PrefixedRegistry> reg_;
};

// The existing list yields one "corp.example.com", so the configured "corp.example.com" is dropped
// as a duplicate. The level is unset, so level 2 gives "b.example.com" and "example.com".
TEST_F(DnsSuffixWinTest, EverySourceFromTheRealRegistry) {
  ASSERT_TRUE(reg_->SetLocalMachineStringValue(kTcpip, "SearchList", "Corp.Example.com, corp.example.com ,,"));
  ASSERT_TRUE(reg_->SetLocalMachineStringValue(kTcpip, "Domain", "a.b.example.com"));
  ASSERT_TRUE(reg_->SetLocalMachineStringValue(kTcpip, "NV Domain", "NV.example.net"));
  ASSERT_TRUE(reg_->SetLocalMachineDwordValue(kTcpip, "UseDomainNameDevolution", 1));
  EXPECT_THAT(RunAndApplied("suffixes: [$REGION.example.internal, corp.example.com]\n"),
              ElementsAre("corp.example.com", "a.b.example.com", "b.example.com", "example.com", "nv.example.net",
                          "tv-north-1.example.internal"));
  // The level's absence is told apart from a failure by the real registry's code.
  EXPECT_TRUE(f_.logger->Contains(
      LogKind::kInfo, "Optional registry key DomainNameDevolutionLevel doesn't exist. Using default devolution level of 2."));
  // No errors at all shows that the real registry's not-found result for the level is taken as
  // "missing", not as a read failure.
  EXPECT_EQ(f_.logger->Count(LogKind::kError), 0u) << f_.logger->Dump();
}

TEST_F(DnsSuffixWinTest, OptionalValuesMayBeMissing) {
  ASSERT_TRUE(reg_->SetLocalMachineStringValue(kTcpip, "Domain", "example.com"));
  EXPECT_THAT(RunAndApplied(), ElementsAre("example.com"));
  for (const char* line : {"Optional registry key SearchList doesn't exist. Creating new suffix list.",
                           "Optional registry key NV Domain doesn't exist.",
                           "Optional registry key UseDomainNameDevolution doesn't exist. Skipping domain devolution."})
    EXPECT_TRUE(f_.logger->Contains(LogKind::kInfo, line)) << line << "\n" << f_.logger->Dump();
  EXPECT_EQ(f_.logger->Count(LogKind::kError), 0u);
}

TEST_F(DnsSuffixWinTest, AValueOfTheWrongTypeIsLoggedAndTheTaskGoesOn) {
  ASSERT_TRUE(reg_->SetLocalMachineStringValue(kTcpip, "Domain", "a.example.com"));
  ASSERT_TRUE(reg_->SetLocalMachineDwordValue(kTcpip, "SearchList", 3));
  ASSERT_TRUE(reg_->SetLocalMachineDwordValue(kTcpip, "UseDomainNameDevolution", 1));
  // Level 1 is logged as a client error, so the single error counted below is the DWORD
  // SearchList.
  ASSERT_TRUE(reg_->SetLocalMachineDwordValue(kDnscache, "DomainNameDevolutionLevel", 1));
  EXPECT_THAT(RunAndApplied(), ElementsAre("a.example.com"));
  EXPECT_EQ(f_.logger->Count(LogKind::kError), 1u) << f_.logger->Dump();
  EXPECT_TRUE(f_.logger->Contains(LogKind::kError, "Error reading SearchList TCP/IP parameter: "));
  EXPECT_TRUE(f_.logger->Contains(LogKind::kClientError,
                                  "DomainNameDevolutionLevel isn't a valid value: 1. Skipping domain devolution."));
}

TEST_F(DnsSuffixWinTest, AMissingDomainFailsBeforeAnythingIsSet) {
  auto tasks = InitializeDnsSuffix("", f_.util);
  ASSERT_TRUE(tasks);
  auto status = tasks->front()->Execute(f_.util, TaskStatus::Pending, Stage::PreReady);
  ASSERT_FALSE(status);
  EXPECT_THAT(status.error().Message(), ::testing::StartsWith("Failed to get the domain: "));
  // Somewhere in the error chain the cause is a not-exist error, and the method is never called.
  EXPECT_TRUE(status.error().Any([](const Error& e) { return e.IsNotExist(); }));
  EXPECT_TRUE(f_.wmi->Backend().Methods().empty());
}

}  // namespace
}  // namespace morvath::agent::task::dnssuffix
