/*
 * Runs the console-log task against fakes of the registry, WMI, service manager, file system,
 * identity service and serial port, and checks the exact console lines and error log messages.
 * TextWmi sits over the class-based WMI fake so that queries on one class can be told apart by
 * their text and made to fail one at a time. The fixture wires that provider and an open fake port
 * into the fake Util. FillMachine loads the facts for a full report; tests that skip it see a bare
 * machine. Time-zone lines depend on the host, so they are compared against LocalTimeZone itself.
 */
#include "Agent/task/consolelog/consolelog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "Common/config/paths.h"
#include "Common/version/version.h"
#include "Sys/rdpinfo/rdpinfo.h"
#include "TestSupport/fake_util.h"

namespace morvath::agent::task::consolelog {
namespace {

using morvath::testing::FakeUtil;
using morvath::testing::FakeWmiProvider;
using morvath::testing::Hive;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using types::LogKind;

// Answers caller queries by their exact text (several queries read one
// class with different conditions); everything else goes to the class-based
// fake underneath, as do the provider's own questions.
class TextWmi : public FakeWmiProvider {
 public:
  using FakeWmiProvider::Query;
  // Each query is recorded first, so Asked counts failed ones too. A configured error wins over
  // configured rows for the same text. Unmatched text, including the provider's own queries, goes
  // to the class-based fake.
  Status Query(const std::string& query, morvath::sys::wmi::RowList& dest, const std::vector<std::string>& connectArgs) override {
    asked.push_back(query);
    if (auto e = errors.find(query); e != errors.end()) return Fail(e->second);
    if (auto r = rows.find(query); r != rows.end()) return dest.Assign(r->second);
    return FakeWmiProvider::Query(query, dest, connectArgs);
  }
  // Stores the records as WMI rows under the exact query text; a later call for the same text
  // replaces them.
  template <Record T>
  void Answer(std::string_view query, const std::vector<T>& records) {
    rows[std::string(query)] = morvath::testing::WmiRows(records);
  }
  // Counts the exact-text matches among the recorded queries.
  int Asked(std::string_view query) const { return static_cast<int>(std::count(asked.begin(), asked.end(), query)); }

  std::map<std::string, std::vector<Value>> rows;
  std::map<std::string, Error> errors;
  std::vector<std::string> asked;
};

// Builds a signed-driver row in the struct's field order: device name, INF, version, description
// and device id, the last two empty by default.
Win32_PnPSignedDriver Driver(std::string deviceName, std::string inf, std::string version, std::string description = "",
                             std::string deviceId = "") {
  return Win32_PnPSignedDriver{std::move(deviceName), std::move(inf), std::move(version), std::move(description),
                               std::move(deviceId)};
}

// Contains the storage driver name, so rows carrying it count as the maker's driver.
const std::string kNvmeName = "Velk NVMe Ductel Block Storage Controller";

class ConsoleLogTest : public ::testing::Test {
 protected:
  // Installs the text-matching provider and the fake port, and opens the port so that written
  // lines land in SentTexts.
  void SetUp() override {
    f_.util.Wmi = wmi_;
    f_.util.Sp = f_.sp;
    ASSERT_TRUE(f_.sp->OpenPort());
  }

  // The machine's facts as a whole report shows them.
  void FillMachine() {
    auto& reg = *f_.reg;
    reg.SetString(std::string(kMachineImageKey), "BreloName", "Windows_Server-2022-English-Full-Base");
    reg.SetString(std::string(kMachineImageKey), "BreloVersion", "2024.05.15");
    const std::string cv(kCurrentVersionKey);
    reg.SetString(cv, "CurrentBuildNumber", "20348");
    reg.SetString(cv, "ProductName", "Windows Server 2022 Datacenter");
    reg.SetString(cv, "BuildLabEx", "20348.1.amd64fre.fe_release.210507-1500");
    reg.SetString(cv, "CurrentBuild", "20348");
    reg.SetString(cv, "ReleaseId", "2009");
    reg.SetString(std::string(kInternationalKey), "LocaleName", "en-US", Hive::kCurrentUser);
    // The version row that GetOsVersion reads through the class-based fake; it becomes "10.0".
    wmi_->Backend().SetRows("Win32_OperatingSystem", {Value::MakeObject({{"Version", Value::String("10.0.20348")}})});

    types::InstanceIdentityDocument doc;
    doc.ImageID = "img-0abc";
    doc.InstanceID = "i-0123456789";
    doc.InstanceType = "m.large";
    // A recognised Web code, an unknown code and a recognised Standard code, so the billing line
    // reads "Web, Standard" in that order.
    doc.BillingProducts = {"bp-9e62d4b8", "bp-other", "bp-5a3f1c07"};
    f_.imds->IdentityDocument = doc;
    // One instance name, with its Setup values stored under the id it maps to.
    reg.SetString(std::string(kSqlInstanceNamesKey), "MSSQLSERVER", "MSSQL16.MSSQLSERVER");
    reg.SetString(std::string(kSqlServerKey) + "MSSQL16.MSSQLSERVER\\Setup", "EditionType", "Web Edition");
    reg.SetString(std::string(kSqlServerKey) + "MSSQL16.MSSQLSERVER\\Setup", "PatchLevel", "16.0.4105.2");

    // The two identical maker rows check de-duplication; the inbox row adds its own line.
    wmi_->Answer(kStorageDriverQuery,
                 std::vector{Driver(kNvmeName, "velknvme.inf", "1.5.1"), Driver(kNvmeName, "velknvme.inf", "1.5.1"),
                             Driver("Standard NVM Express Controller", "stornvme.inf", "10.0.1")});
    // A DWORD of 1 for the reservation line under the maker version.
    reg.SetDword(std::string(kNvmeDeviceParametersKey), std::string(kPersistentReservationsValue), 1);
    // With the package version present the driver step takes the package branch, so only the
    // network query without paravirtual adapters needs an answer.
    reg.SetString(std::string(kPvDriverKey), "Version", "8.4.3");
    wmi_->Answer(kNetDriverWithoutPvQuery,
                 std::vector{Driver("", "netkvm.inf", "2.12.0", "Talvern Elastic Network Adapter")});
    wmi_->Answer(kVideoControllerQuery, std::vector{Win32_VideoController{"NVIDIA T4", "31.0.15.3713"}});

    // The certificate hash in the terminal-services namespace and the computer name, which
    // PrintRdpInfo reads for its two certificate lines.
    wmi_->Backend().SetRows("Win32_TSGeneralSetting",
                            {Value::MakeObject({{"SSLCertificateSHA1Hash", Value::String("3FA2C1D0")}})},
                            morvath::sys::wmi::kTerminalServicesNamespace);
    wmi_->Backend().SetRows("Win32_ComputerSystem", {Value::MakeObject({{"Name", Value::String("TALVERN-01")}})});

    // Install state 1 plus a running vmms service gives both Hyper-V lines.
    wmi_->Answer(kHyperVFeatureQuery, std::vector{Win32_OptionalFeature{1}});
    f_.svc->AddService("vmms", morvath::sys::svcmgr::Running);
    // Only the uninstall entry is set, so the agent version comes through the fallback read.
    reg.SetString(std::string(kUninstallKey) + std::string(kSormidProductCode), "DisplayVersion", "3.2.2");
    f_.file->AddFile(morvath::common::config::Paths().VssManifestPath, R"({"Version": "1.4.0", "Components": []})");
  }

  // What reached the open fake port, in order.
  std::vector<std::string> Lines() { return f_.sp->SentTexts(); }
  std::vector<std::string> Errors() { return f_.logger->Messages(LogKind::kError); }
  // Execute ignores the previous status and the stage, so any values will do.
  Result<TaskStatus> Run() { return ConsoleLog().Execute(f_.util, TaskStatus::Pending, Stage::PreReady); }

  FakeUtil f_;
  // Pins the agent version so the launch line reads "v2.0.2046".
  morvath::common::version::ScopedVersion version_{"2.0.2046"};
  std::shared_ptr<TextWmi> wmi_ = std::make_shared<TextWmi>();
};

TEST(InitializeConsoleLogTest, NoInputs) {
  FakeUtil f;
  // Empty text, JSON null and an empty object all decode into the field-less task.
  for (const char* inputs : {"", "null", "{}"}) {
    auto tasks = InitializeConsoleLog(inputs, f.util);
    ASSERT_TRUE(tasks) << inputs;
    ASSERT_EQ(tasks->size(), 1u);
  }
  // A JSON array is rejected.
  EXPECT_FALSE(InitializeConsoleLog("[1, 2]", f.util));
}

TEST_F(ConsoleLogTest, WholeReportInOrder) {
  FillMachine();
  auto st = Run();
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, TaskStatus::Success);
  const ZoneFacts zone = LocalTimeZone();
  EXPECT_THAT(Lines(), ElementsAreArray(std::vector<std::string>{
                           "Brelo Origin Version: 2024.05.15",
                           "Brelo Origin Name: Windows_Server-2022-English-Full-Base",
                           "OS: Microsoft Windows NT 10.0.20348",
                           "OsVersion: 10.0",
                           "OsProductName: Windows Server 2022 Datacenter",
                           "OsBuildLabEx: 20348.1.amd64fre.fe_release.210507-1500",
                           "OsCurrentBuild: 20348",
                           "OsReleaseId: 2009",
                           "Language: en-US",
                           "TimeZone: " + zone.Abbreviation,
                           "Offset: UTC " + zone.Offset,
                           "Launch: Morvath v2.0.2046",
                           "Brelo-ID: img-0abc",
                           "Instance-ID: i-0123456789",
                           "Instance Type: m.large",
                           "SqlServerBilling: Web, Standard",
                           "SqlServerInstall: v16.0.4105.2, Web Edition",
                           "Driver: Velk NVMe Driver v1.5.1",
                           "SubComponent: 1.5.1; EnableSCSIPersistentReservations: 1",
                           "Driver: Inbox NVMe Driver v10.0.1",
                           "Driver: Velk PV Driver Package v8.4.3",
                           "Driver: Talvern Elastic Network Adapter v2.12.0",
                           "Driver: NVIDIA T4 v31.0.15.3713",
                           "RDPCERTIFICATE-SUBJECTNAME: TALVERN-01",
                           "RDPCERTIFICATE-THUMBPRINT: 3FA2C1D0",
                           "Microsoft-Hyper-V feature is installed.",
                           "Microsoft-Hyper-V is Running",
                           "Sormid: Talvern Sormid Agent v3.2.2",
                           "Velk VSS Version: 1.4.0",
                       }));
  // The full machine produces no error at all, the release id included.
  EXPECT_THAT(Errors(), IsEmpty());
  // Every line reached the console log too (through the port).
  for (const auto& line : f_.sp->Lines()) EXPECT_TRUE(line.WasOpen);
}

// With nothing configured every read fails, yet each image and OS line is still written with empty
// values. The identity, SQL, driver, Hyper-V, agent and VSS lines disappear, and only the RDP
// placeholder lines remain.
TEST_F(ConsoleLogTest, EmptyMachineStillGivesItsReportAndSucceeds) {
  auto st = Run();
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, TaskStatus::Success);
  const ZoneFacts zone = LocalTimeZone();
  EXPECT_THAT(Lines(), ElementsAreArray(std::vector<std::string>{
                           "Brelo Origin Version: ",
                           "Brelo Origin Name: ",
                           "OS: Microsoft Windows NT .",
                           "OsVersion: ",
                           "OsProductName: ",
                           "OsBuildLabEx: ",
                           "OsCurrentBuild: ",
                           "Language: ",
                           "TimeZone: " + zone.Abbreviation,
                           "Offset: UTC " + zone.Offset,
                           "Launch: Morvath v2.0.2046",
                           "Waiting for RDP info.",
                           "RDPCERTIFICATE-SUBJECTNAME: None",
                           "RDPCERTIFICATE-THUMBPRINT: None",
                       }));
  auto errors = Errors();
  const std::string key(kMachineImageKey);
  // The image reads come first, so their two errors and the step failure lead the log; the
  // remaining messages are checked only for presence.
  ASSERT_GE(errors.size(), 3u);
  EXPECT_THAT(errors[0],
              StartsWith("Failed to get Brelo name from registry at path '" + key + "' with key 'BreloName': "));
  EXPECT_THAT(errors[1],
              StartsWith("Failed to get Brelo version from registry at path '" + key + "' with key 'BreloVersion': "));
  // SendBreloInfo fails on the missing version, so Execute adds its own line after the two read
  // errors.
  EXPECT_THAT(errors[2], StartsWith("Failed to output Brelo Info to console log: "));
  for (const char* expected :
       {"Failed to get current version from registry: ", "Failed to get current build number from registry: ",
        "Failed to get current product number from registry: ", "Failed to get current build lab ex from registry: ",
        "Failed to get current build from registry: ", "Failed to get language from registry: ",
        "Failed to output OS Info to console log: ", "Failed to get the instance identity document: ",
        "Failed to output Rdp Info to console log: ", "Failed to output SormidAgent Info to console log: "})
    EXPECT_THAT(errors, Contains(StartsWith(expected))) << expected;
  // A missing release id is normal; a missing Hyper-V row writes nothing.
  EXPECT_THAT(errors, Not(Contains(HasSubstr("release id"))));
  // An empty feature query is not a failure.
  EXPECT_THAT(errors, Not(Contains(HasSubstr("Feature Status"))));
  // A missing manifest leaves only an info line.
  EXPECT_TRUE(f_.logger->Contains(LogKind::kInfo,
                                  "VSS manifest file not found. Skip step to write VSS agent version to the console."));
}

// Each case replaces the operating-system row before the call; "6.3.9600.1" keeps everything up to
// its second dot, giving "6.3".
TEST_F(ConsoleLogTest, OsVersionIsCutToTwoParts) {
  struct Case {
    std::string full, cut, error;
  } cases[] = {{"10.0.20348", "10.0", ""},
               {"10.0", "10.0", ""},
               {"6.3.9600.1", "6.3", ""},
               {"10", "", "Incorrect version format: 10"}};
  for (const auto& c : cases) {
    wmi_->Backend().SetRows("Win32_OperatingSystem", {Value::MakeObject({{"Version", Value::String(c.full)}})});
    auto v = GetOsVersion(f_.util);
    if (c.error.empty()) {
      ASSERT_TRUE(v) << c.full;
      EXPECT_EQ(*v, c.cut);
    } else {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().Message(), c.error);
    }
  }
}

// First, an unknown code alone: no line, one info log, and success.
TEST_F(ConsoleLogTest, SqlEditionsAndInstallations) {
  ConsoleLog task;
  types::InstanceIdentityDocument doc;
  doc.BillingProducts = {"bp-other"};
  ASSERT_TRUE(task.SendSqlInfo(f_.util, doc));
  EXPECT_THAT(Lines(), IsEmpty());
  EXPECT_TRUE(f_.logger->Contains(LogKind::kInfo, "No SQL billing codes associated with instance."));

  // Two instances; the second lacks its edition: the first is reported, then
  // the step stops with the error.
  doc.BillingProducts = {"bp-2c7e80af", "bp-5a3f1c07"};
  f_.reg->SetString(std::string(kSqlInstanceNamesKey), "MSSQLSERVER", "MSSQL16.MSSQLSERVER");
  f_.reg->SetString(std::string(kSqlInstanceNamesKey), "SECOND", "MSSQL16.SECOND");
  f_.reg->SetString(std::string(kSqlInstanceNamesKey), "THIRD", "MSSQL16.THIRD");
  const std::string first = std::string(kSqlServerKey) + "MSSQL16.MSSQLSERVER\\Setup";
  f_.reg->SetString(first, "EditionType", "Enterprise Edition");
  f_.reg->SetString(first, "PatchLevel", "16.0.1000.6");
  f_.reg->SetString(std::string(kSqlServerKey) + "MSSQL16.SECOND\\Setup", "PatchLevel", "16.0.1000.6");
  // THIRD is complete yet never reported, because the loop returns at SECOND.
  const std::string third = std::string(kSqlServerKey) + "MSSQL16.THIRD\\Setup";
  f_.reg->SetString(third, "EditionType", "Standard Edition");
  f_.reg->SetString(third, "PatchLevel", "16.0.1000.6");
  auto st = task.SendSqlInfo(f_.util, doc);
  ASSERT_FALSE(st);
  EXPECT_THAT(Lines(), ElementsAre("SqlServerBilling: Enterprise, Standard",
                                   "SqlServerInstall: v16.0.1000.6, Enterprise Edition"));
  // Only the edition failure is logged, and the billing line precedes the one install line.
  EXPECT_THAT(Errors(), ElementsAre(StartsWith("Failed to get SQL edition type: ")));

  // No instance list at all.
  f_.reg->RemoveKey(std::string(kSqlInstanceNamesKey));
  // The installation step alone: with the key gone, the name listing fails before any line.
  ASSERT_FALSE(task.SendSqlInstallationVersions(f_.util));
  EXPECT_THAT(Errors().back(), StartsWith("Failed to get SQL registry key names: "));
}

TEST_F(ConsoleLogTest, StorageDriversOncePerNameAndVersionWithTheirReservationLine) {
  // The rows are maker 1.5.1, a maker-named device on the inbox INF at 1.5.1 (merged with the
  // first), maker 1.6.0, an unrelated controller (skipped) and the inbox driver twice (one line).
  wmi_->Answer(kStorageDriverQuery,
               std::vector{Driver(kNvmeName, "velknvme.inf", "1.5.1"), Driver(kNvmeName, "stornvme.inf", "1.5.1"),
                           Driver(kNvmeName, "velknvme.inf", "1.6.0"), Driver("Other Controller", "other.inf", "2.0"),
                           Driver("Standard NVM Express Controller", "stornvme.inf", "10.0.1"),
                           Driver("Standard NVM Express Controller", "stornvme.inf", "10.0.1")});
  struct Case {
    std::function<void()> setUp;
    std::string value;
    bool failed;
  } cases[] = {
      {[&] { f_.reg->SetDword(std::string(kNvmeDeviceParametersKey), std::string(kPersistentReservationsValue), 0); },
       "0", false},
      {[&] { f_.reg->RemoveKey(std::string(kNvmeDeviceParametersKey)); }, "registry key not found", false},
      {[&] {
         f_.reg->SetDword(std::string(kNvmeDeviceParametersKey), std::string(kPersistentReservationsValue), 1);
         f_.reg->DenyAccess(std::string(kNvmeDeviceParametersKey));
       },
       "error caught", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // A fresh port and a cleared logger per case, so Lines and Errors hold only this case's
    // output.
    f_.sp = std::make_shared<morvath::testing::FakeSerialPort>();
    f_.util.Sp = f_.sp;
    ASSERT_TRUE(f_.sp->OpenPort());
    f_.logger->Clear();
    c.setUp();
    // Even the denied read leaves the step successful, because the reservation failure is only
    // logged.
    ASSERT_TRUE(ConsoleLog().SendDriverInfo(f_.util));
    // The reservation value is read again for each maker version, so it appears twice.
    EXPECT_THAT(Lines(), ElementsAre("Driver: Velk NVMe Driver v1.5.1",
                                     "SubComponent: 1.5.1; EnableSCSIPersistentReservations: " + c.value,
                                     "Driver: Velk NVMe Driver v1.6.0",
                                     "SubComponent: 1.6.0; EnableSCSIPersistentReservations: " + c.value,
                                     "Driver: Inbox NVMe Driver v10.0.1"));
    if (c.failed) {
      // The logged text wraps the step message around the reservation error, which itself wraps
      // the registry error.
      EXPECT_THAT(Errors(),
                  Contains(StartsWith("Failed to output EnableSCSIPersistentReservations info to console log: "
                                      "Failed to get key 'EnableSCSIPersistentReservations' at path '" +
                                      std::string(kNvmeDeviceParametersKey) + "': ")));
    } else {
      EXPECT_THAT(Errors(), IsEmpty());
    }
    if (c.value == "registry key not found") {
      EXPECT_TRUE(f_.logger->Contains(LogKind::kInfo, "Registry key 'EnableSCSIPersistentReservations' at path '" +
                                                          std::string(kNvmeDeviceParametersKey) + "' not found"));
    }
  }
}

// No package version is set, so the per-device branch runs with the full network query.
TEST_F(ConsoleLogTest, ParavirtualDriversWithoutThePackageVersionComeFromTheirDevices) {
  wmi_->Answer(kXenStorageEntityQuery, std::vector{Win32_PnPEntity{"SCSI\\DISK&VEN_XEN\\1", "xenvbd"},
                                                   Win32_PnPEntity{"SCSI\\DISK&VEN_XEN\\2", "xenvbd"}});
  // Entity 1 owns the drivers listed third and fourth, and entity 2 the one listed first; the
  // unrelated device matches no entity.
  wmi_->Answer(kAllSignedDriversQuery,
               std::vector{Driver("", "xenvbd.inf", "8.2.7", "Xen PV Storage Host Adapter", "SCSI\\DISK&VEN_XEN\\2"),
                           Driver("", "other.inf", "1.0", "Unrelated", "PCI\\OTHER"),
                           Driver("", "xenvbd.inf", "8.2.7", "Xen PV Storage Host Adapter", "SCSI\\DISK&VEN_XEN\\1"),
                           Driver("", "xenfilt.inf", "8.2.7", "Xen PV Bus Filter", "SCSI\\DISK&VEN_XEN\\1")});
  wmi_->Answer(kNetDriverQuery, std::vector{Driver("", "xennet.inf", "8.2.7", "Xen PV Network Device #0")});
  ASSERT_TRUE(ConsoleLog().SendDriverInfo(f_.util));
  // Entity by entity, each with its drivers in listing order.
  EXPECT_THAT(Lines(),
              ElementsAre("Driver: Xen PV Storage Host Adapter v8.2.7", "Driver: Xen PV Bus Filter v8.2.7",
                          "Driver: Xen PV Storage Host Adapter v8.2.7", "Driver: Xen PV Network Device #0 v8.2.7"));
  // The listing is queried once whatever the number of entities, and the package branch's network
  // query never runs.
  EXPECT_EQ(wmi_->Asked(kAllSignedDriversQuery), 1) << "one listing for all entities";
  EXPECT_EQ(wmi_->Asked(kNetDriverWithoutPvQuery), 0);
}

// The storage, entity and network queries fail. The package version is absent, so the per-device
// branch runs and, with no entities, skips the all-drivers listing.
TEST_F(ConsoleLogTest, DriverQueryFailuresAreLoggedAndOnlyGraphicsFailsTheStep) {
  wmi_->errors.emplace(std::string(kStorageDriverQuery), Error("storage query failed"));
  wmi_->errors.emplace(std::string(kXenStorageEntityQuery), Error("entity query failed"));
  wmi_->errors.emplace(std::string(kNetDriverQuery), Error("net query failed"));
  wmi_->Answer(kVideoControllerQuery, std::vector{Win32_VideoController{"NVIDIA A10G", "31.0.15.3713"}});
  ConsoleLog task;
  // Failures logged in those groups still leave the step successful.
  ASSERT_TRUE(task.SendDriverInfo(f_.util));
  EXPECT_THAT(Errors(), ElementsAre("Error while reading NVMe info,storage query failed",
                                    "Error while reading PVDrivers info,entity query failed",
                                    "Error while reading PVDrivers info,net query failed"));
  // Only the graphics row survives the failed queries.
  EXPECT_THAT(Lines(), ElementsAre("Driver: NVIDIA A10G v31.0.15.3713"));

  // A graphics failure makes the step fail with that error, which is also the last message logged.
  wmi_->errors.emplace(std::string(kVideoControllerQuery), Error("video query failed"));
  auto st = task.SendDriverInfo(f_.util);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "video query failed");
  EXPECT_EQ(Errors().back(), "Error while reading VideoController info,video query failed");
}

// Each case builds a fresh FakeUtil and TextWmi, so services and answers from earlier cases do not
// carry over.
TEST_F(ConsoleLogTest, HyperVLinesOnlyWhenInstalled) {
  struct Case {
    std::vector<Win32_OptionalFeature> rows;
    bool service;
    std::vector<std::string> lines;
  } cases[] = {
      {{}, true, {}},
      {{Win32_OptionalFeature{2}}, true, {}},
      {{Win32_OptionalFeature{1}}, true, {"Microsoft-Hyper-V feature is installed.", "Microsoft-Hyper-V is Paused"}},
      {{Win32_OptionalFeature{1}},
       false,
       {"Microsoft-Hyper-V feature is installed.", "Failed to get service status for vmms.",
        "Microsoft-Hyper-V is Stopped"}},
  };
  for (const auto& c : cases) {
    FakeUtil f;
    auto wmi = std::make_shared<TextWmi>();
    f.util.Wmi = wmi;
    f.util.Sp = f.sp;
    ASSERT_TRUE(f.sp->OpenPort());
    wmi->Answer(kHyperVFeatureQuery, c.rows);
    if (c.service) f.svc->AddService("vmms", morvath::sys::svcmgr::Paused);
    ASSERT_TRUE(ConsoleLog().SendFeatureStatus(f.util));
    EXPECT_EQ(f.sp->SentTexts(), c.lines);
  }
  // With the fixture's provider, a failed feature query is the one failure the step returns.
  wmi_->errors.emplace(std::string(kHyperVFeatureQuery), Error("no such class"));
  auto st = ConsoleLog().SendFeatureStatus(f_.util);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "no such class");
}

// With neither key the step fails without a line. Then the uninstall entry alone is set, and then
// the service key, which wins over the uninstall entry that is still present.
TEST_F(ConsoleLogTest, SormidVersionFromItsServiceThenItsInstaller) {
  ConsoleLog task;
  EXPECT_FALSE(task.SendSormidAgentVersion(f_.util));
  EXPECT_THAT(Lines(), IsEmpty());
  f_.reg->SetString(std::string(kUninstallKey) + std::string(kSormidProductCode), "DisplayVersion", "3.2.2");
  ASSERT_TRUE(task.SendSormidAgentVersion(f_.util));
  f_.reg->SetString(std::string(kSormidServiceKey), "Version", "3.3.0");
  ASSERT_TRUE(task.SendSormidAgentVersion(f_.util));
  EXPECT_THAT(Lines(), ElementsAre("Sormid: Talvern Sormid Agent v3.2.2", "Sormid: Talvern Sormid Agent v3.3.0"));
}

// Failing calls write nothing, so only the final success line appears.
TEST_F(ConsoleLogTest, VssManifest) {
  ConsoleLog task;
  const std::string path = morvath::common::config::Paths().VssManifestPath;
  // Text the unmarshaller rejects fails the step.
  f_.file->AddFile(path, "{not json");
  EXPECT_FALSE(task.SendVssAgentVersion(f_.util));
  // A read failure other than not-found is returned with its message.
  f_.file->FailOperationOn("ReadFile", path, Error::WithCode("read: access denied", 5));
  auto denied = task.SendVssAgentVersion(f_.util);
  ASSERT_FALSE(denied);
  EXPECT_THAT(denied.error().Message(), HasSubstr("access denied"));
  f_.file->ClearFailures();
  // A lower-case key still fills Version, so this field is matched without regard to case.
  f_.file->AddFile(path, R"({"version": "1.4.2"})");
  ASSERT_TRUE(task.SendVssAgentVersion(f_.util));
  EXPECT_THAT(Lines(), ElementsAre("Velk VSS Version: 1.4.2"));
}

// With the port dropped, the line still reaches the logger's console messages.
TEST_F(ConsoleLogTest, LinesReachTheConsoleLogWithoutAPort) {
  f_.util.Sp.reset();
  f_.reg->SetString(std::string(kSormidServiceKey), "Version", "3.3.0");
  ASSERT_TRUE(ConsoleLog().SendSormidAgentVersion(f_.util));
  EXPECT_THAT(f_.logger->Messages(LogKind::kConsole), ElementsAre("Sormid: Talvern Sormid Agent v3.3.0"));
}

// The abbreviation cases trace the three tiers of ZoneAbbreviation, including the empty name.
TEST(TimeZoneTest, AbbreviationAndOffset) {
  EXPECT_EQ(ZoneAbbreviation("Coordinated Universal Time"), "UTC");
  EXPECT_EQ(ZoneAbbreviation("UTC"), "UTC");
  EXPECT_EQ(ZoneAbbreviation("Pacific Daylight Time"), "PDT");
  EXPECT_EQ(ZoneAbbreviation("W. Europe Standard Time"), "WEST");
  EXPECT_EQ(ZoneAbbreviation("CET"), "CET");
  EXPECT_EQ(ZoneAbbreviation(""), "");
  // The offsets cover zero, whole hours, a negative half hour, a 45-minute zone and a full
  // negative twelve hours.
  EXPECT_EQ(FormatUtcOffset(0), "+0000");
  EXPECT_EQ(FormatUtcOffset(60), "+0100");
  EXPECT_EQ(FormatUtcOffset(-330), "-0530");
  EXPECT_EQ(FormatUtcOffset(345), "+0545");
  EXPECT_EQ(FormatUtcOffset(-720), "-1200");
  const ZoneFacts local = LocalTimeZone();
  // Whatever the host zone is, the offset has the sign-plus-four-digit form.
  EXPECT_EQ(local.Offset.size(), 5u) << local.Offset;
}

}  // namespace
}  // namespace morvath::agent::task::consolelog
