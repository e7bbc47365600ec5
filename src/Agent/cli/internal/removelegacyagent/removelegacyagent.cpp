/*
 * Implements `internal remove-legacy-agent`, which finds which legacy launch agent is installed
 * and migrates it. Morvath v1 is found through its PowerShell module manifest and Pellix through
 * its config CLI. A migration first zips the agent's folders into a new temporary folder. It then
 * removes the agent itself: for v1 it exports and deletes its scheduled tasks, re-creating them
 * from the exports if a delete fails; for Pellix it runs the uninstallers listed in the registry
 * once their folder and signature check out. Failures up to this point abort the migration, while
 * the later folder and file removals and the wallpaper shortcuts only print their errors. All work
 * goes through Deps: the util's runner, file system, registry, WMI, clock and logger, the output
 * stream and the signature checker.
 */
#include "Agent/cli/internal/removelegacyagent/removelegacyagent.h"

#include <iostream>
#include <set>

#include "Agent/common/common.h"
#include "Dependencies/logger/logger.h"
#include "Agent/wallpaper/shortcuts.h"
#include "Common/config/paths.h"
#include "Types/format.h"
#include "Common/runner/command_line.h"
#include "Common/runner/real_runner.h"
#include "Common/scope/scope_exit.h"
#include "Common/text/ascii.h"
#include "Common/text/join.h"
#include "Common/text/powershell.h"
#include "Sys/registry/registry.h"
#include "Sys/trust/trust.h"
#include "Sys/wmi/provider.h"
#include "Types/filesystem.h"
#include "Types/logger.h"
#include "Types/runner.h"

namespace morvath::agent::cli::internal::removelegacyagent {
namespace {

namespace config = morvath::common::config;

// Each progress line is flushed at once, so the output stays in step with the work that follows
// it.
void Line(Deps& deps, const std::string& text) { deps.out << text << "\n" << std::flush; }

// Whether `path` lies strictly inside `folder` (both cleaned, compared
// without regard to case as Windows does).
bool IsInside(const std::string& path, const std::string& folder) {
  const std::string p = morvath::common::text::ToLowerAscii(config::CleanPath(path));
  std::string f = morvath::common::text::ToLowerAscii(config::CleanPath(folder));
  // An empty or "." folder contains nothing, so it matches no path instead of every relative one.
  if (f.empty() || f == ".") return false;
  if (f.back() != '\\') f += '\\';
  return p.size() > f.size() && p.compare(0, f.size(), f) == 0;
}

// The exported definitions of tasks that run under an account with a stored
// password carry no password: schtasks cannot re-create them from it alone.
bool NeedsStoredPassword(const std::string& definition) {
  // A plain text search for the exact LogonType elements of the exported XML.
  return definition.find("<LogonType>Password</LogonType>") != std::string::npos ||
         definition.find("<LogonType>InteractiveTokenOrPassword</LogonType>") != std::string::npos;
}

// Runs schtasks from the configured path. Failure shows as Err on the result and is left to the
// caller.
types::OutputResult RunSchtasks(Deps& deps, std::vector<std::string> args) {
  types::Command command = types::Command::New(config::Paths().SchtasksExe, std::move(args));
  return deps.util.Runner->Output(command);
}

}  // namespace

// Up to one positional argument is accepted, but the run ignores it. util is captured by reference
// for runCmd.
std::unique_ptr<morvath::agent::cli::framework::Command> ConstructCommand(morvath::dependencies::util::Util& util) {
  auto cmd = std::make_unique<morvath::agent::cli::framework::Command>("remove-legacy-agent");
  cmd->Short = "Remove Pellix or Morvath v1.";
  cmd->Long = "Remove legacy launch agent currently installed, Pellix or Morvath v1.";
  cmd->Args = morvath::agent::cli::framework::MaximumNArgs(1);
  cmd->RunE = [&util](morvath::agent::cli::framework::Command&, const morvath::agent::cli::framework::ArgList&) -> Status {
    runCmd(util);
    return Ok();
  };
  return cmd;
}

void runCmd(morvath::dependencies::util::Util& util) {
  // The log files are opened before any migration step, so the logger calls made later write to
  // them.
  morvath::dependencies::logger::InitializeFileLogger(*util.Logger, *util.File, util.Permission.get());
  // The signature checker is bound to the Pellix signer and is used only before running an
  // uninstaller.
  morvath::sys::trust::Management trust(kPellixSigner);
  Deps deps{util, std::cout, trust};
  auto st = removeLegacyAgent(deps);
  // The message is built only on failure. Assert receives the outcome and that text.
  morvath::agent::common::Assert(st.has_value(),
                                 st ? std::string() : Sprintf("Error removing legacy agent: %v", st.error()));
}

Status removeLegacyAgent(Deps& deps) {
  Line(deps, "Detecting launch agent");
  // The session serves the Morvath v1 version query, which runs inside it.
  if (auto st = deps.util.Runner->StartPsSession(); !st)
    return Fail(Errorf("Error starting PowerShell session: %w", st.error()));
  // The session only answered questions; a failure to end it changes nothing
  // of the migration's outcome.
  const morvath::common::scope::ScopeExit endSession([&runner = *deps.util.Runner] { (void)runner.EndPsSession(); });

  // An empty version means the query failed or printed no full line. "0.0" is also taken as not
  // installed.
  const std::string v1Version = getMorvathV1Version(deps);
  const bool v1Installed = !v1Version.empty() && v1Version != "0.0";
  const std::string pellixVersion = getPellixVersion(deps);
  const bool pellixInstalled = !pellixVersion.empty();

  // Both agents present is refused before any backup or removal.
  if (v1Installed && pellixInstalled)
    return Fail(Error("more than one agent detected; only one should be installed"));
  if (v1Installed) {
    Line(deps, Sprintf("Currently installed agent is '%s', version '%s'", kMorvathV1Label, v1Version));
    return migrateMorvathV1(deps);
  }
  if (pellixInstalled) {
    Line(deps, Sprintf("Currently installed agent is '%s', version '%s'", kPellixLabel, pellixVersion));
    return migratePellix(deps);
  }
  Line(deps, "No legacy launch agent detected");
  return Ok();
}

// The PowerShell text loads Morvath.psd1 from moduleDir, converts its ModuleVersion into
// System.Version and prints it. PsSingleQuoted prepares moduleDir for use inside the single
// quotes.
std::string MorvathV1VersionCommand(const std::string& moduleDir) {
  return Sprintf("Import-LocalizedData -BaseDirectory '%s' ", morvath::common::text::PsSingleQuoted(moduleDir)) +
         "-FileName 'Morvath.psd1' -BindingVariable moduleManifest;" +
         "$morvathVersion = New-Object System.Version($($moduleManifest.Get_Item('ModuleVersion')));" +
         "$morvathVersion.ToString()";
}

std::string getMorvathV1Version(Deps& deps) {
  auto run = deps.util.Runner->RunCmdInPsSession(MorvathV1VersionCommand(config::Paths().LegacyLaunchModuleDir));
  if (run.Err) {
    Line(deps, Sprintf("Could not get Morvath v1 version: %v", *run.Err));
    return "";
  }
  // Only the first line is used, and output with no line feed at all counts as no version. For
  // "2.1.0\r\n" the cut gives "2.1.0\r", which TrimSpace turns into "2.1.0".
  const size_t lineEnd = run.Stdout.find('\n');
  if (lineEnd == std::string::npos) return "";
  return morvath::common::runner::TrimSpace(std::string_view(run.Stdout).substr(0, lineEnd));
}

std::string getPellixVersion(Deps& deps) {
  types::Command command = types::Command::New(config::Paths().LegacyConfigCliPath, {"--pellix-version"});
  auto out = deps.util.Runner->Output(command);
  // Any runner error counts as Pellix not installed. Otherwise the trimmed output is the version,
  // and an empty one also means not installed.
  if (out.Err) return "";
  return morvath::common::runner::TrimSpace(out.Output);
}

// Backup and task removal are fatal and come first, so that nothing is deleted without a backup.
// The folder, file and shortcut steps after them only print their errors.
Status migrateMorvathV1(Deps& deps) {
  const auto& paths = config::Paths();
  Line(deps, "Migrating Morvath v1");
  if (auto st = backupLegacyLaunchAgent(deps, kMorvathV1Label, "MorvathV1Backup", {{paths.LegacyLaunchDir, "Morvath"}});
      !st)
    return Fail(Errorf("Error backing up Morvath v1: %w", st.error()));
  if (auto st = deregisterScheduledTasks(deps); !st)
    return Fail(Errorf("Error deleting Morvath v1 scheduled tasks: %w", st.error()));
  Line(deps, "Successfully deleted Morvath v1 scheduled tasks");
  // The root folder is removed only after its scheduled tasks are gone.
  removeFolderRecursively(deps, "Morvath v1 root folder", paths.LegacyLaunchDir);
  if (auto st = removeMorvathV1Paths(deps); !st) Line(deps, Sprintf("Error removing Morvath v1 files: %v", st.error()));
  createWallpaperShortcuts(deps);
  return Ok();
}

Status migratePellix(Deps& deps) {
  const auto& paths = config::Paths();
  Line(deps, "Migrating Pellix");
  if (auto st = backupLegacyLaunchAgent(deps, kPellixLabel, "PellixBackup",
                                        {{paths.LegacyConfigServiceDir, "PellixService"},
                                         {paths.LegacyConfigDataDir, "Pellix"}});
      !st)
    return Fail(Errorf("Error backing up Pellix: %w", st.error()));
  // The folders are removed only after the uninstall step succeeds.
  if (auto st = uninstallPellix(deps); !st) return Fail(Errorf("Error uninstalling Pellix: %w", st.error()));
  removeFolderRecursively(deps, "Pellix file folder", paths.LegacyConfigServiceDir);
  removeFolderRecursively(deps, "Pellix data folder", paths.LegacyConfigDataDir);
  // A failure to delete the shortcut is only printed as a warning.
  if (auto st = deleteFile(deps, paths.LegacyConfigShortcutPath); !st) Line(deps, Sprintf("Warning: %v:", st.error()));
  createWallpaperShortcuts(deps);
  return Ok();
}

// All of one agent's zips go into a single new temporary folder. The first folder that fails stops
// the backup.
Status backupLegacyLaunchAgent(Deps& deps, const std::string& label, const std::string& prefix,
                               const std::vector<std::pair<std::string, std::string>>& folders) {
  auto backupFolder = deps.util.File->TempDir("", prefix);
  if (!backupFolder) return Fail(Errorf("Error creating '%s' backup folder: %w", label, backupFolder.error()));
  for (const auto& [folder, zipName] : folders) {
    if (auto st = createBackupZip(deps, label, *backupFolder, folder, zipName); !st)
      return Fail(Errorf("Error backing up '%s': %w", folder, st.error()));
  }
  return Ok();
}

Status createBackupZip(Deps& deps, const std::string& label, const std::string& backupFolder,
                       const std::string& folder, const std::string& zipName) {
  // The walk lists no link and enters none, so the archive holds only what
  // lies in the folder itself.
  auto [files, err] = deps.util.File->GetFilesInPath(folder);
  if (err) return Fail(Errorf("Error getting list of files under '%s' root folder '%s': %w", label, folder, *err));
  // One zip per folder, named after zipName, for example "PellixService.zip" inside the backup
  // folder.
  const std::string zipPath = config::JoinPath({backupFolder, zipName + ".zip"});
  if (auto st = deps.util.File->ZipFiles(zipPath, files); !st)
    return Fail(Errorf("Error zipping '%s' files under root folder '%s': %w", label, folder, st.error()));
  Line(deps, Sprintf("Successfully backed up '%s' at '%s'", folder, zipPath));
  return Ok();
}

// Tasks are listed, all of them backed up, then all deleted. When a delete fails, every backed-up
// task is rolled back. If the rollback also fails, the delete error is only printed and the
// rollback error is returned; otherwise the delete error is returned.
Status deregisterScheduledTasks(Deps& deps) {
  auto paths = listMorvathV1ScheduledTasks(deps);
  if (!paths) return Fail(Errorf("Error getting Morvath v1 scheduled tasks: %w", paths.error()));
  // With no matching tasks the list prints as '' and the backup and delete steps run over an empty
  // list.
  Line(deps, Sprintf("Currently registered Morvath v1 scheduled tasks: '%s'", morvath::common::text::Join(*paths, ", ")));
  auto backedUp = backupMorvathV1ScheduledTasks(deps, *paths);
  if (!backedUp) return Fail(Errorf("Error backing up Morvath v1 scheduled tasks: %w", backedUp.error()));
  auto deleted = deleteMorvathV1ScheduledTasks(deps, *paths);
  if (deleted) return Ok();
  const std::string message = Sprintf("Error deleting Morvath v1 scheduled tasks: %v", deleted.error());
  // For tasks A and B where deleting B fails, the rollback re-creates A, whose query no longer
  // finds it, and skips B, which still exists.
  if (auto st = rollbackMorvathV1ScheduledTasks(deps, *backedUp); !st) {
    Line(deps, message);
    return Fail(Errorf("Error rolling back Morvath v1 scheduled tasks: %w", st.error()));
  }
  return Fail(Error::Wrap(message, deleted.error()));
}

// Lists every scheduled task path from the root "\" and keeps those that start with
// kMorvathV1TaskPrefix. rfind at position 0 is a starts-with test.
Result<std::vector<std::string>> listMorvathV1ScheduledTasks(Deps& deps) {
  auto all = deps.util.Wmi->GetScheduledTaskPaths(*deps.util.Logger, "\\");
  if (!all) return Fail(Errorf("Failed to get scheduled tasks under root path: %w", all.error()));
  std::vector<std::string> kept;
  for (const auto& path : *all)
    if (path.rfind(kMorvathV1TaskPrefix, 0) == 0) kept.push_back(path);
  return kept;
}

// Every export goes into one temporary folder. The first task that fails aborts the backup, so no
// task is deleted on a partial backup.
Result<std::vector<MorvathV1Task>> backupMorvathV1ScheduledTasks(Deps& deps, const std::vector<std::string>& paths) {
  const std::string prefix = "MorvathV1ScheduledTasksBackup";
  auto folder = deps.util.File->TempDir("", prefix);
  if (!folder) return Fail(Errorf("Error creating temporary folder '%s': %w", prefix, folder.error()));
  Line(deps, Sprintf("Backing up Morvath v1 scheduled tasks in '%s'", *folder));
  std::vector<MorvathV1Task> tasks;
  for (const auto& path : paths) {
    auto task = backupTask(deps, path, *folder);
    if (!task) return Fail(task.error());
    tasks.push_back(std::move(*task));
  }
  Line(deps, "Successfully backed up Morvath v1 scheduled tasks");
  return tasks;
}

Result<MorvathV1Task> backupTask(Deps& deps, const std::string& task, const std::string& folder) {
  types::FileSystem& files = *deps.util.File;
  const std::string backupPath = config::JoinPath({folder, Sprintf("%s-backup.xml", task)});
  const std::string errorPath = config::JoinPath({folder, Sprintf("%s-backup-error.xml", task)});
  // A task name is no path: it must not carry its export out of the folder.
  if (config::ParentPath(backupPath) != config::CleanPath(folder) ||
      config::ParentPath(errorPath) != config::CleanPath(folder))
    return Fail(Errorf("Error creating back up file '%s': %w", backupPath,
                       Error("the task name does not name a file in the backup folder")));
  auto backupFile = files.Create(backupPath);
  if (!backupFile) return Fail(Errorf("Error creating back up file '%s': %w", backupPath, backupFile.error()));
  // If the error file cannot be created the handle stays empty. The export still runs, and the
  // check of its error output is skipped.
  types::FileHandle errorFile;
  if (auto made = files.Create(errorPath)) {
    errorFile = *made;
  } else {
    Line(deps, Sprintf("Error creating error output file '%s': %v", errorPath, made.error()));
  }

  const std::string failure = Sprintf("Error exporting task '%s' to backup file '%s': ", task, backupPath);
  // schtasks /query /xml writes the task's XML definition into the backup file and any error text
  // into the error file.
  if (auto st = deps.util.Runner->RunCommandAndOutputToFile(config::Paths().SchtasksExe, {"/query", "/xml", "/tn", task},
                                                            {}, *backupFile, errorFile);
      !st)
    return Fail(Error::Wrap(failure + st.error().Message(), st.error()));
  if (errorFile) {
    // Any text in the error file counts as a failed export, even when the command itself
    // succeeded. An error file that cannot be read is ignored.
    if (auto text = files.ReadFileToUTF8(errorPath); text && !text->empty()) return Fail(Error(failure + *text));
  }
  // Without a definition there would be nothing to roll back to.
  auto definition = files.ReadFileToUTF8(backupPath);
  if (!definition) return Fail(Error::Wrap(failure + definition.error().Message(), definition.error()));
  // A definition made only of blanks, tabs and line ends counts as empty.
  if (definition->find_first_not_of(" \t\r\n") == std::string::npos)
    return Fail(Error(failure + "the exported definition is empty"));
  return MorvathV1Task{task, backupPath};
}

// Stops at the first failure, so the tasks before it are already deleted and the ones after it are
// untouched.
Status deleteMorvathV1ScheduledTasks(Deps& deps, const std::vector<std::string>& paths) {
  for (const auto& path : paths)
    if (auto st = deleteTask(deps, path); !st) return st;
  return Ok();
}

Status deleteTask(Deps& deps, const std::string& task) {
  if (auto out = RunSchtasks(deps, {"/delete", "/tn", task, "-f"}); out.Err)
    return Fail(Errorf("Error deleting task '%s': %w", task, *out.Err));
  Line(deps, Sprintf("Successfully deleted '%s' task", task));
  return Ok();
}

// Every task is tried even after one fails. The errors are gathered one per line into a single
// error.
Status rollbackMorvathV1ScheduledTasks(Deps& deps, const std::vector<MorvathV1Task>& tasks) {
  std::string errors;
  for (const auto& task : tasks)
    if (auto st = rollbackTask(deps, task); !st) errors += Sprintf("%v\n", st.error());
  if (!errors.empty()) return Fail(Error(errors));
  Line(deps, "Successfully rolled back Morvath v1 scheduled tasks");
  return Ok();
}

Status rollbackTask(Deps& deps, const MorvathV1Task& task) {
  // A successful query means the task still exists, for example because its delete was never
  // reached, so it is left as it is.
  if (auto query = RunSchtasks(deps, {"/query", "/tn", task.taskName}); !query.Err) {
    Line(deps, Sprintf("Skipping rollback for '%s', task already exists", task.taskName));
    return Ok();
  }
  if (auto create = RunSchtasks(deps, {"/create", "/xml", task.backupFile, "/tn", task.taskName}); create.Err) {
    // Name the task, so an administrator knows what to re-create by hand.
    auto definition = deps.util.File->ReadFileToUTF8(task.backupFile);
    // The definition is read only to explain the failure. If it cannot be read, no reason is
    // added.
    const std::string why = definition && NeedsStoredPassword(*definition)
                                ? " (it runs under an account whose password the export does not hold)"
                                : "";
    Line(deps, Sprintf("Scheduled task '%s' could not be re-created%s; its definition is in '%s'", task.taskName,
                       why, task.backupFile));
    deps.util.Logger->Errorf("Scheduled task '%s' could not be re-created%s; its definition is in '%s'",
                             task.taskName, why, task.backupFile);
    return Fail(Errorf("Error re-creating task '%s': %w", task.taskName, *create.Err));
  }
  Line(deps, Sprintf("Successfully re-created '%s' task", task.taskName));
  return Ok();
}

// Failure is only printed and the caller carries on.
void removeFolderRecursively(Deps& deps, const std::string& label, const std::string& folder) {
  if (auto st = deps.util.File->RemoveAll(folder); !st)
    Line(deps, Sprintf("Error removing '%s' '%s': %v", label, folder, st.error()));
}

// Gathers the per-user startup scripts, the legacy wallpaper paths and the launch shortcut, and
// deletes them with warnings only. It fails, deleting nothing, only when the user list cannot be
// read.
Status removeMorvathV1Paths(Deps& deps) {
  auto scripts = getMorvathV1WallpaperFiles(deps);
  if (!scripts) return Fail(scripts.error());
  std::vector<std::string> paths = std::move(*scripts);
  const auto& p = config::Paths();
  paths.insert(paths.end(), p.LegacyWallpaperPaths.begin(), p.LegacyWallpaperPaths.end());
  paths.push_back(p.LegacyLaunchShortcutPath);
  deleteFiles(deps, paths);
  return Ok();
}

// Builds candidate paths. Every script name from kMorvathV1WallpaperScripts is added under each
// user's startup folder, whether the file is there or not, and deleteFile later skips those that
// are missing.
Result<std::vector<std::string>> getMorvathV1WallpaperFiles(Deps& deps) {
  auto users = morvath::agent::wallpaper::GetUsers(*deps.util.File);
  if (!users) return Fail(users.error());
  std::vector<std::string> files;
  for (const auto& user : *users) {
    const std::string startup = config::JoinPath({config::Paths().UsersDir, user, kStartupDir});
    // Users whose startup folder cannot be stat'ed get no paths.
    if (!deps.util.File->Stat(startup)) continue;
    for (const auto& script : kMorvathV1WallpaperScripts) files.push_back(config::JoinPath({startup, script}));
  }
  return files;
}

void deleteFiles(Deps& deps, const std::vector<std::string>& paths) {
  for (const auto& path : paths)
    if (auto st = deleteFile(deps, path); !st) Line(deps, Sprintf("Warning: %v:", st.error()));
}

// A missing path succeeds silently. Only a path found present is deleted, and a failed presence
// check is an error.
Status deleteFile(Deps& deps, const std::string& path) {
  auto present = deps.util.File->IsPathPresent(path);
  if (!present) return Fail(Errorf("Can't verify path for file '%s': %w", path, present.error()));
  if (!*present) return Ok();
  Line(deps, Sprintf("Start removing '%s'", path));
  if (auto st = deps.util.File->Delete(path); !st) return Fail(Errorf("Error removing file '%s': %w", path, st.error()));
  Line(deps, "Finished removing file");
  return Ok();
}

Status uninstallPellix(Deps& deps) {
  std::vector<std::string> uninstallers;
  // Both registry views are searched. A view that cannot be listed is printed and skipped, and the
  // step fails only when no uninstaller is found in either view.
  for (const auto& [key, label] : {std::pair{kUninstallKey64, "64bit"}, std::pair{kUninstallKey32, "32bit"}}) {
    auto found = getUninstallExes(deps, key);
    if (!found) {
      Line(deps, Sprintf("Error getting '%s' uninstall path: %v", label, found.error()));
      continue;
    }
    uninstallers.insert(uninstallers.end(), found->begin(), found->end());
  }
  if (uninstallers.empty()) return Fail(Error("Could not find any uninstall executable for Pellix"));
  return runPellixUninstalls(deps, uninstallers);
}

// Subkeys that do not yield an uninstaller path are dropped without a message.
Result<std::vector<std::string>> getUninstallExes(Deps& deps, const std::string& key) {
  auto names = deps.util.Reg->GetLocalMachineSubKeyNames(key);
  if (!names) return Fail(Errorf("Error getting local machine registry keys under '%s': %w", key, names.error()));
  std::vector<std::string> out;
  for (const auto& name : *names)
    if (std::string exe = getUninstallExe(deps, key, name); !exe.empty()) out.push_back(std::move(exe));
  return out;
}

std::string getUninstallExe(Deps& deps, const std::string& key, const std::string& name) {
  const std::string subkey = key + "\\" + name;
  auto displayName = deps.util.Reg->GetLocalMachineStringValue(subkey, "DisplayName");
  // DisplayName must equal kPellixDisplayName exactly, case included.
  if (!displayName || displayName->Text != kPellixDisplayName) return "";
  auto uninstall = deps.util.Reg->GetLocalMachineStringValue(subkey, "UninstallString");
  if (!uninstall) return "";
  const size_t at = uninstall->Text.find("/uninstall");
  // Entries whose UninstallString does not contain "/uninstall" are not used.
  if (at == std::string::npos) return "";
  std::string exe = morvath::common::runner::TrimSpace(std::string_view(uninstall->Text).substr(0, at));
  const size_t first = exe.find_first_not_of('"');
  if (first == std::string::npos) return "";
  return exe.substr(first, exe.find_last_not_of('"') - first + 1);
}

Status runPellixUninstalls(Deps& deps, const std::vector<std::string>& uninstallers) {
  std::string errors;
  // Both registry views often name the same program; it runs once.
  std::set<std::string> done;
  for (const auto& uninstaller : uninstallers) {
    if (!done.insert(morvath::common::text::ToLowerAscii(config::CleanPath(uninstaller))).second) continue;
    if (auto st = runPellixUninstall(deps, uninstaller); !st) errors += Sprintf("%v\n", st.error());
  }
  if (errors.empty()) return Ok();
  return Fail(Error(Sprintf("Error uninstalling Pellix: %s", errors)));
}

// Refuses an uninstaller outside the Pellix program folder or without a verified signature. It
// then starts the program with fixed arguments, polls until it exits or the deadline passes, and
// collects its result with Wait.
Status runPellixUninstall(Deps& deps, const std::string& uninstaller) {
  // The registry names the program; only the Pellix program folder, which
  // ordinary users cannot write, and the maker's signature make it one to run
  // with administrator rights.
  const std::string& programDir = config::Paths().LegacyConfigServiceDir;
  if (!IsInside(uninstaller, programDir))
    return Fail(Error(Sprintf("refusing uninstaller '%s': it is not in the Pellix program folder '%s'", uninstaller,
                              programDir)));
  if (!deps.trust.VerifySignature(uninstaller))
    return Fail(Error(Sprintf("refusing uninstaller '%s': its signature does not verify as the expected signer's",
                              uninstaller)));

  // The arguments from the registry are discarded in favour of kPellixUninstallArguments.
  types::Command command = types::Command::New(uninstaller, kPellixUninstallArguments);
  // The composed line is what gets printed. If it cannot be composed, the uninstaller is not
  // started.
  auto line = morvath::common::runner::ComposeCommandLine(command.Args);
  if (!line) return Fail(Errorf("error starting uninstaller '%s': %w", uninstaller, line.error()));
  Line(deps, Sprintf("Running uninstallation command '%s'", *line));
  if (auto st = deps.util.Runner->Start(command); !st)
    return Fail(Errorf("error starting uninstaller '%s': %w", uninstaller, st.error()));
  Clock& clock = *deps.util.Clock;
  // The deadline and the poll interval both come from Deps, and all timing goes through the util's
  // clock.
  const TimePoint deadline = clock.Now() + deps.uninstallTimeout;
  for (;;) {
    auto exited = deps.util.Runner->Exited(command);
    if (!exited) return Fail(Errorf("error waiting for uninstaller '%s': %w", uninstaller, exited.error()));
    if (*exited) break;
    // Left running: the folders stay until an uninstaller has finished.
    if (clock.Now() >= deadline)
      return Fail(Error(Sprintf("uninstaller '%s' did not finish within %v", uninstaller, deps.uninstallTimeout)));
    clock.Sleep(deps.uninstallPollInterval);
  }
  // Wait runs only after Exited has reported the end, and any error it returns fails the
  // uninstall.
  if (auto st = deps.util.Runner->Wait(command); !st)
    return Fail(Errorf("uninstaller '%s' failed: %w", uninstaller, st.error()));
  return Ok();
}

void createWallpaperShortcuts(Deps& deps) {
  const std::string& picture = config::Paths().WallpaperImagePath;
  // The shortcuts run the wallpaper command at every logon; without the
  // picture each of those runs fails.
  if (auto present = deps.util.File->IsPathPresent(picture); !present || !*present) {
    Line(deps, Sprintf("Warning: wallpaper picture '%s' does not exist; the wallpaper set at logon will fail until it does",
                       picture));
    deps.util.Logger->Warnf("Wallpaper picture '%s' does not exist; the wallpaper set at logon will fail until it does",
                            picture);
  }
  // A failure to create the shortcuts is only printed, and the migration still succeeds.
  if (auto st = morvath::agent::wallpaper::CreateWallpaperShortcuts(deps.util, picture, kWallpaperAttributes, false, {});
      !st)
    Line(deps, Sprintf("Error creating wallpaper shortcut files: %v", st.error()));
}

}  // namespace morvath::agent::cli::internal::removelegacyagent
