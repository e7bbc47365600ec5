// Preparing the machine for imaging: the answer file's first-boot commands and
// locale, the settings an image must not carry, the agent's state and logs
// removed, the information wallpaper taken down, and Windows' Sysprep started.
// The file clean-up is shared with the `reset` command.
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "Agent/service/service.h"
#include "Dependencies/util/util.h"
#include "Types/clock.h"
#include "Types/error.h"
#include "Types/runner.h"

namespace morvath::types {
class AclManager;
class FileSystem;
class Logger;
}  // namespace morvath::types
namespace morvath::sys::registry {
class Provider;
}
namespace morvath::sys::wmi {
class Provider;
}
namespace morvath::sys::user {
class Provider;
}

namespace morvath::agent::sysprep {

// The management agent's service, disabled in the image.
inline constexpr std::string_view kSormidServiceName = "TalvernSormidAgent";
inline constexpr std::string_view kTerminalServerKey = "SYSTEM\\CurrentControlSet\\Control\\Terminal Server";
inline constexpr std::string_view kDenyTsConnectionsName = "fDenyTSConnections";
// The default user profile's locale, under HKEY_USERS.
inline constexpr std::string_view kInternationalKey = ".DEFAULT\\Control Panel\\International";
inline constexpr std::string_view kLocaleNameValue = "LocaleName";

inline constexpr std::string_view kRunSynchronousPath =
    "//settings[@pass='specialize']/component[@name='Microsoft-Windows-Deployment']/RunSynchronous/"
    "RunSynchronousCommand";
inline constexpr std::string_view kLocalePaths[] = {
    "//settings[@pass='oobeSystem']/component[@name='Microsoft-Windows-International-Core']/InputLocale",
    "//settings[@pass='oobeSystem']/component[@name='Microsoft-Windows-International-Core']/SystemLocale",
    "//settings[@pass='oobeSystem']/component[@name='Microsoft-Windows-International-Core']/UILanguage",
    "//settings[@pass='oobeSystem']/component[@name='Microsoft-Windows-International-Core']/UserLocale",
};

// The clean-up retries a file in use every 250 ms for 5 s.
inline constexpr Duration kCleanTimeout = std::chrono::seconds(5);
inline constexpr Duration kCleanInterval = std::chrono::milliseconds(250);

struct fileToDelete {
  std::string filePath;
  // In use: retried and in the end an error (true), or skipped with a line (false).
  bool failWhenInUse = true;
};

// What the preparation changed that keeps administrators out of a machine
// that is not imaged after all: each set only once it was changed, holding
// the earlier value.
struct LockoutSettings {
  std::optional<uint32_t> SormidStartType;
  std::optional<uint32_t> DenyTsConnections;
};

// The two first-boot commands of the answer file. The name sits in double
// quotes (an account name never holds one), so no name can add arguments.
std::string AdministratorActivationCommand(std::string_view administrator);
std::string RandomizePasswordCommand(std::string_view agentExePath, std::string_view administrator);

// The line of a `--block` given on the command line: the flag does nothing.
inline constexpr std::string_view kBlockDeprecated =
    "Flag --block has been deprecated, behavior is the same with and without the flag.";

// Ends the process unless the agent's boot run is over (codes 0, 1 and 5 of
// `check`, asked to block until the service has stopped), or is itself waiting
// for this command (the "attached" execution mode: then nothing is asked).
// Production: morvath::agent::service::CheckStatus.
void assertAgentNotRunning(const std::string& commandName, const morvath::agent::service::StatusCheck& check);

// The whole `sysprep` command after its checks.
Status SysprepCmd(morvath::dependencies::util::Util& util, bool shutdown, bool clean);

// Every preparation step; `changed` receives the lock-out settings changed.
Status SetupSystemForSysprep(morvath::dependencies::util::Util& util, bool clean, LockoutSettings& changed);

// Puts the changed lock-out settings back, logging each.
void RestoreLockoutSettings(morvath::dependencies::util::Util& util, const LockoutSettings& changed);

// The first-boot commands and the empty locale values of the answer file,
// edited in place. The file is used only when only the administering accounts
// may change it and its folder.
Status EditUnattend(types::FileSystem& files, types::AclManager& acl, morvath::sys::wmi::Provider& wmi,
                    morvath::sys::registry::Provider& registry, const std::string& path);

// Closes the logger's files when `clean` is set and a logger is given, then
// deletes the state files (and with `clean` the logs).
Status CleanFiles(bool clean, types::FileSystem& files, types::Logger* logger, Clock& clock);

// The clean-up list: the three state files, and with `clean` the agent's and
// Windows setup's logs.
std::deque<fileToDelete> cleanUpList(bool clean);

// Deletes the list from its head, retrying a file in use; what is left stays
// in the list.
Status deleteFiles(types::FileSystem& files, Clock& clock, std::deque<fileToDelete>& list, Duration total,
                   Duration interval);

// Deletes a file unless it does not exist.
Status deleteFile(types::FileSystem& files, const std::string& path);

// Takes the information wallpaper down: the user's own picture back when the
// rendered one is shown, the rendered picture and every logon shortcut deleted
// (none through a linked Startup folder, which gets a warning instead).
Status clearWallpaper(types::FileSystem& files, morvath::sys::user::Provider& users, types::Logger& logger);

// The Sysprep run, not started.
types::Command GetSysprepCommand(bool shutdown, const std::string& sysprepPath, const std::string& unattendPath);

// Runs Sysprep and waits for it.
types::OutputResult ExecuteSysprep(morvath::dependencies::util::Util& util, types::Command& command);

}  // namespace morvath::agent::sysprep
