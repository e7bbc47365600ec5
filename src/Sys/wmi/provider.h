// The agent's one access to WMI and to the COM automation objects it drives
// (WMI method calls, shell shortcuts, the Task Scheduler listing).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "Common/conversions/conversions.h"
#include "Sys/wmi/mapper.h"
#include "Types/error.h"
#include "Types/logger.h"
#include "Types/record.h"
#include "Types/value.h"
#include "Types/wmi_records.h"

namespace morvath::sys::wmi {

// ---- Row records of the provider's own queries ----

struct Win32_OperatingSystem {
  static constexpr std::string_view kWmiClass = "Win32_OperatingSystem";
  std::string Version;
  static constexpr auto Fields() { return std::tuple{Field{"Version", "", &Win32_OperatingSystem::Version}}; }
};

struct Win32_Tpm {
  static constexpr std::string_view kWmiClass = "Win32_Tpm";
  bool IsOwned_Initialvalue = false;
  static constexpr auto Fields() {
    return std::tuple{Field{"IsOwned_Initialvalue", "", &Win32_Tpm::IsOwned_Initialvalue}};
  }
};

struct Win32_UserAccount {
  static constexpr std::string_view kWmiClass = "Win32_UserAccount";
  std::string Name;
  std::string SID;
  static constexpr auto Fields() {
    return std::tuple{Field{"Name", "", &Win32_UserAccount::Name}, Field{"SID", "", &Win32_UserAccount::SID}};
  }
};

struct MSFT_NetAdapterHardwareInfoSettingData {
  static constexpr std::string_view kWmiClass = "MSFT_NetAdapterHardwareInfoSettingData";
  std::string Name;
  uint32_t SlotNumber = 0;
  static constexpr auto Fields() {
    using T = MSFT_NetAdapterHardwareInfoSettingData;
    return std::tuple{Field{"Name", "", &T::Name}, Field{"SlotNumber", "", &T::SlotNumber}};
  }
};

struct MSFT_NetAdapter {
  static constexpr std::string_view kWmiClass = "MSFT_NetAdapter";
  std::optional<std::string> Name;
  uint32_t InterfaceIndex = 0;
  std::optional<std::string> PnPDeviceID;
  static constexpr auto Fields() {
    using T = MSFT_NetAdapter;
    return std::tuple{Field{"Name", "", &T::Name}, Field{"InterfaceIndex", "", &T::InterfaceIndex},
                      Field{"PnPDeviceID", "", &T::PnPDeviceID}};
  }
};

struct Win32_NetworkAdapter {
  static constexpr std::string_view kWmiClass = "Win32_NetworkAdapter";
  uint32_t InterfaceIndex = 0;
  uint32_t Index = 0;
  std::optional<std::string> GUID;
  static constexpr auto Fields() {
    using T = Win32_NetworkAdapter;
    return std::tuple{Field{"InterfaceIndex", "", &T::InterfaceIndex}, Field{"Index", "", &T::Index},
                      Field{"GUID", "", &T::GUID}};
  }
};

struct Win32_NetworkAdapterConfiguration {
  static constexpr std::string_view kWmiClass = "Win32_NetworkAdapterConfiguration";
  std::vector<std::string> DefaultIPGateway;
  std::vector<std::string> IPAddress;
  std::optional<uint32_t> IPConnectionMetric;
  std::optional<std::string> DNSDomain;
  static constexpr auto Fields() {
    using T = Win32_NetworkAdapterConfiguration;
    return std::tuple{Field{"DefaultIPGateway", "", &T::DefaultIPGateway}, Field{"IPAddress", "", &T::IPAddress},
                      Field{"IPConnectionMetric", "", &T::IPConnectionMetric},
                      Field{"DNSDomain", "", &T::DNSDomain}};
  }
};

// ---- Namespaces ----
inline constexpr std::string_view kStandardCimv2Namespace = "root\\StandardCimv2";
inline constexpr std::string_view kStorageNamespace = "ROOT/Microsoft/Windows/Storage";
inline constexpr std::string_view kTpmNamespace = "root/CIMV2/Security/MicrosoftTPM";
inline constexpr std::string_view kTerminalServicesNamespace = "root\\CIMV2\\TerminalServices";

// A caller's list of records, filled by a query (type-erased so that the
// provider's query operations can be virtual).
class RowList {
 public:
  virtual ~RowList() = default;
  // Replaces the contents with one record per row (see MapRows).
  virtual Status Assign(const std::vector<Value>& rows) = 0;
};

template <Record T>
class Rows final : public RowList {
 public:
  explicit Rows(std::vector<T>& out) : out_(out) {}
  Status Assign(const std::vector<Value>& rows) override { return MapRows(rows, out_); }

 private:
  std::vector<T>& out_;
};

// The kind (%T) of InvokeWmiMethod's error for a method that ran and reported
// a ReturnValue other than 0.
inline constexpr std::string_view kMethodReturnValueErrorKind = "*wmi.MethodReturnValueError";
// That ReturnValue, when `err` is such an error; nothing for any other failure
// (COM, the connection, the object path).
std::optional<uint32_t> MethodReturnValue(const Error& err);

// What GetPrimaryAdapterConfiguration gives.
struct AdapterConfiguration {
  // Every DefaultIPGateway text parsed; a text that is no address is an empty entry.
  std::vector<std::optional<morvath::common::conversions::IP>> Gateways;
  // The first private IPv4 address (empty when there is none).
  std::optional<morvath::common::conversions::IP> PrimaryIp;
  // All private IPv4 addresses, in the order WMI lists them.
  std::vector<morvath::common::conversions::IP> PrivateIps;
  std::optional<uint32_t> Metric;
};

class Provider {
 public:
  virtual ~Provider() = default;

  // Creates or replaces a shell shortcut (window style: minimised, not activated).
  virtual Status CreateShortcut(types::Logger& logger, const std::string& shortcutPath, const std::string& targetPath,
                                const std::string& arguments) = 0;
  virtual Result<bool> DiskHasPartition(int diskIndex) = 0;
  // The built-in administrator's name (SID S-1-5-21-...-500).
  virtual Result<std::string> GetAdministrator() = 0;
  virtual Result<std::vector<types::DnsDomain>> GetDNSDomain() = 0;
  virtual Result<std::vector<types::Win32_LogicalDiskToPartition>> GetDiskToPartitionAssocs() = 0;
  virtual Result<std::string> GetOsVersion() = 0;
  virtual Result<std::string> GetPartitionType(int diskIndex) = 0;
  virtual Result<AdapterConfiguration> GetPrimaryAdapterConfiguration() = 0;
  // The primary adapter's interface index; found once per process, then cached.
  virtual Result<uint32_t> GetPrimaryNic() = 0;
  virtual Result<std::vector<std::string>> GetScheduledTaskPaths(types::Logger& logger, const std::string& folderPath) = 0;
  // True also when the machine has no TPM row.
  virtual Result<bool> GetTpmOwnershipIniStatus() = 0;
  // Calls a WMI method (static on a class path, or on an instance path).
  // Text arguments go as strings, lists of texts as string arrays. A method
  // whose ReturnValue is not 0 has failed.
  virtual Status InvokeWmiMethod(types::Logger& logger, const std::string& objectPath, const std::string& method,
                                 const std::vector<Value>& args) = 0;
  virtual Result<std::vector<types::MSFT_Partition>> ListDiskPartitions(uint32_t diskNumber) = 0;
  virtual Result<std::vector<types::Win32_DiskDrive>> ListDisks() = 0;
  virtual Result<std::vector<types::Win32_Volume>> ListVolumes() = 0;
  virtual Result<types::MSFT_Disk> MicrosoftDisk(uint32_t diskNumber) = 0;
  // Runs a caller's WQL text into `dest`; connectArgs go to the locator's
  // connect call as they are (server, then namespace). Values put into the
  // text must go through QuoteWqlString/EscapeWqlString.
  virtual Status Query(const std::string& query, RowList& dest, const std::vector<std::string>& connectArgs) = 0;
  // Query on the local machine in the given namespace.
  virtual Status QueryNamespace(const std::string& query, RowList& dest, const std::string& ns) = 0;

  // Conveniences over a caller's std::vector of records.
  template <Record T>
  Status Query(const std::string& query, std::vector<T>& dest, const std::vector<std::string>& connectArgs = {}) {
    Rows<T> rows(dest);
    return Query(query, rows, connectArgs);
  }
  template <Record T>
  Status QueryNamespace(const std::string& query, std::vector<T>& dest, const std::string& ns) {
    Rows<T> rows(dest);
    return QueryNamespace(query, rows, ns);
  }
};

// ---- The Windows side of the provider ----

struct ComInit {
  enum class State { kInitialized, kAlreadyInitialized, kFailed };
  State state = State::kInitialized;
  Error error;  // the failure when kFailed
};

// What StandardProvider needs of Windows. Production: the COM implementation
// (NewSystemBackend); tests: testing::FakeWmiBackend.
class Backend {
 public:
  virtual ~Backend() = default;
  // Runs WQL text (COM set up and torn down by the call itself); one object
  // per result object, keyed by property name.
  virtual Result<std::vector<Value>> Query(const std::string& wql, const std::vector<std::string>& connectArgs) = 0;
  // COM on the calling thread, multithreaded apartment.
  virtual ComInit InitializeCom() = 0;
  virtual void UninitializeCom() = 0;
  // The following run with COM initialised by the caller.
  // Connects to root/cimv2, gets the object and calls the method; gives
  // the method's result (a WMI method's ReturnValue) or null when it has none.
  virtual Result<Value> CallMethod(const std::string& objectPath, const std::string& method,
                                   const std::vector<Value>& args) = 0;
  virtual Status WriteShortcut(const std::string& shortcutPath, const std::string& targetPath,
                               const std::string& arguments) = 0;
  virtual Result<std::vector<std::string>> ListScheduledTaskPaths(const std::string& folderPath) = 0;
};

// The COM backend on Windows; elsewhere one whose every call fails.
std::shared_ptr<Backend> NewSystemBackend();

class StandardProvider : public Provider {
 public:
  StandardProvider();
  explicit StandardProvider(std::shared_ptr<Backend> backend);

  using Provider::Query;
  using Provider::QueryNamespace;

  Status CreateShortcut(types::Logger& logger, const std::string& shortcutPath, const std::string& targetPath,
                        const std::string& arguments) override;
  Result<bool> DiskHasPartition(int diskIndex) override;
  Result<std::string> GetAdministrator() override;
  Result<std::vector<types::DnsDomain>> GetDNSDomain() override;
  Result<std::vector<types::Win32_LogicalDiskToPartition>> GetDiskToPartitionAssocs() override;
  Result<std::string> GetOsVersion() override;
  Result<std::string> GetPartitionType(int diskIndex) override;
  Result<AdapterConfiguration> GetPrimaryAdapterConfiguration() override;
  Result<uint32_t> GetPrimaryNic() override;
  Result<std::vector<std::string>> GetScheduledTaskPaths(types::Logger& logger, const std::string& folderPath) override;
  Result<bool> GetTpmOwnershipIniStatus() override;
  Status InvokeWmiMethod(types::Logger& logger, const std::string& objectPath, const std::string& method,
                         const std::vector<Value>& args) override;
  Result<std::vector<types::MSFT_Partition>> ListDiskPartitions(uint32_t diskNumber) override;
  Result<std::vector<types::Win32_DiskDrive>> ListDisks() override;
  Result<std::vector<types::Win32_Volume>> ListVolumes() override;
  Result<types::MSFT_Disk> MicrosoftDisk(uint32_t diskNumber) override;
  Status Query(const std::string& query, RowList& dest, const std::vector<std::string>& connectArgs) override;
  Status QueryNamespace(const std::string& query, RowList& dest, const std::string& ns) override;

 private:
  std::shared_ptr<Backend> backend_;
  // Set by the first successful GetPrimaryNic; never cleared.
  std::optional<uint32_t> primaryAdapterInterfaceIndex_;
};

}  // namespace morvath::sys::wmi
