/*
 * Writes a boot-time report of the machine to the console, one line per fact, gathered from the
 * registry, WMI, the instance identity document, the service manager and a manifest file. Execute
 * calls the Send steps in a fixed order, and that order is the order of lines on the console. Each
 * step writes through WriteConsole and returns a Status that Execute only logs, so a failing step
 * never stops the steps after it. Several steps still write their lines with empty values when a
 * read fails and report the failure afterwards, so the report keeps its shape on a bare machine.
 */
#include "Agent/task/consolelog/consolelog.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>

#include "Common/version/version.h"
#include "Agent/common/console.h"
#include "Agent/task/decode.h"
#include "Common/config/paths.h"
#include "Types/format.h"
#include "Common/text/join.h"
#include "Dependencies/json/standard_json.h"
#include "Dependencies/util/util.h"
#include "Sys/imds/provider.h"
#include "Sys/rdpinfo/rdpinfo.h"
#include "Sys/registry/registry.h"
#include "Sys/svcmgr/svcmgr.h"
#include "Sys/wmi/provider.h"
#include "Types/filesystem.h"
#include "Types/logger.h"

namespace morvath::agent::task::consolelog {

using morvath::agent::common::WriteConsole;

namespace {

// A value read for a report line: the text, or empty after the failure the
// caller logged.
std::string TextOf(const Result<morvath::sys::registry::StringValue>& v) { return v ? v->Text : std::string(); }

// Linear lookup of a billing-product code in kSqlBillingCodes. The empty view means the code names
// no SQL Server edition, and SendSqlInfo drops it.
std::string_view SqlEdition(std::string_view billingCode) {
  for (const auto& b : kSqlBillingCodes)
    if (b.Code == billingCode) return b.Edition;
  return {};
}

using morvath::common::text::Join;

}  // namespace

// The task has no fields to decode into; the tests show empty text, "null" and "{}" accepted and a
// JSON array rejected. On success the list holds exactly this one task.
Result<task::TaskList> InitializeConsoleLog(const TaskInputs& inputs, Util&) {
  auto task = std::make_shared<ConsoleLog>();
  if (auto st = DecodeInputs(inputs, *task); !st) return Fail(st.error());
  return task::TaskList{std::move(task)};
}

// The previous status and the stage are ignored. The result is always TaskStatus::Success: each
// step's failure goes to the error log and the next step still runs.
Result<TaskStatus> ConsoleLog::Execute(Util& util, const TaskStatus&, const Stage&) {
  types::Logger& log = *util.Logger;
  if (auto st = SendBreloInfo(util); !st) log.Errorf("Failed to output Brelo Info to console log: %v", st.error());
  if (auto st = SendOsInfo(util); !st) log.Errorf("Failed to output OS Info to console log: %w", st.error());

  // The identity document feeds the three instance lines and the SQL step. When it cannot be read
  // those four are skipped together, and the report goes on with the drivers.
  auto document = util.Imds->GetInstanceIdentityDocument();
  if (!document) {
    log.Errorf("Failed to get the instance identity document: %w", document.error());
  } else {
    // The result's value is itself dereferenced to reach the document, hence the double star.
    const types::InstanceIdentityDocument& doc = **document;
    WriteConsole(util, Sprintf("Brelo-ID: %s", doc.ImageID));
    WriteConsole(util, Sprintf("Instance-ID: %s", doc.InstanceID));
    WriteConsole(util, Sprintf("Instance Type: %s", doc.InstanceType));
    if (auto st = SendSqlInfo(util, doc); !st) log.Errorf("Failed to output Sql Info to console log: %w", st.error());
  }

  if (auto st = SendDriverInfo(util); !st) log.Errorf("Failed to output Driver Info to console log: %w", st.error());
  if (auto st = SendRdpInfo(util); !st) log.Errorf("Failed to output Rdp Info to console log: %w", st.error());
  if (auto st = SendFeatureStatus(util); !st)
    log.Errorf("Failed to output Feature Status Info to console log: %w", st.error());
  if (auto st = SendSormidAgentVersion(util); !st)
    log.Errorf("Failed to output SormidAgent Info to console log: %w", st.error());
  if (auto st = SendVssAgentVersion(util); !st) log.Errorf("Failed to output VSS Info to console log: %w", st.error());
  return TaskStatus::Success;
}

// Both image values are read before anything is written, so each line appears even when its read
// failed, with empty text. The version line comes before the name line. Only a missing version
// fails the step; a missing name is only logged here.
Status ConsoleLog::SendBreloInfo(Util& util) {
  types::Logger& log = *util.Logger;
  const std::string key(kMachineImageKey);
  auto name = util.Reg->GetLocalMachineStringValue(key, "BreloName");
  if (!name)
    log.Errorf("Failed to get Brelo name from registry at path '%s' with key '%s': %s", key, "BreloName",
               name.error().Message());
  auto version = util.Reg->GetLocalMachineStringValue(key, "BreloVersion");
  if (!version)
    log.Errorf("Failed to get Brelo version from registry at path '%s' with key '%s': %s", key, "BreloVersion",
               version.error().Message());
  WriteConsole(util, Sprintf("Brelo Origin Version: %v", TextOf(version)));
  WriteConsole(util, Sprintf("Brelo Origin Name: %v", TextOf(name)));
  if (!version) return Fail(version.error());
  return Ok();
}

// Keeps the text up to the second dot. For "10.0.20348" the first dot is at 2 and the second at 4,
// giving "10.0". For "10.0" there is no second dot, find returns npos and substr keeps the whole
// string. "10" has no dot at all and fails with the full version in the message.
Result<std::string> GetOsVersion(Util& util) {
  auto full = util.Wmi->GetOsVersion();
  if (!full) return Fail(full.error());
  const size_t first = full->find('.');
  if (first == std::string::npos) return Fail(Errorf("Incorrect version format: %v", *full));
  const size_t second = full->find('.', first + 1);
  return full->substr(0, second);
}

// Every read is attempted and logged on failure; the lines are written afterwards, with empty text
// for any value that failed. The step's status follows the locale read alone.
Status ConsoleLog::SendOsInfo(Util& util) {
  types::Logger& log = *util.Logger;
  auto shortVersion = GetOsVersion(util);
  if (!shortVersion) log.Errorf("Failed to get current version from registry: %w", shortVersion.error());

  const std::string key(kCurrentVersionKey);
  // Reads one value under the current-version key, logs a failure with the given format (one slot,
  // for the error) and returns the text or empty.
  auto read = [&](const char* name, const char* failure) {
    auto v = util.Reg->GetLocalMachineStringValue(key, name);
    if (!v) log.Errorf(failure, v.error());
    return TextOf(v);
  };
  const std::string buildNumber = read("CurrentBuildNumber", "Failed to get current build number from registry: %w");
  const std::string productName = read("ProductName", "Failed to get current product number from registry: %w");
  const std::string buildLabEx = read("BuildLabEx", "Failed to get current build lab ex from registry: %w");
  const std::string currentBuild = read("CurrentBuild", "Failed to get current build from registry: %w");
  auto releaseId = util.Reg->GetLocalMachineStringValue(key, "ReleaseId");
  // Newer systems have no release id: only another failure is worth a line.
  if (!releaseId && !releaseId.error().IsNotExist())
    log.Errorf("Failed to get release id from registry: %w", releaseId.error());

  // The locale comes from the current user's hive, unlike the machine values above.
  auto language = util.Reg->GetCurrentUserStringValue(std::string(kInternationalKey), "LocaleName");
  if (!language) log.Errorf("Failed to get language from registry: %w", language.error());

  // The zone facts come from the platform query, so their text depends on the host.
  const ZoneFacts zone = LocalTimeZone();

  // With version "10.0" and build "20348" the OS line reads "Microsoft Windows NT 10.0.20348". A
  // failed version leaves only the dot and the build.
  const std::string osVersion = shortVersion.value_or("");
  WriteConsole(util, Sprintf("OS: Microsoft Windows NT %v.%v", osVersion, buildNumber));
  WriteConsole(util, Sprintf("OsVersion: %v", osVersion));
  WriteConsole(util, Sprintf("OsProductName: %v", productName));
  WriteConsole(util, Sprintf("OsBuildLabEx: %v", buildLabEx));
  WriteConsole(util, Sprintf("OsCurrentBuild: %v", currentBuild));
  // The release-id line is the only one left out when its value is empty, whether the value is
  // missing or the read failed.
  if (!TextOf(releaseId).empty()) WriteConsole(util, Sprintf("OsReleaseId: %v", TextOf(releaseId)));
  WriteConsole(util, Sprintf("Language: %v", TextOf(language)));
  WriteConsole(util, Sprintf("TimeZone: %v", zone.Abbreviation));
  WriteConsole(util, Sprintf("Offset: UTC %v", zone.Offset));
  // Version() supplies the agent's own version for the launch line.
  WriteConsole(util, Sprintf("Launch: Morvath v%v", morvath::common::version::Version()));
  if (!language) return Fail(language.error());
  return Ok();
}

// Codes are mapped in document order and unknown ones are dropped. A document listing a Web code,
// an unrecognised code and a Standard code gives "SqlServerBilling: Web, Standard". A known code
// listed twice would repeat its edition. With no known code only an info line is logged, and the
// installation lookup is skipped.
Status ConsoleLog::SendSqlInfo(Util& util, const types::InstanceIdentityDocument& document) {
  std::vector<std::string> editions;
  for (const auto& code : document.BillingProducts) {
    const std::string_view edition = SqlEdition(code);
    if (!edition.empty()) editions.emplace_back(edition);
  }
  if (editions.empty()) {
    util.Logger->Info("No SQL billing codes associated with instance.");
    return Ok();
  }
  WriteConsole(util, Sprintf("SqlServerBilling: %v", Join(editions, ", ")));
  // The step's status is that of the installation lookup.
  return SendSqlInstallationVersions(util);
}

// Works in two passes. The first reads every value under the instance-names key into instance ids;
// any failure there logs and returns before a line is written. The second reads each instance's
// Setup key and writes one line per instance. It stops at the first instance missing either value,
// so earlier instances stay reported and later ones are not.
Status ConsoleLog::SendSqlInstallationVersions(Util& util) {
  types::Logger& log = *util.Logger;
  const std::string namesKey(kSqlInstanceNamesKey);
  auto names = util.Reg->ReadLocalMachineValueNames(namesKey);
  if (!names) {
    log.Errorf("Failed to get SQL registry key names: %w", names.error());
    return Fail(names.error());
  }
  std::vector<std::string> instances;
  for (const auto& name : *names) {
    auto id = util.Reg->GetLocalMachineStringValue(namesKey, name);
    if (!id) {
      log.Errorf("Failed to get SQL registry key value: %w", id.error());
      return Fail(id.error());
    }
    instances.push_back(id->Text);
  }
  for (const auto& instance : instances) {
    // For the id "MSSQL16.MSSQLSERVER" the key is the SQL Server key followed by
    // "MSSQL16.MSSQLSERVER\Setup".
    const std::string setupKey = std::string(kSqlServerKey) + instance + "\\Setup";
    auto edition = util.Reg->GetLocalMachineStringValue(setupKey, "EditionType");
    if (!edition) {
      log.Errorf("Failed to get SQL edition type: %w", edition.error());
      return Fail(edition.error());
    }
    auto patch = util.Reg->GetLocalMachineStringValue(setupKey, "PatchLevel");
    if (!patch) {
      log.Errorf("Failed to get SQL patch level: %w", patch.error());
      return Fail(patch.error());
    }
    // The patch level comes first, then the edition text as stored, as in "v16.0.4105.2, Web
    // Edition".
    WriteConsole(util, Sprintf("SqlServerInstall: v%v, %v", patch->Text, edition->Text));
  }
  return Ok();
}

// Writes the console line in all three outcomes. A read value shows as its number. A read that
// fails with the file-not-found code shows as "registry key not found" and only logs an info line.
// Any other error shows as "error caught" and is the only case that returns a failure, built with
// the value name and path and returned after the line is written.
Status SendNvmePersistentReservationsInfo(Util& util, const std::string& subComponent) {
  const std::string key(kNvmeDeviceParametersKey);
  const std::string name(kPersistentReservationsValue);
  auto value = util.Reg->GetLocalMachineIntegerValue(key, name);
  std::string shown;
  MaybeError failure;
  if (value) {
    shown = std::to_string(value->Number);
  } else if (value.error().HasCode(morvath::sys::registry::kErrorFileNotFound)) {
    util.Logger->Infof("Registry key '%s' at path '%s' not found", name, key);
    shown = "registry key not found";
  } else {
    shown = "error caught";
    failure = Errorf("Failed to get key '%s' at path '%s': %w", name, key, value.error());
  }
  WriteConsole(util, Sprintf("SubComponent: %s; EnableSCSIPersistentReservations: %s", subComponent, shown));
  if (failure) return Fail(*failure);
  return Ok();
}

// Writes three groups of lines in fixed order: storage, then paravirtual and network, then
// graphics. WMI failures in the first two groups are only logged, and the loops run over whatever
// rows the query left. Only the graphics query's status becomes the step's result.
Status ConsoleLog::SendDriverInfo(Util& util) {
  types::Logger& log = *util.Logger;
  morvath::sys::wmi::Provider& wmi = *util.Wmi;

  // Storage. Each "name vVersion" once per run, whatever the query repeats.
  std::set<std::string> reported;
  std::vector<Win32_PnPSignedDriver> storage;
  if (auto st = wmi.Query(std::string(kStorageDriverQuery), storage); !st)
    log.Errorf("Error while reading NVMe info,%w", st.error());
  for (const auto& driver : storage) {
    // A row counts as the maker's driver when its device name contains the driver name; otherwise
    // only the inbox INF qualifies. The name check wins, so a maker-named device on the inbox INF
    // is labelled as the maker's and merges with the maker line of the same version.
    const bool maker = driver.DeviceName.find(kNvmeDriverName) != std::string::npos;
    if (!maker && driver.InfName != kInboxNvmeInf) continue;
    const std::string text = Sprintf("%v v%v", maker ? "Velk NVMe Driver" : "Inbox NVMe Driver", driver.DriverVersion);
    // insert returns false for a text already reported. Skipping here also skips the reservation
    // line, so each maker version gets exactly one pair of lines.
    if (!reported.insert(text).second) continue;
    WriteConsole(util, "Driver: " + text);
    if (maker) {
      // The driver version is passed as the sub-component label. A reservation failure is logged
      // and does not stop the loop.
      if (auto st = SendNvmePersistentReservationsInfo(util, driver.DriverVersion); !st)
        log.Errorf("Failed to output EnableSCSIPersistentReservations info to console log: %v", st.error());
    }
  }

  // Paravirtual and network drivers.
  auto writeDrivers = [&](const std::vector<Win32_PnPSignedDriver>& drivers) {
    for (const auto& d : drivers) WriteConsole(util, Sprintf("Driver: %v v%v", d.Description, d.DriverVersion));
  };
  // Whether the package version can be read selects the branch. If it can, one package line is
  // written and the network query leaves out the paravirtual adapters. If it cannot, per-device
  // storage drivers are listed and the full network query runs.
  auto pvVersion = util.Reg->GetLocalMachineStringValue(std::string(kPvDriverKey), "Version");
  std::vector<Win32_PnPSignedDriver> net;
  if (!pvVersion) {
    std::vector<Win32_PnPEntity> entities;
    if (auto st = wmi.Query(std::string(kXenStorageEntityQuery), entities); !st)
      log.Errorf("Error while reading PVDrivers info,%w", st.error());
    // With no entity, including after a failed entity query, the all-drivers listing is never
    // queried.
    if (!entities.empty()) {
      // One listing of every signed driver, looked up by device id.
      std::vector<Win32_PnPSignedDriver> all;
      if (auto st = wmi.Query(std::string(kAllSignedDriversQuery), all); !st)
        log.Errorf("Error while reading PVDrivers info,%w", st.error());
      // The pointers into all stay valid because all is not changed after this point. Equal device
      // ids keep their insertion order in the multimap, so the drivers come out entity by entity
      // and, within an entity, in listing order.
      std::multimap<std::string, const Win32_PnPSignedDriver*> byDevice;
      for (const auto& d : all) byDevice.emplace(d.DeviceID, &d);
      for (const auto& entity : entities) {
        auto [first, last] = byDevice.equal_range(entity.DeviceID);
        for (auto it = first; it != last; ++it)
          WriteConsole(util, Sprintf("Driver: %v v%v", it->second->Description, it->second->DriverVersion));
      }
    }
    // The full network query runs whatever the entity results were.
    if (auto st = wmi.Query(std::string(kNetDriverQuery), net); !st)
      log.Errorf("Error while reading PVDrivers info,%w", st.error());
  } else {
    WriteConsole(util, Sprintf("Driver: %v v%v", "Velk PV Driver Package", pvVersion->Text));
    if (auto st = wmi.Query(std::string(kNetDriverWithoutPvQuery), net); !st)
      log.Errorf("Error while reading PVDrivers info,%w", st.error());
  }
  // Runs once, for the network rows of either branch.
  writeDrivers(net);

  // Graphics.
  std::vector<Win32_VideoController> video;
  auto videoStatus = wmi.Query(std::string(kVideoControllerQuery), video);
  if (!videoStatus) log.Errorf("Error while reading VideoController info,%w", videoStatus.error());
  for (const auto& v : video) WriteConsole(util, Sprintf("Driver: %v v%v", v.Name, v.DriverVersion));
  // The video status is returned even after its lines were written; it is the only driver query
  // whose failure fails the step.
  return videoStatus;
}

// Hands the info log and the console writer to PrintRdpInfo, together with WMI and the clock. The
// step's status is PrintRdpInfo's.
Status ConsoleLog::SendRdpInfo(Util& util) {
  return morvath::sys::rdpinfo::PrintRdpInfo([&](const std::string& text) { util.Logger->Info(text); },
                               [&](const std::string& text) { WriteConsole(util, text); }, *util.Wmi, *util.Clock);
}

// A failed feature query is the only failure this step returns. No row, or a first row whose
// install state is not kFeatureInstalled, writes nothing. An installed feature gives its line and
// then the state of the vmms service. When the status query reports an error, a failure line is
// written and the state shows as Stopped.
Status ConsoleLog::SendFeatureStatus(Util& util) {
  std::vector<Win32_OptionalFeature> features;
  if (auto st = util.Wmi->Query(std::string(kHyperVFeatureQuery), features); !st) return st;
  if (features.empty() || features.front().InstallState != kFeatureInstalled) return Ok();
  WriteConsole(util, "Microsoft-Hyper-V feature is installed.");
  auto status = util.Svc->GetServiceStatus(std::string(kHyperVService));
  morvath::sys::svcmgr::State state = status.Current;
  if (status.Err) {
    WriteConsole(util, "Failed to get service status for vmms.");
    state = morvath::sys::svcmgr::Stopped;
  }
  WriteConsole(util, Sprintf("Microsoft-Hyper-V is %v", morvath::sys::svcmgr::ToString(state)));
  return Ok();
}

// The service key's Version is preferred. Only when that read fails is the DisplayVersion under
// the product code's uninstall entry tried. When both fail nothing is written and the second
// read's error is returned.
Status ConsoleLog::SendSormidAgentVersion(Util& util) {
  auto version = util.Reg->GetLocalMachineStringValue(std::string(kSormidServiceKey), "Version");
  if (!version) {
    version = util.Reg->GetLocalMachineStringValue(std::string(kUninstallKey) + std::string(kSormidProductCode),
                                                   "DisplayVersion");
    if (!version) return Fail(version.error());
  }
  WriteConsole(util, Sprintf("Sormid: Talvern Sormid Agent v%v", version->Text));
  return Ok();
}

// A missing manifest is not a failure: it is logged as info and the step succeeds without a line.
// Any other read error, or text the JSON unmarshaller rejects, is returned, and no line is
// written.
Status ConsoleLog::SendVssAgentVersion(Util& util) {
  auto bytes = util.File->ReadFile(morvath::common::config::Paths().VssManifestPath);
  if (!bytes) {
    if (bytes.error().IsNotExist()) {
      util.Logger->Info("VSS manifest file not found. Skip step to write VSS agent version to the console.");
      return Ok();
    }
    return Fail(bytes.error());
  }
  VssManifest manifest;
  if (auto st = util.Json->UnmarshalInto(*bytes, manifest); !st) return st;
  WriteConsole(util, Sprintf("Velk VSS Version: %v", manifest.Version));
  return Ok();
}

// Works in three tiers. The universal names map to "UTC". A name with no space and no lower-case
// letter is kept as is, as "CET" is; the empty name passes this test too and returns empty.
// Otherwise each word gives its first character, upper-cased, when it is a letter. "W. Europe
// Standard Time" gives W, E, S and T, so "WEST"; the dot is not at a word start and is skipped.
std::string ZoneAbbreviation(std::string_view zoneName) {
  for (auto universal : kUniversalZoneNames)
    if (zoneName == universal) return std::string(kUniversalZoneAbbreviation);
  const bool oneWord = zoneName.find(' ') == std::string_view::npos;
  const bool upper = std::none_of(zoneName.begin(), zoneName.end(),
                                  [](char c) { return std::islower(static_cast<unsigned char>(c)) != 0; });
  if (oneWord && upper) return std::string(zoneName);
  std::string out;
  bool atWordStart = true;
  // A word whose first character is not a letter contributes nothing, because any non-space
  // character clears atWordStart.
  for (char c : zoneName) {
    if (c == ' ') {
      atWordStart = true;
      continue;
    }
    if (atWordStart && std::isalpha(static_cast<unsigned char>(c)))
      out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    atWordStart = false;
  }
  return out;
}

// The sign comes from the input and the digits from its absolute value. For -330, m is 330, 330/60
// is 5 and 330%60 is 30, giving "-0530"; 0 gives "+0000". Offsets under 100 hours keep the
// five-character form.
std::string FormatUtcOffset(int minutesEastOfUtc) {
  const int m = std::abs(minutesEastOfUtc);
  return (minutesEastOfUtc < 0 ? "-" : "+") + Sprintf("%02d%02d", m / 60, m % 60);
}

}  // namespace morvath::agent::task::consolelog
