/*
 * Answers system questions through a shared backend. Most methods build WQL from a record type's
 * fields and run it through Query, optionally in a named namespace, so rows land in a typed record
 * list that the method then reduces to its answer. Work that needs COM on the calling thread
 * (shortcuts, scheduled tasks, WMI method calls) goes through WithCom, which pairs initialisation
 * with uninitialisation. GetPrimaryNic caches the chosen interface index in the object, so later
 * calls, including those from GetPrimaryAdapterConfiguration, skip both namespace queries.
 * InvokeWmiMethod tags nonzero ReturnValue failures with an error kind that MethodReturnValue
 * reads back.
 */
#include "Sys/wmi/provider.h"

#include <functional>

#include "Common/algorithm/algorithm.h"
#include "Common/scope/scope_exit.h"
#include "Types/format.h"

namespace morvath::sys::wmi {

namespace {

// The WHERE clause for MSFT_NetAdapter. It drops adapters whose names contain these virtual,
// loopback or TAP markers before the primary adapter is chosen.
constexpr std::string_view kAdapterExclusions =
    "where NOT Name LIKE '%Hyper-V Virtual%' AND NOT Name LIKE '%Loopback Adapter%' AND NOT Name LIKE "
    "'%TAP-Windows Adapter%'";

// The private IPv4 ranges are 10/8, 172.16/12 and 192.168/16. The 0xF0 mask keeps 172.16 to
// 172.31: 31 & 0xF0 is 16 and passes, while 32 & 0xF0 is 32 and fails.
bool IsPrivateV4(const morvath::common::conversions::IP& ip) {
  if (!ip.Is4()) return false;
  const auto b = ip.V4();
  return b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168);
}

// An empty suffix always matches, and a suffix longer than s never does.
bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Runs `body` with COM initialised on the calling thread, and uninitialises
// it afterwards (the backend has released its objects by then). COM already
// initialised here is logged and the operation goes on; any other failure
// ends the operation before anything else happens.
template <class Body, class WarnText, class FailText>
auto WithCom(Backend& backend, types::Logger& logger, WarnText warnText, FailText failText, Body body)
    -> decltype(body()) {
  ComInit init = backend.InitializeCom();
  if (init.state == ComInit::State::kFailed)
    return Fail(failText(Errorf("Failed to initialize COM: %w", init.error)));
  if (init.state == ComInit::State::kAlreadyInitialized)
    logger.Error(warnText(Error("Concurrency issue detected.")));
  // The guard is declared after the failure return, so UninitializeCom runs only when
  // initialisation did not fail, including the already-initialised case. It runs after body() has
  // produced its value.
  const morvath::common::scope::ScopeExit uninitialize([&backend] { backend.UninitializeCom(); });
  return body();
}

}  // namespace

// Delegates to the backend-taking constructor with the system backend.
StandardProvider::StandardProvider() : StandardProvider(NewSystemBackend()) {}

StandardProvider::StandardProvider(std::shared_ptr<Backend> backend) : backend_(std::move(backend)) {}

// connectArgs reach the backend unchanged. On success, dest.Assign maps the rows, and a mapping
// failure becomes the returned status.
Status StandardProvider::Query(const std::string& query, RowList& dest, const std::vector<std::string>& connectArgs) {
  auto rows = backend_->Query(query, connectArgs);
  if (!rows) {
    // A failed query leaves no stale rows; mapping no rows cannot fail.
    (void)dest.Assign({});
    return Fail(rows.error());
  }
  return dest.Assign(*rows);
}

Status StandardProvider::QueryNamespace(const std::string& query, RowList& dest, const std::string& ns) {
  // The first connect argument is left empty and the namespace goes second.
  return Query(query, dest, {"", ns});
}

Status StandardProvider::CreateShortcut(types::Logger& logger, const std::string& shortcutPath,
                                        const std::string& targetPath, const std::string& arguments) {
  return WithCom(
      *backend_, logger,
      [](const Error& e) { return Errorf("Error detected while initializing COM to create a shortcut: %w", e); },
      [](const Error& e) { return Errorf("Failed to initialize COM to create a shortcut: %w", e); },
      [&]() -> Status { return backend_->WriteShortcut(shortcutPath, targetPath, arguments); });
}

// Any partition row on the disk means true. A query or mapping failure is returned as an error,
// not as false.
Result<bool> StandardProvider::DiskHasPartition(int diskIndex) {
  std::vector<types::Win32_DiskPartition> rows;
  if (auto s = Query(BuildQuery<types::Win32_DiskPartition>(Sprintf("where DiskIndex=%d", diskIndex)), rows); !s)
    return Fail(s.error());
  return !rows.empty();
}

Result<std::string> StandardProvider::GetAdministrator() {
  std::vector<Win32_UserAccount> rows;
  // Only local accounts are scanned. The first whose SID has the S-1-5-21- prefix and the relative
  // id 500 is returned under its current name.
  if (auto s = Query(BuildQuery<Win32_UserAccount>("where LocalAccount = True"), rows); !s) return Fail(s.error());
  for (const auto& account : rows) {
    if (account.SID.starts_with("S-1-5-21-") && EndsWith(account.SID, "-500")) return account.Name;
  }
  return Fail(Error("error administrator account not found"));
}

Result<std::vector<types::DnsDomain>> StandardProvider::GetDNSDomain() {
  std::vector<Win32_NetworkAdapter> adapters;
  // Each selected adapter costs a separate configuration query keyed by its Index, and any failing
  // query discards the whole list.
  if (auto s = Query(BuildQuery<Win32_NetworkAdapter>("where NetConnectionStatus=2"), adapters); !s)
    return Fail(s.error());
  std::vector<types::DnsDomain> domains;
  for (const auto& adapter : adapters) {
    std::vector<Win32_NetworkAdapterConfiguration> configs;
    const std::string where = Sprintf("where Index=%s", std::to_string(adapter.Index));
    if (auto s = Query(BuildQuery<Win32_NetworkAdapterConfiguration>(where), configs); !s) return Fail(s.error());
    // Configurations without a DNSDomain contribute nothing.
    for (const auto& config : configs) {
      // An adapter without a GUID still gets its entry; the empty text only
      // has to tell adapters apart from those that have one.
      if (config.DNSDomain) domains.push_back({*config.DNSDomain, adapter.GUID.value_or("")});
    }
  }
  return domains;
}

Result<std::vector<types::Win32_LogicalDiskToPartition>> StandardProvider::GetDiskToPartitionAssocs() {
  std::vector<types::Win32_LogicalDiskToPartition> rows;
  if (auto s = Query(BuildQuery<types::Win32_LogicalDiskToPartition>(), rows); !s) return Fail(s.error());
  return rows;
}

Result<std::string> StandardProvider::GetOsVersion() {
  std::vector<Win32_OperatingSystem> rows;
  if (auto s = Query(BuildQuery<Win32_OperatingSystem>(), rows); !s) return Fail(s.error());
  // Only the first row's Version is used, and an empty result is an error rather than an empty
  // string.
  if (rows.empty()) return Fail(Error("WMI returned no operating system"));
  return rows.front().Version;
}

Result<std::string> StandardProvider::GetPartitionType(int diskIndex) {
  std::vector<types::Win32_DiskPartition> rows;
  if (auto s = Query(BuildQuery<types::Win32_DiskPartition>(Sprintf("where DiskIndex=%d", diskIndex)), rows); !s)
    return Fail(s.error());
  // A disk can have several partitions, and Type is taken from the first row in backend order.
  if (rows.empty()) return Fail(Errorf("Could not find disk with index %d", diskIndex));
  return rows.front().Type;
}

Result<AdapterConfiguration> StandardProvider::GetPrimaryAdapterConfiguration() {
  // This may be served from the cached index without any query.
  auto index = GetPrimaryNic();
  if (!index) return Fail(Errorf("Failed to get the primary adapter interface index: %w", index.error()));
  std::vector<Win32_NetworkAdapterConfiguration> rows;
  if (auto s = Query(BuildQuery<Win32_NetworkAdapterConfiguration>(Sprintf("where InterfaceIndex=%d", *index)), rows);
      !s)
    return Fail(s.error());
  if (rows.empty())
    return Fail(Errorf("WMI didn't return network adapters matching interface index '%d'.", *index));

  const auto& first = rows.front();
  AdapterConfiguration result;
  result.Gateways = morvath::common::conversions::ParseIPs(first.DefaultIPGateway);
  for (const auto& ip : morvath::common::conversions::ParseIPs(first.IPAddress)) {
    if (ip && IsPrivateV4(*ip)) result.PrivateIps.push_back(*ip);
  }
  // PrimaryIp stays unset when no private IPv4 address remains. Otherwise it is the first one in
  // the adapter's order.
  if (!result.PrivateIps.empty()) result.PrimaryIp = result.PrivateIps.front();
  result.Metric = first.IPConnectionMetric;
  return result;
}

Result<uint32_t> StandardProvider::GetPrimaryNic() {
  // The cache is written only after a successful selection, so a failed call queries again next
  // time.
  if (primaryAdapterInterfaceIndex_) return *primaryAdapterInterfaceIndex_;

  std::vector<MSFT_NetAdapterHardwareInfoSettingData> hardware;
  if (auto s = QueryNamespace(BuildQuery<MSFT_NetAdapterHardwareInfoSettingData>(), hardware,
                              std::string(kStandardCimv2Namespace));
      !s)
    return Fail(Errorf("failed to query WMI for network adapter hardware info: %w", s.error()));
  std::vector<MSFT_NetAdapter> adapters;
  if (auto s = QueryNamespace(BuildQuery<MSFT_NetAdapter>(kAdapterExclusions), adapters,
                              std::string(kStandardCimv2Namespace));
      !s)
    return Fail(Errorf("failed to query WMI for network adapters: %w", s.error()));

  // The lowest slot's adapter by name; without slot information, the adapter
  // whose PnP id ends in "\0". There is no fallback from one rule to the other.
  std::function<bool(const MSFT_NetAdapter&)> matches;
  if (!hardware.empty()) {
    // The reducer keeps the smaller SlotNumber, and on equal slots it returns b.
    const auto lowest = morvath::common::algorithm::slice::SelectMin(
        hardware, [](const MSFT_NetAdapterHardwareInfoSettingData& a, const MSFT_NetAdapterHardwareInfoSettingData& b) {
          return a.SlotNumber < b.SlotNumber ? a : b;
        });
    // The name is copied into the matcher, and an adapter without a Name never matches.
    matches = [name = lowest.Name](const MSFT_NetAdapter& a) { return a.Name && *a.Name == name; };
  } else {
    // The literal is a backslash followed by 0, compared against the end of the PnP id.
    matches = [](const MSFT_NetAdapter& a) { return a.PnPDeviceID && EndsWith(*a.PnPDeviceID, "\\0"); };
  }
  // The first match in query order wins. When none matches, the call fails and the cache stays
  // empty.
  const MSFT_NetAdapter* primary = morvath::common::algorithm::slice::SelectFirstMatch(adapters, matches);
  if (!primary) return Fail(Error("primary network adapter not found"));
  primaryAdapterInterfaceIndex_ = primary->InterfaceIndex;
  return primary->InterfaceIndex;
}

Result<std::vector<std::string>> StandardProvider::GetScheduledTaskPaths(types::Logger& logger,
                                                                         const std::string& folderPath) {
  return WithCom(
      *backend_, logger,
      [](const Error& e) { return Errorf("Error detected while initializing COM to get scheduled task paths: %w", e); },
      [](const Error& e) { return Errorf("Failed to initialize COM to get scheduled task paths: %w", e); },
      [&]() -> Result<std::vector<std::string>> { return backend_->ListScheduledTaskPaths(folderPath); });
}

Result<bool> StandardProvider::GetTpmOwnershipIniStatus() {
  std::vector<Win32_Tpm> rows;
  if (auto s = QueryNamespace(BuildQuery<Win32_Tpm>(), rows, std::string(kTpmNamespace)); !s) return Fail(s.error());
  // A missing TPM row reads as true rather than as an error.
  if (rows.empty()) return true;
  return rows.front().IsOwned_Initialvalue;
}

Status StandardProvider::InvokeWmiMethod(types::Logger& logger, const std::string& objectPath,
                                         const std::string& method, const std::vector<Value>& args) {
  return WithCom(
      *backend_, logger,
      [&](const Error& e) {
        return Errorf("Error detected while initializing COM to invoke method '%s': %w", method, e);
      },
      [&](const Error& e) { return Errorf("Failed to initialize COM to invoke method '%s': %w", method, e); },
      [&]() -> Status {
        auto result = backend_->CallMethod(objectPath, method, args);
        if (!result) return Fail(result.error());
        // A WMI method reports its own failure in ReturnValue; a refused
        // rename or suffix list must not pass for success.
        const Value& rv = *result;
        // Both integer forms are checked, so a ReturnValue that is not an integer counts as
        // success.
        const bool failed = (rv.IsInt() && rv.AsInt() != 0) || (rv.IsUint() && rv.AsUint() != 0);
        if (failed) {
          // A negative signed value wraps through uint64 and keeps its low 32 bits, so -1 becomes
          // 0xFFFFFFFF.
          const uint64_t code = rv.IsInt() ? static_cast<uint64_t>(rv.AsInt()) : rv.AsUint();
          Error e = Errorf("WMI method '%s' of '%s' failed with return value %v", method, objectPath, rv.ToString());
          e.SetCode(static_cast<uint32_t>(code));
          // The kind marks the code as a method return value; MethodReturnValue checks it before
          // exposing the code.
          e.SetKind(std::string(kMethodReturnValueErrorKind));
          return Fail(std::move(e));
        }
        return Ok();
      });
}

// The code is returned only for errors tagged by InvokeWmiMethod. Any other error yields nullopt,
// even if it carries a code.
std::optional<uint32_t> MethodReturnValue(const Error& err) {
  if (err.Kind() != kMethodReturnValueErrorKind) return std::nullopt;
  return err.Code();
}

Result<std::vector<types::MSFT_Partition>> StandardProvider::ListDiskPartitions(uint32_t diskNumber) {
  std::vector<types::MSFT_Partition> rows;
  // TransitionState is fixed at 1, and hidden or system partitions are left out.
  const std::string where = Sprintf("WHERE DiskNumber=%d AND TransitionState=%d AND IsHidden=False AND IsSystem=False",
                                    diskNumber, 1);
  if (auto s = QueryNamespace(BuildQuery<types::MSFT_Partition>(where), rows, std::string(kStorageNamespace)); !s)
    return Fail(Errorf("Failed to list the disk partitions: %w", s.error()));
  return rows;
}

Result<std::vector<types::Win32_DiskDrive>> StandardProvider::ListDisks() {
  std::vector<types::Win32_DiskDrive> rows;
  if (auto s = Query(BuildQuery<types::Win32_DiskDrive>(), rows); !s) return Fail(s.error());
  return rows;
}

Result<std::vector<types::Win32_Volume>> StandardProvider::ListVolumes() {
  std::vector<types::Win32_Volume> rows;
  if (auto s = Query(BuildQuery<types::Win32_Volume>(), rows); !s) return Fail(s.error());
  return rows;
}

Result<types::MSFT_Disk> StandardProvider::MicrosoftDisk(uint32_t diskNumber) {
  std::vector<types::MSFT_Disk> rows;
  if (auto s = QueryNamespace(BuildQuery<types::MSFT_Disk>(Sprintf("WHERE Number=%d", diskNumber)), rows,
                              std::string(kStorageNamespace));
      !s)
    return Fail(Errorf("Failed to fetch the disk information: %w", s.error()));
  // Exactly one disk must match: zero rows and several rows are reported as separate errors.
  if (rows.empty()) return Fail(Errorf("No disks found with the disk index '#%d'.", diskNumber));
  if (rows.size() > 1) return Fail(Errorf("More than one disk found with the disk index '#%d'.", diskNumber));
  return rows.front();
}

}  // namespace morvath::sys::wmi
