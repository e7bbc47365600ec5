/*
 * Tests the record mapper and the provider's operations against FakeWmiProvider, whose Backend()
 * is a FakeWmiBackend that serves rows or failures set per class and namespace, records each WQL
 * text with its connect arguments, and counts COM start and stop calls. Mapper tests feed Value
 * objects straight to MapRows, BuildQuery and QuoteWqlString. Provider tests arrange the backend,
 * call one operation, then check the result, the exact query text and namespace sent, and the
 * logger's lines. COM tests choose how COM start behaves and check that each start is matched by
 * one stop.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Sys/wmi/mapper.h"
#include "Sys/wmi/provider.h"
#include "TestSupport/fake_logger.h"
#include "TestSupport/fake_wmi.h"

namespace morvath::sys::wmi {
namespace {

using testing::FakeLogger;
using testing::FakeWmiBackend;
using testing::FakeWmiProvider;
using types::LogKind;

// Same text as kStandardCimv2Namespace; the adapter rows below are set under it, and the
// provider's adapter queries send it as the second connect argument.
const std::string kStd = "root\\StandardCimv2";

// Wraps a property map as a WMI result object, the shape the backend's Query gives per row.
Value Obj(Value::Object o) { return Value::MakeObject(std::move(o)); }
// Builds a string-array Value, the form WMI uses for properties such as IPAddress and for method
// arguments taking a list of texts.
Value Strs(std::vector<std::string> items) {
  Value::Array a;
  for (auto& s : items) a.push_back(Value::String(std::move(s)));
  return Value::MakeArray(std::move(a));
}

// ---- the query mapper ----

TEST(MapperTest, FillsRecordsByPropertyNameWithoutRegardToCase) {
  // As the locator reports them: "DeviceID", 64-bit sizes already numbers.
  const std::vector<Value> rows = {
      Obj({{"DeviceID", Value::String(R"(\\.\PHYSICALDRIVE0)")}, {"Size", Value::Uint(10737418240ull)},
           {"Model", Value::String("Disk")}, {"SCSIPort", Value::Uint(0)}, {"SCSITargetId", Value::Uint(3)},
           {"SerialNumber", Value::String("vol0123")}, {"Extra", Value::Bool(true)}})};
  std::vector<types::Win32_DiskDrive> disks = {types::Win32_DiskDrive{}};  // replaced, not appended to
  ASSERT_TRUE(MapRows(rows, disks));
  ASSERT_EQ(disks.size(), 1u);
  // The lack of Extra in the output shows that properties with no matching field are ignored, and
  // the order follows the record's fields, not the object's.
  EXPECT_EQ(disks[0].ToString(),
            R"({DeviceId: \\.\PHYSICALDRIVE0, Size: 10737418240, Model: Disk, SCSIPort: 0, SCSITargetId: 3, SerialNumber: vol0123})");
}

// Covers how MapRows treats null, lists and values of the wrong type: a null array becomes an
// empty vector, a null number an empty optional, and the lower-case "dnsdomain" still fills
// DNSDomain.
TEST(MapperTest, NullsListsAndMismatches) {
  std::vector<Win32_NetworkAdapterConfiguration> configs;
  ASSERT_TRUE(MapRows({Obj({{"DefaultIPGateway", Value()}, {"IPAddress", Strs({"192.0.2.5", "fe80::1"})},
                            {"IPConnectionMetric", Value()}, {"dnsdomain", Value::String("")}})},
                      configs));
  ASSERT_EQ(configs.size(), 1u);
  EXPECT_TRUE(configs[0].DefaultIPGateway.empty());
  EXPECT_EQ(configs[0].IPAddress, (std::vector<std::string>{"192.0.2.5", "fe80::1"}));
  EXPECT_FALSE(configs[0].IPConnectionMetric);
  ASSERT_TRUE(configs[0].DNSDomain) << "an empty text is present, not null";

  std::vector<types::Win32_DiskPartition> parts = {types::Win32_DiskPartition{}};
  // A text where DiskIndex needs a number fails the whole mapping, and the message names the field
  // so the bad property can be found.
  auto s = MapRows({Obj({{"DiskIndex", Value::String("one")}, {"Type", Value::String("GPT: Basic Data")}})}, parts);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Message().find("DiskIndex"), std::string::npos) << s.error().Message();
  EXPECT_TRUE(parts.empty()) << "a failed mapping leaves a fresh, empty list";

  // The same list is reused after the failure; the object lacks Type entirely, which is treated
  // like a null.
  ASSERT_TRUE(MapRows({Obj({{"DiskIndex", Value::Int(1)}})}, parts));
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].Type, "") << "a property the object lacks reads as null";

  std::vector<Win32_NetworkAdapter> adapters;
  // InterfaceIndex is uint32_t, so -1 must be refused instead of wrapping to a large value.
  EXPECT_FALSE(MapRows({Obj({{"InterfaceIndex", Value::Int(-1)}, {"Index", Value::Int(0)}, {"GUID", Value()}})},
                       adapters))
      << "a negative number does not fit an unsigned field";
}

TEST(MapperTest, QueryTextFromTheRecord) {
  // BuildQuery joins the record's field names, adds FROM and the class, then a space and the tail;
  // with no tail the text ends in that space.
  EXPECT_EQ(BuildQuery<types::Win32_DiskDrive>(),
            "SELECT DeviceId, Size, Model, SCSIPort, SCSITargetId, SerialNumber FROM Win32_DiskDrive ");
  EXPECT_EQ(BuildQuery<types::Win32_DiskPartition>("where DiskIndex=2"),
            "SELECT DiskIndex, Type FROM Win32_DiskPartition where DiskIndex=2");
}

TEST(MapperTest, WqlValuesAreEscaped) {
  // QuoteWqlString puts single quotes around the text and puts a backslash before each backslash,
  // single quote and double quote; % is left alone, so the injection case stays one quoted
  // literal.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "'plain'"},
      {"O'Brien", R"('O\'Brien')"},
      {R"(C:\Users\x)", R"('C:\\Users\\x')"},
      {R"(a"b)", R"('a\"b')"},
      {R"(x' OR Name LIKE '%)", R"('x\' OR Name LIKE \'%')"},
      {R"(trailing\)", R"('trailing\\')"},
      {R"(\')", R"('\\\'')"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(QuoteWqlString(in), want) << in;
}

// ---- provider operations over the fake backend ----

struct TsRow {
  std::string SSLCertificateSHA1Hash;
  // Has no kWmiClass because it is only filled by caller-written WQL through Query/QueryNamespace,
  // never through BuildQuery.
  static constexpr auto Fields() {
    return std::tuple{Field{"SSLCertificateSHA1Hash", "", &TsRow::SSLCertificateSHA1Hash}};
  }
};

// Each test gets a fresh provider, so the cached primary NIC index starts empty; be is bound from
// wmi, which works only because wmi is declared first.
class ProviderTest : public ::testing::Test {
 protected:
  FakeWmiProvider wmi;
  FakeWmiBackend& be = wmi.Backend();
  FakeLogger logger;

  std::string LastQuery() const { return be.Queries().empty() ? "" : be.Queries().back().wql; }
  // The namespace is the second connect argument (server first); gives "" both when nothing ran
  // and when fewer than two arguments were sent.
  std::string LastNamespace() const {
    const auto q = be.Queries();
    return q.empty() || q.back().connectArgs.size() < 2 ? "" : q.back().connectArgs[1];
  }

  static Value Hw(std::string name, uint32_t slot) {
    return Obj({{"Name", Value::String(std::move(name))}, {"SlotNumber", Value::Uint(slot)}});
  }
  // Absent name or PnP ID become null properties, which the record's optional fields map to empty.
  static Value Adapter(std::optional<std::string> name, uint32_t index, std::optional<std::string> pnp) {
    return Obj({{"Name", name ? Value::String(*name) : Value()},
                {"InterfaceIndex", Value::Uint(index)},
                {"PnPDeviceID", pnp ? Value::String(*pnp) : Value()}});
  }
};

TEST_F(ProviderTest, PrimaryNicBySlotNumberWithoutFallback) {
  // Slots 3, 1, 1: the lowest is 1, shared by "Ethernet 2" and "Ethernet 3"; the later row wins,
  // and the adapter named "Ethernet 3" has index 9. The "\0" PnP ID on "Ethernet" is ignored
  // because slot data exists.
  be.SetRows("MSFT_NetAdapterHardwareInfoSettingData", {Hw("Ethernet", 3), Hw("Ethernet 2", 1), Hw("Ethernet 3", 1)},
             kStd);
  be.SetRows("MSFT_NetAdapter",
             {Adapter("Ethernet", 4, R"(PCI\X\0)"), Adapter("Ethernet 3", 9, R"(PCI\Y\1)"),
              Adapter("Ethernet 2", 7, std::nullopt)},
             kStd);
  auto nic = wmi.GetPrimaryNic();
  ASSERT_TRUE(nic) << nic.error().Message();
  EXPECT_EQ(*nic, 9u) << "of equal lowest slots the last one wins";

  const auto queries = be.Queries();
  ASSERT_EQ(queries.size(), 2u);
  EXPECT_EQ(queries[0].wql, "SELECT Name, SlotNumber FROM MSFT_NetAdapterHardwareInfoSettingData ");
  // The adapter query filters out Hyper-V, loopback and TAP adapters by name before any choice is
  // made.
  EXPECT_EQ(queries[1].wql,
            "SELECT Name, InterfaceIndex, PnPDeviceID FROM MSFT_NetAdapter where NOT Name LIKE '%Hyper-V Virtual%' "
            "AND NOT Name LIKE '%Loopback Adapter%' AND NOT Name LIKE '%TAP-Windows Adapter%'");
  // Server is empty (local machine), then the StandardCimv2 namespace.
  EXPECT_EQ(queries[1].connectArgs, (std::vector<std::string>{"", kStd}));

  // Cached: no further query, whatever the machine says now.
  be.SetRows("MSFT_NetAdapter", {}, kStd);
  // Emptying the adapter list has no effect because the first success is cached and the backend is
  // not asked again.
  EXPECT_EQ(wmi.GetPrimaryNic().value_or(0), 9u);
  EXPECT_EQ(be.Queries().size(), 2u);

  // The lowest-slot name missing from the list is an error, even with a "\0" adapter there.
  FakeWmiProvider other;
  // A fresh provider so the cache from above does not answer; the slot-0 name "Ethernet 5" has no
  // adapter, and the "\0" adapter is not used as a fallback.
  other.Backend().SetRows("MSFT_NetAdapterHardwareInfoSettingData", {Hw("Ethernet 5", 0)}, kStd);
  other.Backend().SetRows("MSFT_NetAdapter", {Adapter("Ethernet", 4, R"(PCI\X\0)")}, kStd);
  auto missing = other.GetPrimaryNic();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "primary network adapter not found");
}

TEST_F(ProviderTest, PrimaryNicByPnpIdWithoutSlotInformation) {
  // No hardware-info rows, so the choice falls to the PnP ID: A has none, B ends in "\1", C is the
  // first ending in "\0" and gives 3; D also ends in "\0" but comes later.
  be.SetRows("MSFT_NetAdapter",
             {Adapter("A", 1, std::nullopt), Adapter("B", 2, R"(PCI\VEN\1)"), Adapter("C", 3, R"(PCI\VEN\0)"),
              Adapter("D", 4, R"(PCI\VEN\0)")},
             kStd);
  EXPECT_EQ(wmi.GetPrimaryNic().value_or(0), 3u);

  FakeWmiProvider none;
  // "\10" ends in "0" but not in backslash-zero, so no adapter qualifies and the call fails.
  none.Backend().SetRows("MSFT_NetAdapter", {Adapter("A", 1, std::nullopt), Adapter("B", 2, R"(PCI\VEN\10)")},
                         kStd);
  EXPECT_FALSE(none.GetPrimaryNic());
}

TEST_F(ProviderTest, PrimaryNicQueryErrors) {
  // A failing hardware-info query ends the search; its message gets a prefix and its code
  // 0x8004100E survives the wrapping.
  be.FailQuery("MSFT_NetAdapterHardwareInfoSettingData", Error::WithCode("Invalid namespace", 0x8004100E), kStd);
  auto e = wmi.GetPrimaryNic();
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Message(), "failed to query WMI for network adapter hardware info: Invalid namespace");
  EXPECT_TRUE(e.error().HasCode(0x8004100E));

  FakeWmiProvider other;
  other.Backend().FailQuery("MSFT_NetAdapter", Error("Invalid query"), kStd);
  EXPECT_EQ(other.GetPrimaryNic().error().Message(), "failed to query WMI for network adapters: Invalid query");

  // Nothing was cached by the failed call, so this reruns the lookup and wraps the same error
  // under a second prefix.
  auto cfg = other.GetPrimaryAdapterConfiguration();
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().Message(),
            "Failed to get the primary adapter interface index: failed to query WMI for network adapters: Invalid "
            "query");
}

TEST_F(ProviderTest, PrimaryAdapterConfigurationKeepsPrivateIPv4Only) {
  be.SetRows("MSFT_NetAdapter", {Adapter("Ethernet", 12, R"(PCI\X\0)")}, kStd);
  be.SetRows("Win32_NetworkAdapterConfiguration",
             {Obj({{"DefaultIPGateway", Strs({"172.16.0.1", "fe80::1", "bogus"})},
                   {"IPAddress", Strs({"172.16.5.9", "fe80::1", "192.0.2.3", "192.168.0.4", "::ffff:10.1.2.3",
                                       "fd00::5", "172.32.0.1"})},
                   {"IPConnectionMetric", Value::Uint(15)},
                   {"DNSDomain", Value()}}),
              Obj({{"DefaultIPGateway", Value()}, {"IPAddress", Strs({"192.168.9.9"})}, {"IPConnectionMetric", Value()},
                   {"DNSDomain", Value()}})});
  auto cfg = wmi.GetPrimaryAdapterConfiguration();
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(LastQuery(),
            "SELECT DefaultIPGateway, IPAddress, IPConnectionMetric, DNSDomain FROM "
            "Win32_NetworkAdapterConfiguration where InterfaceIndex=12");
  // The configuration query goes to the default namespace, unlike the adapter queries.
  EXPECT_EQ(LastNamespace(), "");
  ASSERT_EQ(cfg->Gateways.size(), 3u);
  EXPECT_EQ(cfg->Gateways[0]->ToString(), "172.16.0.1");
  EXPECT_TRUE(cfg->Gateways[1]);
  EXPECT_FALSE(cfg->Gateways[2]);
  ASSERT_TRUE(cfg->PrimaryIp);
  EXPECT_EQ(cfg->PrimaryIp->ToString(), "172.16.5.9");
  std::vector<std::string> kept;
  for (const auto& ip : cfg->PrivateIps) kept.push_back(ip.ToString());
  EXPECT_EQ(kept, (std::vector<std::string>{"172.16.5.9", "192.168.0.4", "10.1.2.3"}));
  EXPECT_EQ(cfg->Metric, 15u);

  // No configuration row for the index is an error naming that index, not an empty configuration.
  be.SetRows("Win32_NetworkAdapterConfiguration", {});
  auto none = wmi.GetPrimaryAdapterConfiguration();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "WMI didn't return network adapters matching interface index '12'.");
}

TEST_F(ProviderTest, DnsDomainsPerConnectedAdapter) {
  // Two connected adapters, each followed by a configuration query on its Index (1 and 7), so
  // three queries in all and one DnsDomain per adapter.
  be.SetRows("Win32_NetworkAdapter",
             {Obj({{"InterfaceIndex", Value::Uint(12)}, {"Index", Value::Uint(1)}, {"GUID", Value::String("{G1}")}}),
              Obj({{"InterfaceIndex", Value::Uint(13)}, {"Index", Value::Uint(7)}, {"GUID", Value()}})});
  be.SetRows("Win32_NetworkAdapterConfiguration",
             {Obj({{"DefaultIPGateway", Value()}, {"IPAddress", Value()}, {"IPConnectionMetric", Value()},
                   {"DNSDomain", Value::String("talvern.example.com")}}),
              Obj({{"DefaultIPGateway", Value()}, {"IPAddress", Value()}, {"IPConnectionMetric", Value()},
                   {"DNSDomain", Value()}})});
  auto domains = wmi.GetDNSDomain();
  ASSERT_TRUE(domains) << domains.error().Message();
  ASSERT_EQ(domains->size(), 2u);
  EXPECT_EQ((*domains)[0].Suffix, "talvern.example.com");
  EXPECT_EQ((*domains)[0].SourceAdapterGuid, "{G1}");
  // A null GUID gives an empty SourceAdapterGuid instead of failing the mapping.
  EXPECT_EQ((*domains)[1].SourceAdapterGuid, "");
  const auto q = be.Queries();
  ASSERT_EQ(q.size(), 3u);
  EXPECT_EQ(q[0].wql, "SELECT InterfaceIndex, Index, GUID FROM Win32_NetworkAdapter where NetConnectionStatus=2");
  EXPECT_TRUE(q[1].wql.ends_with("FROM Win32_NetworkAdapterConfiguration where Index=1"));
  EXPECT_TRUE(q[2].wql.ends_with("FROM Win32_NetworkAdapterConfiguration where Index=7"));

  // The adapter list still succeeds; the configuration query's error comes back with no prefix
  // added.
  be.FailQuery("Win32_NetworkAdapterConfiguration", Error("boom"));
  EXPECT_EQ(wmi.GetDNSDomain().error().Message(), "boom");
}

TEST_F(ProviderTest, DiskQueriesAndTheirTexts) {
  const std::string storage = "ROOT/Microsoft/Windows/Storage";
  // MicrosoftDisk queries MSFT_Disk in the Storage namespace by Number and needs exactly one row.
  be.SetRows("MSFT_Disk",
             {Obj({{"UniqueId", Value::String("U1")}, {"FriendlyName", Value()}, {"IsBoot", Value::Bool(true)},
                   {"IsSystem", Value::Bool(false)}})},
             storage);
  auto disk = wmi.MicrosoftDisk(2);
  ASSERT_TRUE(disk) << disk.error().Message();
  EXPECT_EQ(disk->UniqueId, "U1");
  EXPECT_FALSE(disk->FriendlyName);
  EXPECT_EQ(disk->IsBoot, true);
  EXPECT_EQ(disk->IsSystem, false);
  EXPECT_EQ(LastQuery(), "SELECT UniqueId, FriendlyName, IsBoot, IsSystem FROM MSFT_Disk WHERE Number=2");
  EXPECT_EQ(LastNamespace(), storage);

  // Zero rows and two rows are separate errors, and a query failure is wrapped with its own
  // prefix; the index appears as '#4' in the texts.
  be.SetRows("MSFT_Disk", {}, storage);
  EXPECT_EQ(wmi.MicrosoftDisk(4).error().Message(), "No disks found with the disk index '#4'.");
  be.SetRows("MSFT_Disk", {Obj({{"UniqueId", Value()}, {"FriendlyName", Value()}}),
                           Obj({{"UniqueId", Value()}, {"FriendlyName", Value()}})},
             storage);
  EXPECT_EQ(wmi.MicrosoftDisk(4).error().Message(), "More than one disk found with the disk index '#4'.");
  be.FailQuery("MSFT_Disk", Error("denied"), storage);
  EXPECT_EQ(wmi.MicrosoftDisk(4).error().Message(), "Failed to fetch the disk information: denied");

  // Partitions are limited to the disk, TransitionState=1, and neither hidden nor system ones;
  // AccessPaths keeps both list entries.
  be.SetRows("MSFT_Partition", {Obj({{"AccessPaths", Strs({"D:\\", R"(\\?\Volume{x}\)"})}})}, storage);
  auto parts = wmi.ListDiskPartitions(1);
  ASSERT_TRUE(parts);
  EXPECT_EQ(LastQuery(),
            "SELECT AccessPaths FROM MSFT_Partition WHERE DiskNumber=1 AND TransitionState=1 AND IsHidden=False AND "
            "IsSystem=False");
  EXPECT_EQ((*parts)[0].AccessPaths.size(), 2u);
  be.FailQuery("MSFT_Partition", Error("denied"), storage);
  EXPECT_EQ(wmi.ListDiskPartitions(1).error().Message(), "Failed to list the disk partitions: denied");

  // DiskHasPartition answers false on no rows while GetPartitionType treats the same case as an
  // error.
  be.SetRows("Win32_DiskPartition", {});
  EXPECT_EQ(wmi.DiskHasPartition(3).value_or(true), false);
  EXPECT_EQ(LastQuery(), "SELECT DiskIndex, Type FROM Win32_DiskPartition where DiskIndex=3");
  EXPECT_EQ(wmi.GetPartitionType(3).error().Message(), "Could not find disk with index 3");
  // With two partitions on disk 3, GetPartitionType gives the first row's Type.
  be.SetRows("Win32_DiskPartition", {Obj({{"DiskIndex", Value::Int(3)}, {"Type", Value::String("GPT: System")}}),
                                     Obj({{"DiskIndex", Value::Int(3)}, {"Type", Value::String("GPT: Basic Data")}})});
  EXPECT_EQ(wmi.DiskHasPartition(3).value_or(false), true);
  EXPECT_EQ(wmi.GetPartitionType(3).value_or(""), "GPT: System");

  // ListVolumes returns the query's error unwrapped.
  be.FailQuery("Win32_Volume", Error("Invalid class"));
  EXPECT_EQ(wmi.ListVolumes().error().Message(), "Invalid class");
  // Association paths come through verbatim, quotes and backslashes included.
  be.SetRows("Win32_LogicalDiskToPartition",
             {Obj({{"Antecedent", Value::String(R"(\\H\root\cimv2:Win32_DiskPartition.DeviceID="Disk #0, Partition #1")")},
                   {"Dependent", Value::String(R"(\\H\root\cimv2:Win32_LogicalDisk.DeviceID="C:")")}})});
  auto assocs = wmi.GetDiskToPartitionAssocs();
  ASSERT_TRUE(assocs);
  EXPECT_EQ((*assocs)[0].Dependent, R"(\\H\root\cimv2:Win32_LogicalDisk.DeviceID="C:")");
}

// No OS row is an error, not an empty version.
TEST_F(ProviderTest, SmallFixedQuestions) {
  be.SetRows("Win32_OperatingSystem", {Obj({{"Version", Value::String("10.0.20348")}})});
  EXPECT_EQ(wmi.GetOsVersion().value_or(""), "10.0.20348");
  be.SetRows("Win32_OperatingSystem", {});
  EXPECT_FALSE(wmi.GetOsVersion());

  // With no Win32_Tpm rows set the answer is true; the query still goes to the TPM namespace.
  EXPECT_EQ(wmi.GetTpmOwnershipIniStatus().value_or(false), true) << "no TPM row";
  EXPECT_EQ(LastNamespace(), "root/CIMV2/Security/MicrosoftTPM");
  // The property is spelled IsOwned_InitialValue while the field is IsOwned_Initialvalue; the
  // case-blind match still fills it.
  be.SetRows("Win32_Tpm", {Obj({{"IsOwned_InitialValue", Value::Bool(false)}})}, "root/CIMV2/Security/MicrosoftTPM");
  EXPECT_EQ(wmi.GetTpmOwnershipIniStatus().value_or(true), false);

  // Only an SID starting S-1-5-21 and ending -500 counts: Guest ends -501 and Builtin is S-1-5-32;
  // Admin and Second both match and the first listed wins.
  be.SetRows("Win32_UserAccount",
             {Obj({{"Name", Value::String("Guest")}, {"SID", Value::String("S-1-5-21-1-2-3-501")}}),
              Obj({{"Name", Value::String("Builtin")}, {"SID", Value::String("S-1-5-32-500")}}),
              Obj({{"Name", Value::String("Admin")}, {"SID", Value::String("S-1-5-21-1-2-3-500")}}),
              Obj({{"Name", Value::String("Second")}, {"SID", Value::String("S-1-5-21-9-9-9-500")}})});
  EXPECT_EQ(wmi.GetAdministrator().value_or(""), "Admin");
  EXPECT_EQ(LastQuery(), "SELECT Name, SID FROM Win32_UserAccount where LocalAccount = True");
  // "500" inside the SID is not enough when it does not end in -500, so no account is found.
  be.SetRows("Win32_UserAccount", {Obj({{"Name", Value::String("x")}, {"SID", Value::String("S-1-5-21-500-1")}})});
  EXPECT_EQ(wmi.GetAdministrator().error().Message(), "error administrator account not found");
}

TEST_F(ProviderTest, CallerQueriesPassConnectArgumentsAsTheyAre) {
  // Caller queries send the WQL unchanged; QueryNamespace adds an empty server in front of the
  // namespace, while Query sends the caller's arguments as given.
  const std::string ns = "root\\CIMV2\\TerminalServices";
  be.SetRows("Win32_TSGeneralSetting", {Obj({{"SSLCertificateSHA1Hash", Value::String("AB12")}})}, ns);
  std::vector<TsRow> rows;
  const std::string q = "Select SSLCertificateSHA1Hash from Win32_TSGeneralSetting where TerminalName='RDP-Tcp'";
  ASSERT_TRUE(wmi.QueryNamespace(q, rows, ns));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].SSLCertificateSHA1Hash, "AB12");
  EXPECT_EQ(be.Queries().back().wql, q);
  EXPECT_EQ(be.Queries().back().connectArgs, (std::vector<std::string>{"", ns}));

  ASSERT_TRUE(wmi.Query(q, rows, {"server1", ns}));
  EXPECT_EQ(be.Queries().back().connectArgs, (std::vector<std::string>{"server1", ns}));

  // A query failure comes back unchanged, and rows, which held one record from before, is left
  // empty.
  be.FailQuery("Win32_TSGeneralSetting", Error::WithCode("Invalid query", 0x80041017), ns);
  auto s = wmi.QueryNamespace(q, rows, ns);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "Invalid query") << "the query facility's error is returned unchanged";
  EXPECT_TRUE(rows.empty());
}

// ---- COM operations ----

TEST_F(ProviderTest, ComAlreadyInitialisedIsLoggedAndTheOperationGoesOn) {
  // COM reporting it was already started is logged as an error naming the operation, yet the
  // operation runs and still calls the matching stop.
  be.SetComInit({ComInit::State::kAlreadyInitialized, {}});
  ASSERT_TRUE(wmi.CreateShortcut(logger, "C:\\u\\setwallpaper.lnk", "C:\\Windows\\System32\\cmd.exe", "/c x"));
  ASSERT_EQ(be.Shortcuts().size(), 1u);
  EXPECT_TRUE(be.Shortcuts()[0].comInitialized);
  EXPECT_EQ(be.Shortcuts()[0].target, "C:\\Windows\\System32\\cmd.exe");
  EXPECT_EQ(logger.Messages(LogKind::kError),
            (std::vector<std::string>{
                "Error detected while initializing COM to create a shortcut: Concurrency issue detected."}));

  // The method log line names the method; every COM operation logs the same way with its own
  // description.
  ASSERT_TRUE(wmi.InvokeWmiMethod(logger, "path", "Rename", {Value::String("new")}));
  be.SetTaskPaths("\\", {"\\a", "\\b"});
  EXPECT_EQ(wmi.GetScheduledTaskPaths(logger, "\\").value_or(std::vector<std::string>{}),
            (std::vector<std::string>{"\\a", "\\b"}));
  EXPECT_EQ(logger.Messages(LogKind::kError),
            (std::vector<std::string>{
                "Error detected while initializing COM to create a shortcut: Concurrency issue detected.",
                "Error detected while initializing COM to invoke method 'Rename': Concurrency issue detected.",
                "Error detected while initializing COM to get scheduled task paths: Concurrency issue detected."}));
  EXPECT_EQ(be.InitializeCalls(), 3);
  // Three operations, three starts and three stops, since an already-started COM is still stopped.
  EXPECT_EQ(be.UninitializeCalls(), 3) << "an already-initialised start is still balanced";
}

TEST_F(ProviderTest, ComStartFailureEndsTheOperationBeforeAnythingElse) {
  // A failed COM start ends each operation: the message is wrapped twice, the code is kept,
  // nothing reaches the backend, no stop is called and nothing is logged.
  be.SetComInit({ComInit::State::kFailed, Error::WithCode("Cannot change thread mode after it is set", 0x80010106)});
  auto s = wmi.CreateShortcut(logger, "a.lnk", "t", "");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(),
            "Failed to initialize COM to create a shortcut: Failed to initialize COM: Cannot change thread mode "
            "after it is set");
  EXPECT_TRUE(s.error().HasCode(0x80010106));
  EXPECT_EQ(wmi.InvokeWmiMethod(logger, "p", "Rename", {}).error().Message(),
            "Failed to initialize COM to invoke method 'Rename': Failed to initialize COM: Cannot change thread mode "
            "after it is set");
  EXPECT_EQ(wmi.GetScheduledTaskPaths(logger, "\\").error().Message(),
            "Failed to initialize COM to get scheduled task paths: Failed to initialize COM: Cannot change thread "
            "mode after it is set");
  EXPECT_TRUE(be.Shortcuts().empty());
  EXPECT_TRUE(be.Methods().empty());
  EXPECT_TRUE(be.TaskFolders().empty());
  EXPECT_EQ(be.UninitializeCalls(), 0);
  EXPECT_TRUE(logger.Lines().empty());
}

TEST_F(ProviderTest, WmiMethodReturnValueDecidesSuccess) {
  const std::string path = R"(\\.\root\cimv2:Win32_NetworkAdapterConfiguration)";
  const std::vector<Value> args = {Strs({"talvern.example.com", "morvath.example.net"})};
  // With the fake's default method result the call passes, and the backend sees the path, method
  // and arguments exactly as given.
  ASSERT_TRUE(wmi.InvokeWmiMethod(logger, path, "SetDNSSuffixSearchOrder", args));
  ASSERT_EQ(be.Methods().size(), 1u);
  EXPECT_EQ(be.Methods()[0].objectPath, path);
  EXPECT_EQ(be.Methods()[0].method, "SetDNSSuffixSearchOrder");
  EXPECT_EQ(be.Methods()[0].args, args);
  EXPECT_TRUE(be.Methods()[0].comInitialized);
  EXPECT_TRUE(logger.Lines().empty());

  // A refused call must not pass for success.
  be.SetMethodResult(Value::Uint(70));
  // ReturnValue 70 becomes an error naming method and path, carrying 70 as its code, and
  // MethodReturnValue reads 70 back.
  auto refused = wmi.InvokeWmiMethod(logger, path, "SetDNSSuffixSearchOrder", args);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "WMI method 'SetDNSSuffixSearchOrder' of '" + path + "' failed with return value 70");
  EXPECT_TRUE(refused.error().HasCode(70));
  EXPECT_EQ(MethodReturnValue(refused.error()), 70u);
  // MethodReturnValue looks only at the error's own kind, so wrapping the error hides the value.
  EXPECT_EQ(MethodReturnValue(Errorf("wrapped: %w", refused.error())), std::nullopt)
      << "only the provider's own error is a method's answer";

  // Any non-zero ReturnValue fails, a negative one included.
  be.SetMethodResult(Value::Int(-1));
  EXPECT_FALSE(wmi.InvokeWmiMethod(logger, path, "Rename", {}));
  be.SetMethodResult(Value());  // a method without a return value
  EXPECT_TRUE(wmi.InvokeWmiMethod(logger, path, "Rename", {}));

  // A failing CallMethod is returned as is, with no prefix, and is not mistaken for a method
  // answer.
  be.FailOperation("CallMethod", Error::WithCode("Exception occurred. (Not found )", 0x80041002));
  auto failed = wmi.InvokeWmiMethod(logger, path, "Rename", {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "Exception occurred. (Not found )") << "no text of this operation in front";
  EXPECT_EQ(MethodReturnValue(failed.error()), std::nullopt) << "a failed call is no method answer";
  // Starts and stops balance across success, refusal and failure.
  EXPECT_EQ(be.InitializeCalls(), be.UninitializeCalls());
}

TEST_F(ProviderTest, ShortcutAndTaskFailuresAreReturned) {
  // Shortcut and task-listing failures are returned unchanged, and COM is still stopped after
  // each.
  be.FailOperation("WriteShortcut", Error("Failed to save shortcut: Access is denied"));
  EXPECT_EQ(wmi.CreateShortcut(logger, "a.lnk", "t", "").error().Message(),
            "Failed to save shortcut: Access is denied");
  be.FailOperation("ListScheduledTaskPaths", Error("error connecting to Task Scheduler service: denied"));
  auto paths = wmi.GetScheduledTaskPaths(logger, "\\");
  ASSERT_FALSE(paths);
  EXPECT_EQ(paths.error().Message(), "error connecting to Task Scheduler service: denied");
  EXPECT_EQ(be.InitializeCalls(), be.UninitializeCalls());
}

}  // namespace
}  // namespace morvath::sys::wmi
