// The task "outputLog": a report of the machine on the serial console at
// every boot, before the ready message (image, operating system, instance,
// SQL Server, drivers, remote-desktop certificate, Hyper-V, and the versions
// of the maker's systems-management agent and VSS components). It never
// fails: every problem is logged and the report goes on.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "Agent/task/task.h"
#include "Types/error.h"
#include "Types/instance_identity_document.h"
#include "Types/record.h"

namespace morvath::agent::task::consolelog {

// ---------------------------------------------------------------- WMI rows

struct Win32_PnPSignedDriver {
  static constexpr std::string_view kWmiClass = "Win32_PnPSignedDriver";
  std::string DeviceName;
  std::string InfName;
  std::string DriverVersion;
  std::string Description;
  std::string DeviceID;
  static constexpr auto Fields() {
    using T = Win32_PnPSignedDriver;
    return std::tuple{Field{"DeviceName", "", &T::DeviceName}, Field{"InfName", "", &T::InfName},
                      Field{"DriverVersion", "", &T::DriverVersion}, Field{"Description", "", &T::Description},
                      Field{"DeviceID", "", &T::DeviceID}};
  }
};

struct Win32_PnPEntity {
  static constexpr std::string_view kWmiClass = "Win32_PnPEntity";
  std::string DeviceID;
  std::string Service;
  static constexpr auto Fields() {
    using T = Win32_PnPEntity;
    return std::tuple{Field{"DeviceID", "", &T::DeviceID}, Field{"Service", "", &T::Service}};
  }
};

struct Win32_VideoController {
  static constexpr std::string_view kWmiClass = "Win32_VideoController";
  std::string Name;
  std::string DriverVersion;
  static constexpr auto Fields() {
    using T = Win32_VideoController;
    return std::tuple{Field{"Name", "", &T::Name}, Field{"DriverVersion", "", &T::DriverVersion}};
  }
};

struct Win32_OptionalFeature {
  static constexpr std::string_view kWmiClass = "Win32_OptionalFeature";
  uint32_t InstallState = 0;
  static constexpr auto Fields() { return std::tuple{Field{"InstallState", "", &Win32_OptionalFeature::InstallState}}; }
};

// The VSS components' deployment manifest.
struct VssManifest {
  std::string Version;
  static constexpr auto Fields() { return std::tuple{Field{"Version", "Version", &VssManifest::Version}}; }
};

// ---------------------------------------------------------------- places read

inline constexpr std::string_view kMachineImageKey = "SOFTWARE\\Talvern\\MachineImage";
inline constexpr std::string_view kCurrentVersionKey = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
inline constexpr std::string_view kInternationalKey = "Control Panel\\International";
inline constexpr std::string_view kSqlInstanceNamesKey =
    "SOFTWARE\\Microsoft\\Microsoft SQL Server\\Instance Names\\SQL";
inline constexpr std::string_view kSqlServerKey = "SOFTWARE\\Microsoft\\Microsoft SQL Server\\";
inline constexpr std::string_view kNvmeDeviceParametersKey =
    "SYSTEM\\CurrentControlSet\\Services\\VelkNVMe\\Parameters\\Device";
inline constexpr std::string_view kPersistentReservationsValue = "EnableSCSIPersistentReservations";
inline constexpr std::string_view kPvDriverKey = "SOFTWARE\\Talvern\\PVDriver";
inline constexpr std::string_view kSormidServiceKey = "SYSTEM\\CurrentControlSet\\Services\\TalvernSormidAgent";
inline constexpr std::string_view kUninstallKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
// The installer product code of the systems-management agent.
inline constexpr std::string_view kSormidProductCode = "{5D7B2E41-9C3A-4F86-B1E0-7A24C69D3F58}";

// The maker's billing-product codes that name a SQL Server edition.
struct SqlBilling {
  std::string_view Code;
  std::string_view Edition;
};
inline constexpr std::array<SqlBilling, 3> kSqlBillingCodes = {
    SqlBilling{"bp-5a3f1c07", "Standard"}, SqlBilling{"bp-9e62d4b8", "Web"}, SqlBilling{"bp-2c7e80af", "Enterprise"}};

// ---------------------------------------------------------------- queries

inline constexpr std::string_view kNvmeDriverName = "Velk NVMe Ductel Block Storage";
inline constexpr std::string_view kInboxNvmeInf = "stornvme.inf";
inline constexpr std::string_view kStorageDriverQuery =
    "SELECT * FROM Win32_PnPSignedDriver WHERE DeviceClass = 'SCSIAdapter' and DeviceName like '%Velk NVMe Ductel "
    "Block Storage%' or InfName = 'stornvme.inf'";
inline constexpr std::string_view kXenStorageEntityQuery = "SELECT * FROM Win32_PnPEntity WHERE Service = 'xenvbd'";
inline constexpr std::string_view kAllSignedDriversQuery = "SELECT * FROM Win32_PnPSignedDriver";
inline constexpr std::string_view kNetDriverQuery =
    "SELECT * FROM Win32_PnPSignedDriver WHERE DeviceClass = 'Net' AND (Manufacturer LIKE 'Intel%' OR Manufacturer = "
    "'Citrix Systems, Inc.' OR Manufacturer = 'Talvern Inc.' OR Manufacturer = 'Norvale, Inc.')";
// The same without the maker's own paravirtual drivers, which the package
// version line already stands for.
inline constexpr std::string_view kNetDriverWithoutPvQuery =
    "SELECT * FROM Win32_PnPSignedDriver WHERE DeviceClass = 'Net' AND (Manufacturer LIKE 'Intel%' OR Manufacturer = "
    "'Citrix Systems, Inc.' OR Manufacturer = 'Talvern Inc.' OR Manufacturer = 'Norvale, Inc.') AND NOT Description "
    "LIKE 'Velk PV%'";
inline constexpr std::string_view kVideoControllerQuery =
    "SELECT Name, DriverVersion FROM Win32_VideoController WHERE Name like 'Nvidia%'";
inline constexpr std::string_view kHyperVFeatureQuery =
    "Select * from Win32_OptionalFeature where name = 'Microsoft-Hyper-V'";
inline constexpr uint32_t kFeatureInstalled = 1;
inline constexpr std::string_view kHyperVService = "vmms";

// ---------------------------------------------------------------- the task

class ConsoleLog final : public task::Task {
 public:
  static constexpr auto Fields() { return std::tuple<>{}; }

  // Always "success": every step's failure is only logged.
  Result<TaskStatus> Execute(Util& util, const TaskStatus& previous, const Stage& stage) override;

  // The report steps, in the order Execute runs them.
  Status SendBreloInfo(Util& util);
  Status SendOsInfo(Util& util);
  Status SendSqlInfo(Util& util, const types::InstanceIdentityDocument& document);
  Status SendSqlInstallationVersions(Util& util);
  Status SendDriverInfo(Util& util);
  Status SendRdpInfo(Util& util);
  Status SendFeatureStatus(Util& util);
  Status SendSormidAgentVersion(Util& util);
  Status SendVssAgentVersion(Util& util);
};

Result<task::TaskList> InitializeConsoleLog(const TaskInputs& inputs, Util& util);

// The operating system's version cut to its first two parts ("10.0").
Result<std::string> GetOsVersion(Util& util);
// "SubComponent: <sub>; EnableSCSIPersistentReservations: <value>" on the console.
Status SendNvmePersistentReservationsInfo(Util& util, const std::string& subComponent);

// ---------------------------------------------------------------- time zone

// The local zone as the report shows it.
struct ZoneFacts {
  std::string Abbreviation;
  std::string Offset;  // "+0100", "-0530"
};
// The zone in effect now (the platform's own query).
ZoneFacts LocalTimeZone();

// Zone names that stand for Coordinated Universal Time; they read "UTC".
inline constexpr std::array<std::string_view, 2> kUniversalZoneNames = {"Coordinated Universal Time", "UTC"};
inline constexpr std::string_view kUniversalZoneAbbreviation = "UTC";
// The abbreviation of a zone's name: the universal names above read "UTC",
// a name that already is one upper-case word stays as it is, and any other
// name gives the initials of its words ("Pacific Daylight Time" -> "PDT").
std::string ZoneAbbreviation(std::string_view zoneName);
// Sign, two-digit hours and two-digit minutes of an offset east of UTC.
std::string FormatUtcOffset(int minutesEastOfUtc);

}  // namespace morvath::agent::task::consolelog
