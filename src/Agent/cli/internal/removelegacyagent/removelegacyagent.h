// The hidden `internal remove-legacy-agent` command: moves an instance from
// one of the two older launch agents (Morvath v1, a PowerShell module driven
// by scheduled tasks, or Pellix, a service with its own installer) to this
// agent. It backs up the older agent's files (and v1's scheduled tasks),
// removes it and puts this agent's wallpaper shortcuts in place of the older
// wallpaper scripts. With both older agents present nothing is changed.
//
// The older agents' folders lie under ProgramData, which ordinary users may
// write to, so nothing here follows a link out of them: the file-system
// facade neither walks nor deletes through a junction or symbolic link, and
// the Pellix uninstaller runs only from the Pellix program folder and with
// the expected signer's verified signature.
#pragma once

#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "Agent/cli/framework/command.h"
#include "Dependencies/util/util.h"
#include "Types/clock.h"
#include "Types/error.h"

namespace morvath::sys::trust {
class Manager;
}  // namespace morvath::sys::trust

namespace morvath::agent::cli::internal::removelegacyagent {

inline constexpr const char* kMorvathV1Label = "Morvath v1";
inline constexpr const char* kPellixLabel = "Pellix";
// The scheduled tasks of Morvath v1 in the Task Scheduler's root folder.
inline constexpr const char* kMorvathV1TaskPrefix = "\\Talvern Morvath - ";
inline constexpr const char* kUninstallKey64 = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
inline constexpr const char* kUninstallKey32 = "SOFTWARE\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
inline constexpr const char* kPellixDisplayName = "PellixService";
// The uninstaller's arguments: quiet, and the Sormid agent stays installed.
inline const std::vector<std::string> kPellixUninstallArguments = {"/q", "/uninstall", "/s",
                                                                   "ALLOWSORMIDAGENTUNINSTALL=no"};
// The subject name of the certificate that signs the Pellix uninstaller.
inline constexpr const char* kPellixSigner = "Talvern";
// How long one uninstaller may run, and how often it is looked at.
inline constexpr Duration kUninstallTimeout = std::chrono::minutes(10);
inline constexpr Duration kUninstallPollInterval = std::chrono::seconds(1);
// The attributes that the new wallpaper shortcuts show.
inline const std::vector<std::string> kWallpaperAttributes = {
    "hostName", "instanceId", "privateIpAddress", "publicIpAddress", "instanceSize",
    "availabilityZone", "architecture", "memory", "network"};
// The two Morvath v1 wallpaper scripts in each user's Startup folder.
inline constexpr const char* kStartupDir = "AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Startup";
inline const std::vector<std::string> kMorvathV1WallpaperScripts = {"RunWallpaperSetupInit.cmd",
                                                                    "RunWallpaperSetup.cmd"};

// One backed-up scheduled task.
struct MorvathV1Task {
  std::string taskName;    // the task's full path
  std::string backupFile;  // its exported definition
};

// What a run works with: the dependency record, the stream that receives the
// progress lines, the signature check of the uninstallers and its bounds.
struct Deps {
  morvath::dependencies::util::Util& util;
  std::ostream& out;
  morvath::sys::trust::Manager& trust;
  Duration uninstallTimeout = kUninstallTimeout;
  Duration uninstallPollInterval = kUninstallPollInterval;
};

std::unique_ptr<::morvath::agent::cli::framework::Command> ConstructCommand(morvath::dependencies::util::Util& util);

// Opens the log files, runs removeLegacyAgent with the production signature
// check, and ends the process with exit code 1 ("Error removing legacy agent:
// ..." on standard error) when it failed.
void runCmd(morvath::dependencies::util::Util& util);

// Detection and dispatch.
Status removeLegacyAgent(Deps& deps);

// The versions; empty when the agent is absent.
std::string getMorvathV1Version(Deps& deps);
std::string getPellixVersion(Deps& deps);
// The PowerShell statement that prints the version of the module manifest in
// `moduleDir`, which stands in a single-quoted literal.
std::string MorvathV1VersionCommand(const std::string& moduleDir);

Status migrateMorvathV1(Deps& deps);
Status migratePellix(Deps& deps);

Status backupLegacyLaunchAgent(Deps& deps, const std::string& label, const std::string& prefix,
                               const std::vector<std::pair<std::string, std::string>>& folders);
Status createBackupZip(Deps& deps, const std::string& label, const std::string& backupFolder,
                       const std::string& folder, const std::string& zipName);

Status deregisterScheduledTasks(Deps& deps);
Result<std::vector<std::string>> listMorvathV1ScheduledTasks(Deps& deps);
Result<std::vector<MorvathV1Task>> backupMorvathV1ScheduledTasks(Deps& deps, const std::vector<std::string>& paths);
Result<MorvathV1Task> backupTask(Deps& deps, const std::string& task, const std::string& folder);
Status deleteMorvathV1ScheduledTasks(Deps& deps, const std::vector<std::string>& paths);
Status deleteTask(Deps& deps, const std::string& task);
Status rollbackMorvathV1ScheduledTasks(Deps& deps, const std::vector<MorvathV1Task>& tasks);
Status rollbackTask(Deps& deps, const MorvathV1Task& task);

void removeFolderRecursively(Deps& deps, const std::string& label, const std::string& folder);
Status removeMorvathV1Paths(Deps& deps);
Result<std::vector<std::string>> getMorvathV1WallpaperFiles(Deps& deps);
void deleteFiles(Deps& deps, const std::vector<std::string>& paths);
Status deleteFile(Deps& deps, const std::string& path);

Status uninstallPellix(Deps& deps);
Result<std::vector<std::string>> getUninstallExes(Deps& deps, const std::string& key);
std::string getUninstallExe(Deps& deps, const std::string& key, const std::string& name);
Status runPellixUninstalls(Deps& deps, const std::vector<std::string>& uninstallers);
// Runs one uninstaller after its checks and waits for it within the bound.
Status runPellixUninstall(Deps& deps, const std::string& uninstaller);

void createWallpaperShortcuts(Deps& deps);

}  // namespace morvath::agent::cli::internal::removelegacyagent
