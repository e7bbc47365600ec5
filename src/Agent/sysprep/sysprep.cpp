/*
 * Prepares a Windows machine for imaging and then starts Sysprep on it. SysprepCmd runs
 * SetupSystemForSysprep first and, only if that succeeds, builds and runs the Sysprep command. The
 * setup edits the answer file, disables the Sormid service and hibernation, checks that
 * Sysprep.exe exists, refuses remote desktop, deletes state and log files and takes the
 * information wallpaper down. Only the answer file, a missing Sysprep.exe and the remote desktop
 * write end the setup with an error; the other steps are only logged. The LockoutSettings that the
 * setup fills step by step go to RestoreLockoutSettings whenever the setup or the Sysprep run
 * fails.
 */
#include "Agent/sysprep/sysprep.h"

#include <pugixml.hpp>

#include <iostream>

#include "Agent/common/common.h"
#include "Agent/state/state.h"
#include "Agent/task/hibernation/hibernation.h"
#include "Agent/wallpaper/shortcuts.h"
#include "Common/config/paths.h"
#include "Types/format.h"
#include "Common/retry/retry.h"
#include "Common/syserror/syserror.h"
#include "Common/text/ascii.h"
#include "Sys/acl/acl.h"
#include "Sys/registry/registry.h"
#include "Sys/svcmgr/svcmgr.h"
#include "Sys/user/user.h"
#include "Sys/wmi/provider.h"
#include "Types/acl_manager.h"
#include "Types/filesystem.h"
#include "Types/logger.h"

namespace morvath::agent::sysprep {

namespace config = morvath::common::config;
using morvath::dependencies::util::Util;

namespace {

constexpr std::string_view kBaseWallpaperName = "QarnWallpaper.jpg";
constexpr std::string_view kRenderedWallpaperName = "QarnWallpaper_Info.jpg";

// Replaces whatever character data the element holds by `text`, placed first
// so that it is the element's text as the file system facade reads it.
void SetElementText(pugi::xml_node element, const std::string& text) {
  // The next sibling is taken before the removal, because a removed node can no longer be walked
  // from.
  for (pugi::xml_node child = element.first_child(); child;) {
    pugi::xml_node next = child.next_sibling();
    // Only text and CDATA nodes go: comments and child elements stay. For `<Path><!-- note
    // -->old</Path>` the result is the new text followed by the comment.
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) element.remove_child(child);
    child = next;
  }
  // Prepending rather than appending puts the new text ahead of any kept comment, so a reader of
  // the first text child gets it.
  element.prepend_child(pugi::node_pcdata).set_value(text.c_str());
}

// The answer file is run by Windows Setup as SYSTEM: only the accounts that
// administer the machine may have written it or be able to replace it.
Status CheckUnattendPermissions(types::AclManager& acl, const std::string& path) {
  // On failure the wrapped error names the owner, or the account that may change the file or its
  // folder, or says that the security could not be read.
  if (auto st = morvath::sys::acl::CheckAdministratorsOnly(acl, path); !st)
    return Fail(Errorf("unattend.xml has unsafe permissions: %w", st.error()));
  return Ok();
}

// Joins with single spaces, for example {"a", "b"} gives "a b" and an empty vector gives "". A
// separator is added only once `out` is non-empty, so a leading empty word adds no space: {"",
// "x"} gives "x".
std::string Joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

}  // namespace

void assertAgentNotRunning(const std::string& commandName, const morvath::agent::service::StatusCheck& check) {
  // In attached mode `check` is never called, so nothing is asked of the service.
  if (morvath::agent::service::IsAttachedExecutionMode()) return;
  // The `true` asks the check to block until the service has stopped, and Assert ends the process
  // when the status code is not one that allows the command to go on.
  morvath::agent::service::assertIsStoppedInjectable(commandName, true, check, morvath::agent::common::Assert);
}

std::string AdministratorActivationCommand(std::string_view administrator) {
  // The name is inserted as it is, inside double quotes. Characters such as & or < reach the XML
  // unchanged here and are escaped only when the document is written.
  return Sprintf("net user \"%s\" /ACTIVE:YES /LOGONPASSWORDCHG:NO /EXPIRES:NEVER /PASSWORDREQ:YES", administrator);
}

std::string RandomizePasswordCommand(std::string_view agentExePath, std::string_view administrator) {
  return Sprintf("\"%s\" internal randomize-password --username \"%s\"", agentExePath, administrator);
}

Status SysprepCmd(Util& util, bool shutdown, bool clean) {
  // %t prints a bool as true or false, for example "shutdown: true clean: false".
  std::cout << Sprintf("Sysprep sub-command: shutdown: %t clean: %t\n", shutdown, clean) << std::flush;
  // Starts empty; each field is set only by a step that really changed the setting, so the restore
  // touches nothing else.
  LockoutSettings changed;
  if (auto st = SetupSystemForSysprep(util, clean, changed); !st) {
    // The restore also runs when the setup stops part way. For example, if Sysprep.exe is missing
    // after the Sormid service was disabled, the service gets its old start type back.
    RestoreLockoutSettings(util, changed);
    return Fail(Errorf("Error setting up system for sysprep: %v", st.error()));
  }
  const auto& paths = config::Paths();
  types::Command command = GetSysprepCommand(shutdown, paths.SysprepExePath, paths.UnattendPath);
  // A non-zero exit also arrives as run.Err, for example "exit status 5", and the settings are
  // then put back.
  if (auto run = ExecuteSysprep(util, command); run.Err) {
    RestoreLockoutSettings(util, changed);
    return Fail(Errorf("Error executing sysprep command: %v", *run.Err));
  }
  return Ok();
}

Status SetupSystemForSysprep(Util& util, bool clean, LockoutSettings& changed) {
  types::Logger& log = *util.Logger;
  const auto& paths = config::Paths();
  log.Info("Preparing items to run Sysprep.");

  // First step: if it fails, nothing else has been changed yet and `changed` stays empty.
  if (auto st = EditUnattend(*util.File, *util.Permission, *util.Wmi, *util.Reg, paths.UnattendPath); !st) {
    return Fail(st.error());
  }

  // Read before the change, so that it can be restored. If the read fails, no earlier value is
  // recorded and the start type is left disabled.
  const auto earlierStart = util.Svc->GetServiceStartType(std::string(kSormidServiceName));
  // A failure here, such as the service not being installed, is only logged and the preparation
  // goes on.
  if (auto st = util.Svc->UpdateService(std::string(kSormidServiceName), morvath::sys::svcmgr::StartDisabled); !st) {
    log.Errorf("Cannot disable Sormid service: %w", st.error());
  } else if (!earlierStart.Err) {
    // Recorded only when the disable succeeded and the earlier start type was read.
    changed.SormidStartType = earlierStart.Type;
  }

  // Hibernation failures are logged and do not stop the preparation.
  if (auto st = morvath::agent::task::hibernation::DisableHibernation(util); !st) {
    log.Errorf("Cannot disable hibernation with err: %w", st.error());
  }

  // Only a not-found error stops the setup here; any other Stat error lets it go on. It stops
  // before the remote desktop change, so at this point only the Sormid start type can need
  // restoring.
  if (auto info = util.File->Stat(paths.SysprepExePath); !info && util.File->IsNotExist(info.error())) {
    log.Errorf("Sysprep.exe not found: %w", info.error());
    return Fail(info.error());
  }

  // Read before the write below, so that the earlier value can be restored if Sysprep does not
  // run.
  const auto earlierDeny =
      util.Reg->GetLocalMachineIntegerValue(std::string(kTerminalServerKey), std::string(kDenyTsConnectionsName));
  // Writing 1 to fDenyTSConnections refuses remote desktop connections. A failed write ends the
  // setup before any state file or log is deleted.
  if (auto st = util.Reg->SetLocalMachineDwordValue(std::string(kTerminalServerKey),
                                                    std::string(kDenyTsConnectionsName), 1);
      !st) {
    log.Errorf("Failed to disable RDP connections: %w", st.error());
    return Fail(st.error());
  }
  if (earlierDeny) {
    // The registry number is narrowed to the 32 bits that a DWORD holds.
    changed.DenyTsConnections = static_cast<uint32_t>(earlierDeny->Number);
  } else {
    // Remote desktop stays refused if Sysprep fails: nothing says it was allowed.
    log.Warnf("The earlier value of %s cannot be read, so it cannot be restored: %v", kDenyTsConnectionsName,
              earlierDeny.error());
  }

  // The logger pointer is passed so that with `clean` its open files are closed first. Clean-up
  // errors are only logged.
  if (auto st = CleanFiles(clean, *util.File, util.Logger.get(), *util.Clock); !st) {
    log.Errorf("Error cleaning files: %w", st.error());
  }
  // A wallpaper failure is logged, and the setup still succeeds.
  if (auto st = clearWallpaper(*util.File, *util.User, log); !st) {
    log.Errorf("Error clearing wallpaper: %w", st.error());
  }
  return Ok();
}

void RestoreLockoutSettings(Util& util, const LockoutSettings& changed) {
  types::Logger& log = *util.Logger;
  // An empty optional means that the setup never changed this value, so it is left as it is.
  if (changed.DenyTsConnections) {
    const uint32_t value = *changed.DenyTsConnections;
    if (auto st = util.Reg->SetLocalMachineDwordValue(std::string(kTerminalServerKey),
                                                      std::string(kDenyTsConnectionsName), value);
        !st) {
      log.Errorf("Failed to restore %s to %d: %w", kDenyTsConnectionsName, value, st.error());
    } else {
      log.Infof("Restored %s to %d", kDenyTsConnectionsName, value);
    }
  }
  if (changed.SormidStartType) {
    // For example, a service that was automatic is restored with start type 2.
    const uint32_t type = *changed.SormidStartType;
    if (auto st = util.Svc->UpdateService(std::string(kSormidServiceName), type); !st) {
      log.Errorf("Failed to restore the start type of the Sormid service to %d: %w", type, st.error());
    } else {
      log.Infof("Restored the start type of the Sormid service to %d", type);
    }
  }
}

Status EditUnattend(types::FileSystem& files, types::AclManager& acl, morvath::sys::wmi::Provider& wmi,
                    morvath::sys::registry::Provider& registry, const std::string& path) {
  // A missing file and any other Stat error give different messages; neither touches the file.
  if (auto info = files.Stat(path); !info) {
    if (files.IsNotExist(info.error())) return Fail(Errorf("Unattend.xml file not found at path '%s'", path));
    return Fail(Errorf("Error checking Unattend.xml file at path '%s': %v", path, info.error()));
  }
  // The permission check runs before the file is read, so a file with unsafe permissions is
  // neither parsed nor rewritten.
  if (auto st = CheckUnattendPermissions(acl, path); !st) return Fail(st.error());

  pugi::xml_document doc;
  if (auto st = files.ReadXmlFromFile(doc, path); !st) return Fail(Errorf("Failed to read unattend.xml: %w", st.error()));

  // In the tests, the account whose SID ends in -500 is returned; with no such account the call
  // fails with "administrator account not found".
  auto administrator = wmi.GetAdministrator();
  if (!administrator) return Fail(Errorf("Failed to get administrator account: %w", administrator.error()));
  const std::string command1 = AdministratorActivationCommand(*administrator);
  const std::string command2 = RandomizePasswordCommand(config::Paths().AgentExePath, *administrator);

  // The path names the specialize pass of the Deployment component, so RunSynchronous commands of
  // other passes, such as oobeSystem, are never edited.
  for (const pugi::xpath_node& found : doc.select_nodes(std::string(kRunSynchronousPath).c_str())) {
    pugi::xml_node command = found.node();
    pugi::xml_node order = command.child("Order");
    if (!order) continue;
    // The text is compared as a whole string: "01" or " 1" matches neither number, and such a
    // command is left as it is.
    const std::string number = files.FindXmlElementText(order);
    // Order 1 gets the activation command and Order 2 the password command; any other order is
    // skipped.
    const std::string* text = number == "1" ? &command1 : number == "2" ? &command2 : nullptr;
    if (text == nullptr) continue;
    // Setup needs a Path to run anything; one missing is added.
    pugi::xml_node target = command.child("Path");
    // A command that has an Order but no Path gets a Path appended at its end.
    if (!target) target = command.append_child("Path");
    SetElementText(target, *text);
  }

  // A failure here returns before the write, so all edits made so far stay in memory and the file
  // is unchanged.
  auto locale = registry.GetUsersStringValue(std::string(kInternationalKey), std::string(kLocaleNameValue));
  if (!locale) return Fail(Errorf("Failed to get locale: %w", locale.error()));
  for (std::string_view localePath : kLocalePaths) {
    for (const pugi::xpath_node& found : doc.select_nodes(std::string(localePath).c_str())) {
      // Only empty values are filled, and an element that holds nothing but a comment counts as
      // empty. Values that are already set, such as de-DE, are kept.
      if (files.FindXmlElementText(found.node()).empty()) SetElementText(found.node(), locale->Text);
    }
  }

  // The only write, made after every check and edit: each earlier failure leaves the file byte for
  // byte as it was.
  if (auto st = files.WriteXmlToFile(doc, path); !st) return Fail(Errorf("Failed to write unattend.xml: %w", st.error()));
  return Ok();
}

// The list is ordered for deleteFiles, which works from its head.
std::deque<fileToDelete> cleanUpList(bool clean) {
  const auto& paths = config::Paths();
  std::deque<fileToDelete> list;
  // Where the boot run's state code keeps them, so that it reads their
  // absence as this reset.
  for (const auto& statePath : morvath::agent::state::CurrentStateFile().ResetFilePaths()) list.push_back({statePath, true});
  // Without `clean`, only the state files are deleted.
  if (!clean) return list;
  for (const std::string* log :
       {&paths.AgentLogPath, &paths.ErrLogPath, &paths.ConsoleLogPath, &paths.BenchLogPath, &paths.TelemetryLogPath}) {
    // Agent logs are also set to fail when in use; CleanFiles closes the logger's own files before
    // this list is built.
    list.push_back({*log, true});
  }
  for (std::string_view setupLog : {"Panther/setupact.log", "Panther/setuperr.log"}) {
    // Windows setup logs may be held by the system, so one in use is skipped rather than failing
    // the clean-up.
    list.push_back({config::JoinPath({paths.SysprepDir, setupLog}), false});
  }
  for (std::string_view setupLog :
       {"setupact.log", "setuperr.log", "UnattendGC/setupact.log", "UnattendGC/setuperr.log"}) {
    list.push_back({config::JoinPath({paths.PantherDir, setupLog}), false});
  }
  return list;
}

// Returns the error of the first file that could not be deleted; a file that does not exist is not
// an error.
Status CleanFiles(bool clean, types::FileSystem& files, types::Logger* logger, Clock& clock) {
  if (clean && logger != nullptr) {
    // A log file left open shows below as a file in use, with its path.
    (void)logger->CloseFiles(files);
  }
  // The list is built after the logs are closed, and deleteFiles consumes it from the front.
  std::deque<fileToDelete> list = cleanUpList(clean);
  return deleteFiles(files, clock, list, kCleanTimeout, kCleanInterval);
}

Status deleteFiles(types::FileSystem& files, Clock& clock, std::deque<fileToDelete>& list, Duration total,
                   Duration interval) {
  // The lambda holds the list by reference, so each retry resumes at the head that failed, and
  // files already deleted are not tried again.
  auto attempt = [&]() -> morvath::common::retry::Attempt<bool> {
    while (!list.empty()) {
      const fileToDelete& entry = list.front();
      auto st = deleteFile(files, entry.filePath);
      if (st) {
        list.pop_front();
        continue;
      }
      // Any error other than a sharing violation is returned in the last slot and ends the retries
      // at once, with no sleep.
      if (!st.error().HasCode(morvath::common::syserror::kErrorSharingViolation)) {
        return {false, std::nullopt, Errorf("Failed to delete '%s': %w", entry.filePath, st.error())};
      }
      // A file in use that must not stay is returned in the middle slot, which the backoff retries
      // until `total` runs out.
      if (entry.failWhenInUse) {
        return {false, Errorf("Failed to delete '%s' because it is in use.", entry.filePath), std::nullopt};
      }
      // A file in use that may stay is reported on stdout and dropped, and the loop moves on to
      // the next file.
      std::cout << Sprintf("File is in use, can't delete: '%s'\n", entry.filePath) << std::flush;
      list.pop_front();
    }
    // Success only once the list is empty.
    return {true, std::nullopt, std::nullopt};
  };
  // With the 250 ms interval and 5 s total used by CleanFiles, the tests see 20 sleeps, each of
  // exactly the interval.
  auto outcome = morvath::common::retry::RetryWithExponentialBackoff<bool>(attempt, nullptr, interval, std::nullopt,
                                                                           total, clock, 1);
  // When the time runs out, the error of the last attempt is returned, for example "Failed to
  // delete '<path>' because it is in use."
  if (outcome.err) return Fail(*outcome.err);
  return Ok();
}

Status deleteFile(types::FileSystem& files, const std::string& path) {
  // A file that is already gone counts as deleted. Any other Stat error falls through to Delete,
  // which reports its own error.
  if (auto info = files.Stat(path); !info && files.IsNotExist(info.error())) return Ok();
  return files.Delete(path);
}

Status clearWallpaper(types::FileSystem& files, morvath::sys::user::Provider& users, types::Logger& logger) {
  auto current = users.GetCurrentWallpaperPath();
  if (!current) return Fail(current.error());
  auto user = users.GetCurrentUser();
  if (!user) return Fail(user.error());
  // Both pictures are looked for in the user's AppData\Local: the base copy and the rendered
  // information picture.
  const std::string baseCopy = config::JoinPath({user->HomeDir, "AppData\\Local", kBaseWallpaperName});
  const std::string rendered = config::JoinPath({user->HomeDir, "AppData\\Local", kRenderedWallpaperName});

  auto missing = [&files](const std::string& p) {
    auto info = files.Stat(p);
    return !info && files.IsNotExist(info.error());
  };
  // The system may report the path in another spelling than the one set.
  const bool showsRendered = !current->empty() && morvath::common::text::EqualFold(config::CleanPath(*current),
                                                                                    config::CleanPath(rendered));
  // The user's own picture is set back only when both files exist and the rendered one is
  // currently shown. If that call fails, the function returns before the rendered picture is
  // deleted.
  if (!missing(baseCopy) && !missing(rendered) && showsRendered) {
    if (auto st = users.SetWallpaperFromFile(baseCopy); !st) return Fail(st.error());
  }
  // The rendered picture is deleted whether or not it was shown.
  if (auto st = deleteFile(files, rendered); !st) return Fail(st.error());
  // According to the tests, failures on several shortcuts come back together in one error.
  return morvath::agent::wallpaper::RunFnOnWallpaperShortcutPaths(files, logger, deleteFile);
}

types::Command GetSysprepCommand(bool shutdown, const std::string& sysprepPath, const std::string& unattendPath) {
  // Command::New puts the executable path first in Args; then come /oobe, /quit or /shutdown,
  // /generalize and /unattend:<path>.
  return types::Command::New(sysprepPath, {"/oobe", shutdown ? "/shutdown" : "/quit", "/generalize",
                                           Sprintf("/unattend:%s", unattendPath)});
}

types::OutputResult ExecuteSysprep(Util& util, types::Command& command) {
  types::Logger& log = *util.Logger;
  log.Info("Run sysprep");
  // Args begins with the executable path, so the logged line shows the whole command.
  log.Infof("Sysprep command: %s", Joined(command.Args));
  // Output waits for Sysprep to end; a failed start or a non-zero exit is returned in Err.
  types::OutputResult result = util.Runner->Output(command);
  // The joined arguments are wrapped in brackets in the error line only.
  if (result.Err) log.Errorf("Error running sysprep command '%s': %w", "[" + Joined(command.Args) + "]", *result.Err);
  return result;
}

}  // namespace morvath::agent::sysprep
