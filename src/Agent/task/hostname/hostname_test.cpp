/*
 * Tests host name validation, derivation from the primary address, and the rename task against
 * FakeUtil. RunTask builds a HostName from inputs and runs Execute, while the fake user supplies
 * the current DNS and NetBIOS names and the fake WMI backend records each Rename call and its
 * arguments. For derivation, addresses come from the fake IMDS "/local-ipv4" item; with IMDS
 * disabled, PrimaryAdapterWith supplies them from WMI adapter records, which is how the tests
 * create an ambiguous address. The tests pin down the order of the validation checks, the two
 * kinds of address error, and that no failure ever yields the Running status that queues a reboot.
 */
#include "Agent/task/hostname/hostname.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "TestSupport/fake_util.h"

namespace morvath::agent::task::hostname {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using morvath::testing::FakeUtil;

// Execute ignores the previous status and the stage, so Pending and PostReady are arbitrary; only
// the inputs steer the run.
Result<TaskStatus> RunTask(FakeUtil& f, HostNameInputs inputs) {
  HostName task(std::move(inputs));
  return task.Execute(f.util, TaskStatus::Pending, Stage::PostReady);
}

// Each case pairs a name with its full expected message, and an empty expectation means valid. The
// messages show the order of checks: length, then characters, then all digits.
TEST(HostNameTest, ValidationRulesInTheirOrder) {
  const std::string tooLong = "hostName cannot be longer than 15 characters. Invalid hostName: ";
  const std::string badChars =
      "hostName contains characters other than letters (a-z, A-Z), numbers (0-9), and hyphens (-). Invalid hostName: ";
  const std::string digits = "hostName is composed entirely of numbers. Invalid hostName: ";
  // "-" passes because only an all-digit name is refused. "1234567890123456" fails on length
  // before digits, and "12_3" fails on characters before digits. The last name is 15 characters
  // but 16 bytes, because the accented letter takes two bytes, so the byte limit refuses it.
  const std::pair<std::string, std::string> cases[] = {
      {"web-01", ""},
      {"WEB-01", ""},
      {"a23456789012345", ""},  // exactly 15 bytes
      {"-", ""},
      {"a234567890123456", tooLong + "a234567890123456"},
      {"1234567890123456", tooLong + "1234567890123456"},  // length comes first
      {"123", digits + "123"},
      {"web_01", badChars + "web_01"},
      {"web.01", badChars + "web.01"},
      {"web 01", badChars + "web 01"},
      {"w\xC3\xA9" "b", badChars + "w\xC3\xA9" "b"},  // an accented letter
      {"12_3", badChars + "12_3"},                    // characters before digits
      {"abcdefghijklmn\xC3\xA9", tooLong + "abcdefghijklmn\xC3\xA9"},  // 15 characters in 16 bytes
  };
  for (const auto& [name, want] : cases) {
    auto st = validHostName(name);
    if (want.empty()) {
      EXPECT_TRUE(st) << name << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st) << name;
      EXPECT_EQ(st.error().Message(), want);
    }
  }
}

TEST(HostNameTest, ConstructorDecodesAndValidates) {
  FakeUtil f;
  // The unknown key "other" is ignored, and "reboot: true" decodes to true.
  auto tasks = InitializeHostName("hostName: web-01\nreboot: true\nother: 1\n", f.util);
  ASSERT_TRUE(tasks) << tasks.error().Message();
  ASSERT_EQ(tasks->size(), 1u);
  auto* task = dynamic_cast<HostName*>(tasks->front().get());
  ASSERT_NE(task, nullptr);
  EXPECT_EQ(task->Inputs().HostName, "web-01");
  EXPECT_TRUE(task->Inputs().Reboot);

  // With no input the name stays empty, which selects derivation, and Reboot keeps its false
  // default.
  auto derived = InitializeHostName("", f.util);
  ASSERT_TRUE(derived);
  EXPECT_EQ(dynamic_cast<HostName*>(derived->front().get())->Inputs().HostName, "");
  EXPECT_FALSE(dynamic_cast<HostName*>(derived->front().get())->Inputs().Reboot);

  // The quoted "123" decodes as a string and then fails validation; "maybe" is no boolean and a
  // list is no string, so both fail to decode.
  auto invalid = InitializeHostName("hostName: \"123\"\n", f.util);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().Message(), "hostName is composed entirely of numbers. Invalid hostName: 123");
  EXPECT_FALSE(InitializeHostName("reboot: maybe\n", f.util));
  EXPECT_FALSE(InitializeHostName("hostName: [a]\n", f.util));
}

TEST(HostNameTest, DerivedNameFromThePrimaryAddress) {
  const std::pair<std::string, std::string> cases[] = {
      {"172.16.5.9", "ip-AC100509"},
      {"10.0.0.15", "ip-0A00000F"},
      {"192.0.2.255", "ip-C00002FF"},
  };
  for (const auto& [address, want] : cases) {
    FakeUtil f;
    f.imds->MetaData["/local-ipv4"] = address;
    auto got = getHostName(f.util, "");
    EXPECT_FALSE(got.Ambiguity);
    ASSERT_FALSE(got.Failure) << got.Failure->Message();
    EXPECT_EQ(got.Name, want) << address;
  }

  FakeUtil f;
  f.imds->MetaData["/local-ipv4"] = "192.0.2.1";
  auto configured = getHostName(f.util, "web-01");
  EXPECT_EQ(configured.Name, "web-01");
  // getHostName returns a configured name before any address lookup, so IMDS sees no calls at all.
  EXPECT_TRUE(f.imds->Calls.empty()) << "a configured name needs no address";
}

// The primary adapter as the WMI provider finds it, with these addresses.
void PrimaryAdapterWith(FakeUtil& f, std::vector<std::string> addresses) {
  // Adapter records go in the standard cimv2 namespace and the configuration in the default
  // namespace; the configuration's IPAddress list holds the given addresses.
  auto& be = f.wmi->Backend();
  be.SetRecords(std::vector<morvath::sys::wmi::MSFT_NetAdapterHardwareInfoSettingData>{{"Ethernet", 0}},
                morvath::sys::wmi::kStandardCimv2Namespace);
  be.SetRecords(std::vector<morvath::sys::wmi::MSFT_NetAdapter>{{"Ethernet", 7, std::nullopt}}, morvath::sys::wmi::kStandardCimv2Namespace);
  morvath::sys::wmi::Win32_NetworkAdapterConfiguration config;
  config.IPAddress = std::move(addresses);
  be.SetRecords(std::vector<morvath::sys::wmi::Win32_NetworkAdapterConfiguration>{config});
}

// Three blocks: two adapter addresses with IMDS disabled give only Ambiguity; a failing WMI query
// gives only Failure, wrapping "access denied"; an IPv6 metadata answer gives Failure with its own
// text.
TEST(HostNameTest, AddressProblemsAreTheTwoKindsOfError) {
  {
    FakeUtil f;
    f.imds->Disabled = true;
    PrimaryAdapterWith(f, {"10.0.0.5", "10.0.0.6"});
    auto got = getHostName(f.util, "");
    ASSERT_TRUE(got.Ambiguity);
    EXPECT_FALSE(got.Failure);
    EXPECT_THAT(got.Ambiguity->Message(), ::testing::StartsWith("Unable to get the primary IP address. Primary IP"));
  }
  {
    FakeUtil f;
    f.imds->Disabled = true;
    f.wmi->Backend().FailQuery("MSFT_NetAdapterHardwareInfoSettingData", Error("access denied"),
                               morvath::sys::wmi::kStandardCimv2Namespace);
    auto got = getHostName(f.util, "");
    EXPECT_FALSE(got.Ambiguity);
    ASSERT_TRUE(got.Failure);
    EXPECT_THAT(got.Failure->Message(), ::testing::StartsWith("Failed to get the primary IP address. "));
    EXPECT_THAT(got.Failure->Message(), HasSubstr("access denied"));
  }
  {
    // The metadata gives IPv4 only; anything else cannot make the name.
    FakeUtil f;
    f.imds->MetaData["/local-ipv4"] = "2001:db8::5";
    auto got = getHostName(f.util, "");
    EXPECT_FALSE(got.Ambiguity);
    ASSERT_TRUE(got.Failure);
    EXPECT_EQ(got.Failure->Message(), "Failed to get the primary IP address. 2001:db8::5 is not an IPv4 address");
  }
}

TEST(HostNameTest, AnUnchangedNameIsLeftAlone) {
  FakeUtil f;
  // The derived name equals the current one, so Execute succeeds without calling any WMI method,
  // even with reboot set.
  f.user->SetHostName("ip-AC100509");
  f.imds->MetaData["/local-ipv4"] = "172.16.5.9";
  auto status = RunTask(f, {"", true});
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_EQ(*status, TaskStatus::Success);
  EXPECT_TRUE(f.logger->Contains(types::LogKind::kInfo, "Hostname is already set"));
  EXPECT_TRUE(f.wmi->Backend().Methods().empty());
}

TEST(HostNameTest, RenameThroughTheNetBiosKeyWithAndWithoutReboot) {
  for (bool reboot : {false, true}) {
    FakeUtil f;
    // GetHostName returns the long DNS name, which is compared and logged, while the WMI object
    // path is keyed by the NetBIOS name; with reboot true the status is Running.
    f.user->SetHostName("talvern-build-host-7");  // the DNS name, longer than a NetBIOS name
    f.user->SetNetBiosName("TALVERN-BUILD-H");
    auto status = RunTask(f, {"web-01", reboot});
    ASSERT_TRUE(status) << status.error().Message();
    EXPECT_EQ(*status, reboot ? TaskStatus::Running : TaskStatus::Success);

    auto methods = f.wmi->Backend().Methods();
    ASSERT_EQ(methods.size(), 1u);
    EXPECT_EQ(methods[0].objectPath, R"(\\.\root\cimv2:Win32_ComputerSystem.Name="TALVERN-BUILD-H")");
    EXPECT_EQ(methods[0].method, "Rename");
    EXPECT_EQ(methods[0].args, std::vector<Value>{Value::String("web-01")});
    EXPECT_THAT(f.logger->Messages(types::LogKind::kInfo),
                ElementsAre("Hostname: web-01", "Current computer Hostname: talvern-build-host-7",
                            "Attempting to rename host to: web-01",
                            reboot ? "Host rename complete. Reboot has been queued"
                                   : "Host rename complete. Reboot is set to false"));
  }
}

// The comparison is case-sensitive, so "WEB-01" against "web-01" still leads to one Rename call.
TEST(HostNameTest, NamesDifferingInCaseAreRenamed) {
  FakeUtil f;
  f.user->SetHostName("WEB-01");
  auto status = RunTask(f, {"web-01", false});
  ASSERT_TRUE(status);
  EXPECT_EQ(f.wmi->Backend().Methods().size(), 1u);
}

TEST(HostNameTest, FailuresNeverAskForARestart) {
  struct Case {
    std::string name;
    std::function<void(FakeUtil&)> arrange;
    std::string wantError;  // empty: "failed" without an error value
  };
  // Every case asks for a reboot and must fail with the error instead. For the refused rename,
  // return value 5 becomes the provider's error, and its path shows the fake's default NetBIOS
  // name.
  const Case cases[] = {
      {"host name unreadable", [](FakeUtil& f) { f.user->FailOperation("GetHostName", Error("no name")); }, "no name"},
      {"NetBIOS name unreadable",
       [](FakeUtil& f) { f.user->FailOperation("GetNetBiosName", Error("no NetBIOS name")); }, "no NetBIOS name"},
      {"rename refused",
       [](FakeUtil& f) { f.wmi->Backend().SetMethodResult(Value::Uint(5)); },
       R"(WMI method 'Rename' of '\\.\root\cimv2:Win32_ComputerSystem.Name="TALVERN-TEST"' failed with return value 5)"},
      {"WMI call failed", [](FakeUtil& f) { f.wmi->Backend().FailOperation("CallMethod", Error("RPC server unavailable")); },
       "RPC server unavailable"},
  };
  for (const auto& c : cases) {
    FakeUtil f;
    c.arrange(f);
    auto status = RunTask(f, {"web-01", true});
    ASSERT_FALSE(status) << c.name << " gave " << *status;
    EXPECT_EQ(status.error().Message(), c.wantError) << c.name;
    EXPECT_FALSE(f.logger->ContainsAny("Reboot has been queued")) << c.name;
  }
}

// An ambiguous address is no error value: Execute returns Failed, logs exactly one client error
// and renames nothing.
TEST(HostNameTest, AnAmbiguousAddressIsAClientErrorWithoutErrorValue) {
  FakeUtil f;
  f.imds->Disabled = true;
  PrimaryAdapterWith(f, {"10.0.0.5", "10.0.0.6"});
  auto status = RunTask(f, {"", true});
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, TaskStatus::Failed);
  auto clientErrors = f.logger->Messages(types::LogKind::kClientError);
  ASSERT_EQ(clientErrors.size(), 1u);
  EXPECT_THAT(clientErrors[0], ::testing::StartsWith("Failed to determine hostname: Unable to get the primary IP"));
  EXPECT_TRUE(f.wmi->Backend().Methods().empty());
}

}  // namespace
}  // namespace morvath::agent::task::hostname
