/*
 * Tests the hidden remove-legacy-agent command by running removeLegacyAgent on a Machine built
 * from fakes (files, registry, WMI task list, program runner, clock, logger and signature check),
 * staged with one or both older agents. Each test queues the runner's answers in the order the run
 * starts programs, so a queue out of step with that order makes the wrong call receive an answer.
 * EnqueuePs answers the PowerShell session, Enqueue answers started programs in turn, and
 * OnProgram binds an answer to one program path. The checks read the returned error text, the
 * progress lines in out_, the schtasks arguments, the written archives and which files remain.
 */
#include "Agent/cli/internal/removelegacyagent/removelegacyagent.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "Common/config/paths.h"
#include "Common/fs/zip_reader.h"
#include "Common/process/stop.h"
#include "TestSupport/fake_trust.h"
#include "TestSupport/fake_util.h"
#include "TestSupport/test_paths.h"

namespace morvath::agent::cli::internal::removelegacyagent {
namespace {

namespace config = morvath::common::config;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Response = testing::FakeRunner::Response;


using morvath::testing::Answer;
// An answer with empty output and error streams that ends with the given exit code.
Response ExitCode(types::ExitCode code) { return Answer("", "", code); }
// The program never starts: its start reports `why`, so the run sees a start error rather than an
// exit code.
Response StartFails(const char* why) {
  Response r;
  r.StartError = Error(why);
  return r;
}
// A negative PollsBeforeExit keeps the process from ever reporting an exit, which drives an
// uninstaller into its timeout.
Response NeverEnds() {
  Response r;
  r.PollsBeforeExit = -1;
  return r;
}

// All three carry kMorvathV1TaskPrefix; InstallMorvathV1 mixes them with "\\Other - Task" and
// "\\Talvern Morvath-NoBlank", which lack the " - " after the name and must be left alone.
const std::string kTask1 = "\\Talvern Morvath - Startup";
const std::string kTask2 = "\\Talvern Morvath - Wallpaper";
const std::string kTask3 = "\\Talvern Morvath - Userdata";

// A machine made of fakes with the older agents' installations on it.
struct Machine {
  // Reads config::Paths() at each call, so it returns the paths in effect at that moment, here
  // those the fixture's paths_ sets.
  const config::PathValues& P() const { return config::Paths(); }

  // The progress lines written so far.
  std::vector<std::string> Lines() const {
    // getline also yields a last line that has no trailing newline, so a progress line without one
    // is still counted.
    std::vector<std::string> lines;
    std::istringstream in(out_.str());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  bool Wrote(const std::string& line) const {
    // Whole-line equality, not a substring match: the expected text must be the complete line.
    auto lines = Lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  // Morvath v1 as installed: its data folder, three tasks and one that is
  // not its own, wallpaper scripts in two profiles, pictures and shortcut.
  void InstallMorvathV1() {
    // The manifest that the v1 version query reads; the session's answer for it is queued at the
    // end of this method.
    f_.file->AddFile(config::JoinPath({P().LegacyLaunchModuleDir, "Morvath.psd1"}), "@{ ModuleVersion = '1.4' }");
    f_.file->AddFile(config::JoinPath({P().LegacyLaunchDir, "Scripts", "Startup.ps1"}), "startup");
    // Listed in this order, so exports and deletions are expected in kTask1, kTask2, kTask3 order,
    // and the two non-matching names in between must be skipped.
    f_.wmi->Backend().SetTaskPaths("\\", {kTask1, "\\Other - Task", kTask2, "\\Talvern Morvath-NoBlank", kTask3});
    // Both profiles get both scripts; "bob" below has only NTUSER.DAT, so 2 profiles x 2 scripts +
    // 2 pictures + 1 shortcut gives the 7 removals counted in MigratesMorvathV1WithBackupsInOrder.
    for (const char* user : {"alice", "Default"}) {
      const std::string startup = config::JoinPath({P().UsersDir, user, kStartupDir});
      for (const auto& script : kMorvathV1WallpaperScripts) f_.file->AddFile(config::JoinPath({startup, script}), "x");
    }
    f_.file->AddFile(config::JoinPath({P().UsersDir, "bob", "NTUSER.DAT"}), "");
    for (const auto& picture : P().LegacyWallpaperPaths) f_.file->AddFile(picture, "jpg");
    f_.file->AddFile(P().LegacyLaunchShortcutPath, "lnk");
    // The new wallpaper picture is present, so no missing-picture warning is written.
    f_.file->AddFile(P().WallpaperImagePath, "jpg");
    f_.runner->EnqueuePs(Answer("1.4\r\n"));
    // The first program the run starts is the Pellix tool: absent.
    f_.runner->Enqueue(StartFails("file not found"));
  }

  // Pellix as installed: both folders, its settings shortcut and one
  // uninstall entry in each registry view that name the same program.
  std::string InstallPellix(bool trusted = true) {
    // The uninstaller lies inside the Pellix program folder, the only place the run accepts one
    // from.
    const std::string uninstaller = config::JoinPath({P().LegacyConfigServiceDir, "PellixSetup.exe"});
    f_.file->AddFile(P().LegacyConfigCliPath, "cli");
    f_.file->AddFile(uninstaller, "setup");
    f_.file->AddFile(config::JoinPath({P().LegacyConfigDataDir, "config", "pellix.xml"}), "<x/>");
    f_.file->AddFile(P().LegacyConfigShortcutPath, "lnk");
    f_.file->AddFile(P().WallpaperImagePath, "jpg");
    // {A}, {C} and {D} share the display name and name the same program, quoted or not; {B} has
    // another display name. With these four entries the run is expected to start that program
    // exactly once.
    AddUninstallEntry(kUninstallKey64, "{A}", "PellixService", "\"" + uninstaller + "\" /uninstall /q");
    AddUninstallEntry(kUninstallKey64, "{B}", "PellixService Helper", "\"" + uninstaller + "\" /uninstall");
    AddUninstallEntry(kUninstallKey64, "{C}", "PellixService", "\"" + uninstaller + "\" /remove");
    AddUninstallEntry(kUninstallKey32, "{D}", "PellixService", uninstaller + " /uninstall");
    // The fake signature check accepts only paths registered with Trust; passing false leaves the
    // uninstaller unsigned.
    if (trusted) trust_.Trust(uninstaller);
    // An empty line from the session means no Morvath v1.
    f_.runner->EnqueuePs(Answer("\r\n"));
    // Padded with blanks and a line end; the detection is expected to report '4.2.1'.
    f_.runner->OnProgram(P().LegacyConfigCliPath, Answer(" 4.2.1 \r\n"));
    return uninstaller;
  }
  void AddUninstallEntry(const std::string& key, const std::string& name, const std::string& displayName,
                         const std::string& uninstallString) {
    f_.reg->SetString(key + "\\" + name, "DisplayName", displayName);
    f_.reg->SetString(key + "\\" + name, "UninstallString", uninstallString);
  }

  // The entries of a ZIP archive that the run wrote.
  std::map<std::string, std::string> ZipEntries(const std::string& zipPath) {
    // On a missing or unreadable archive the failure is recorded and an empty map returned, so the
    // comparison that follows fails instead of dereferencing nothing.
    std::map<std::string, std::string> entries;
    auto bytes = f_.file->Contents(zipPath);
    if (!bytes) {
      ADD_FAILURE() << "no archive at " << zipPath;
      return entries;
    }
    auto read = morvath::common::fs::zip::ReadArchive(*bytes);
    if (!read) {
      ADD_FAILURE() << read.error().Message();
      return entries;
    }
    for (auto& e : *read) entries[e.Name] = e.Content;
    return entries;
  }
  // The path of the one archive written with this zip name.
  std::string ZipPath(const std::string& zipName) {
    // Matches the exact base name, so "Pellix" does not pick up "PellixService.zip"; an empty
    // string means no such archive was written.
    for (const auto& path : f_.file->AllPaths())
      if (config::BaseName(path) == zipName + ".zip") return path;
    return "";
  }
  std::vector<std::vector<std::string>> SchtasksCalls() {
    std::vector<std::vector<std::string>> calls;
    for (const auto& c : f_.runner->Calls())
      if (c.Path == P().SchtasksExe) calls.emplace_back(c.Args.begin() + 1, c.Args.end());
    return calls;
  }

  testing::FakeUtil f_;
  testing::FakeTrustManager trust_;
  std::ostringstream out_;
  // Declared after f_, out_ and trust_ so it binds them once they exist; the timeout and poll
  // interval keep their defaults.
  Deps deps_{f_.util, out_, trust_};
};

class RemoveLegacyAgentTest : public ::testing::Test, public Machine {
 protected:
  // Installs the test paths for each test, including the Machine objects that some tests build
  // inside their loops.
  config::ScopedPaths paths_{testing::TestPaths()};
};

// The single quote in the folder is doubled, as a PowerShell single-quoted literal requires:
// Program'Data becomes 'C:\\Program''Data\\Module'.
TEST_F(RemoveLegacyAgentTest, VersionCommandReadsTheManifestFromASingleQuotedFolder) {
  EXPECT_EQ(MorvathV1VersionCommand("C:\\Program'Data\\Module"),
            "Import-LocalizedData -BaseDirectory 'C:\\Program''Data\\Module' -FileName 'Morvath.psd1' "
            "-BindingVariable moduleManifest;$morvathVersion = New-Object "
            "System.Version($($moduleManifest.Get_Item('ModuleVersion')));$morvathVersion.ToString()");
}

TEST_F(RemoveLegacyAgentTest, DetectsWhichAgentIsInstalled) {
  struct Case {
    std::string name;
    Response ps;
    Response cli;
    std::string wantError;  // empty: none
    std::string wantLine;
  } cases[] = {
      {"none", Answer(""), ExitCode(1), "", "No legacy launch agent detected"},
      {"v1 without a line end", Answer("1.4"), StartFails("not found"), "",
       "No legacy launch agent detected"},
      {"v1 version 0.0", Answer("0.0\r\n"), StartFails("not found"), "",
       "No legacy launch agent detected"},
      {"session error", StartFails("pipe broken"), ExitCode(2), "",
       "Could not get Morvath v1 version: pipe broken"},
      {"v1", Answer(" 1.4 \r\nmore\r\n"), StartFails("not found"), "Error backing up Morvath v1: ",
       "Currently installed agent is 'Morvath v1', version '1.4'"},
      {"pellix", Answer(""), Answer("4.2.1\r\n"), "Error backing up Pellix: ",
       "Currently installed agent is 'Pellix', version '4.2.1'"},
      {"both", Answer("1.4\r\n"), Answer("4.2.1"), "more than one agent detected; only one should be installed",
       "Detecting launch agent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh FakeUtil per row keeps queued answers and call counts apart; only the fixture's
    // trust_ is shared, and no row reaches a signature check.
    testing::FakeUtil f;
    std::ostringstream out;
    Deps deps{f.util, out, trust_};
    f.runner->EnqueuePs(c.ps);
    f.runner->OnProgram(P().LegacyConfigCliPath, c.cli);
    // A migration stops at its first step here: no backup folder.
    f.file->FailNext("TempDir", Error("no temporary folder"));
    auto st = removeLegacyAgent(deps);
    if (c.wantError.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_THAT(st.error().Message(), HasSubstr(c.wantError));
    }
    EXPECT_THAT(out.str(), HasSubstr(c.wantLine + "\n"));
    EXPECT_TRUE(out.str().starts_with("Detecting launch agent\n"));
    // Both versions are always asked, and the session always ended.
    EXPECT_EQ(f.runner->CallsOf("RunCmdInPsSession").size(), 1u);
    auto cli = f.runner->CallsOf("Output");
    ASSERT_GE(cli.size(), 1u);
    EXPECT_EQ(cli[0].Args, (std::vector<std::string>{P().LegacyConfigCliPath, "--pellix-version"}));
    EXPECT_FALSE(f.runner->HasPsSession());
    // No row removes or deletes anything.
    EXPECT_EQ(f.file->CallCount("RemoveAll") + f.file->CallCount("Delete"), 0);
  }
}

TEST_F(RemoveLegacyAgentTest, ASessionThatCannotStartEndsTheCommand) {
  // Unlike a failed query, a session that cannot start ends the run with this error.
  f_.runner->FailOperation("StartPsSession", Error("no powershell"));
  auto st = removeLegacyAgent(deps_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "Error starting PowerShell session: no powershell");
}

TEST_F(RemoveLegacyAgentTest, MigratesMorvathV1WithBackupsInOrder) {
  InstallMorvathV1();
  // The three exports; the deletions after them find the queue empty and succeed.
  for (const auto& task : {kTask1, kTask2, kTask3})
    f_.runner->Enqueue(Answer("<Task><RegistrationInfo><URI>" + task + "</URI></RegistrationInfo></Task>"));

  auto st = removeLegacyAgent(deps_);
  ASSERT_TRUE(st) << st.error().Message() << "\n" << out_.str();

  // The data folder in its archive.
  const std::string zip = ZipPath("Morvath");
  ASSERT_FALSE(zip.empty());
  // The archive lies in a backup folder whose name starts with MorvathV1Backup.
  EXPECT_TRUE(config::BaseName(config::ParentPath(zip)).starts_with("MorvathV1Backup"));
  // Entry names are the files' paths below the drive root with forward slashes, and the contents
  // are copied unchanged.
  EXPECT_EQ(ZipEntries(zip), (std::map<std::string, std::string>{
                                 {"ProgramData/Talvern/Qarn-Windows/Launch/Module/Morvath.psd1",
                                  "@{ ModuleVersion = '1.4' }"},
                                 {"ProgramData/Talvern/Qarn-Windows/Launch/Scripts/Startup.ps1", "startup"}}));
  // Only the three tasks of Morvath v1, exported and then deleted.
  EXPECT_THAT(SchtasksCalls(), ElementsAre(ElementsAre("/query", "/xml", "/tn", kTask1),
                                           ElementsAre("/query", "/xml", "/tn", kTask2),
                                           ElementsAre("/query", "/xml", "/tn", kTask3),
                                           ElementsAre("/delete", "/tn", kTask1, "-f"),
                                           ElementsAre("/delete", "/tn", kTask2, "-f"),
                                           ElementsAre("/delete", "/tn", kTask3, "-f")));
  const auto lines = Lines();
  auto backupLine = std::find_if(lines.begin(), lines.end(),
                                 [](const std::string& l) { return l.starts_with("Backing up Morvath v1 scheduled tasks in '"); });
  ASSERT_NE(backupLine, lines.end());
  // The folder sits between the first quote and the closing quote that ends the line: for "... in
  // 'X'" substr starts after the first quote and takes size - open - 2 characters, which drops the
  // last one.
  const size_t open = backupLine->find('\'');
  const std::string taskFolder = backupLine->substr(open + 1, backupLine->size() - open - 2);
  // Each backup is named after the task without its leading backslash plus "-backup.xml" and holds
  // the exported XML unchanged.
  EXPECT_EQ(f_.file->Contents(config::JoinPath({taskFolder, "Talvern Morvath - Wallpaper-backup.xml"})),
            "<Task><RegistrationInfo><URI>" + kTask2 + "</URI></RegistrationInfo></Task>");

  EXPECT_FALSE(f_.file->Exists(P().LegacyLaunchDir));
  for (const char* user : {"alice", "Default"})
    for (const auto& script : kMorvathV1WallpaperScripts)
      EXPECT_FALSE(f_.file->Exists(config::JoinPath({P().UsersDir, user, kStartupDir, script})));
  for (const auto& picture : P().LegacyWallpaperPaths) EXPECT_FALSE(f_.file->Exists(picture));
  EXPECT_FALSE(f_.file->Exists(P().LegacyLaunchShortcutPath));

  // The lines must begin with exactly these; the removal lines that follow are only counted below.
  const std::vector<std::string> want = {
      "Detecting launch agent",
      "Currently installed agent is 'Morvath v1', version '1.4'",
      "Migrating Morvath v1",
      "Successfully backed up '" + P().LegacyLaunchDir + "' at '" + zip + "'",
      "Currently registered Morvath v1 scheduled tasks: '" + kTask1 + ", " + kTask2 + ", " + kTask3 + "'",
      *backupLine,
      "Successfully backed up Morvath v1 scheduled tasks",
      "Successfully deleted '" + kTask1 + "' task",
      "Successfully deleted '" + kTask2 + "' task",
      "Successfully deleted '" + kTask3 + "' task",
      "Successfully deleted Morvath v1 scheduled tasks",
  };
  ASSERT_GE(lines.size(), want.size());
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + want.size()), want);
  // Two scripts in each of two profiles, two pictures, the shortcut.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Finished removing file"), 7);
}

TEST_F(RemoveLegacyAgentTest, AFailedDeletionReCreatesTheDeletedTasks) {
  InstallMorvathV1();
  for (const auto& task : {kTask1, kTask2, kTask3}) f_.runner->Enqueue(Answer("<Task>" + task + "</Task>"));
  // Deletion stops at the second task, so kTask3 is never deleted; the rollback then queries all
  // three in order and only re-creates one that is gone.
  f_.runner->Enqueue(Answer(""));                                            // delete 1
  f_.runner->Enqueue(Answer("", "ERROR: Access is denied.", 1));  // delete 2
  f_.runner->Enqueue(ExitCode(1));                                 // query 1: gone
  f_.runner->Enqueue(Answer(""));                                            // create 1
  f_.runner->Enqueue(Answer(""));                                            // query 2: still there
  f_.runner->Enqueue(Answer(""));                                            // query 3: still there

  auto st = removeLegacyAgent(deps_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "Error deleting Morvath v1 scheduled tasks: Error deleting Morvath v1 scheduled tasks: Error deleting task '" +
                kTask2 + "': exit status 1");
  auto calls = SchtasksCalls();
  // 3 exports + 2 deletes + 3 queries + 1 create = 9.
  ASSERT_EQ(calls.size(), 9u);
  // calls[6] is the create, {"/create", "/xml", backup, "/tn", kTask1}, so index 2 is the backup
  // file it used.
  const std::string backup1 = calls[6][2];
  EXPECT_TRUE(backup1.ends_with("Talvern Morvath - Startup-backup.xml")) << backup1;
  EXPECT_THAT(std::vector(calls.begin() + 5, calls.end()),
              ElementsAre(ElementsAre("/query", "/tn", kTask1), ElementsAre("/create", "/xml", backup1, "/tn", kTask1),
                          ElementsAre("/query", "/tn", kTask2), ElementsAre("/query", "/tn", kTask3)));
  EXPECT_TRUE(Wrote("Successfully re-created '" + kTask1 + "' task"));
  EXPECT_TRUE(Wrote("Skipping rollback for '" + kTask2 + "', task already exists"));
  EXPECT_TRUE(Wrote("Skipping rollback for '" + kTask3 + "', task already exists"));
  const auto lines = Lines();
  // The success line of the rollback appears once, after all three tasks.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Successfully rolled back Morvath v1 scheduled tasks"), 1);
  // Nothing else was removed.
  EXPECT_TRUE(f_.file->Exists(P().LegacyLaunchDir));
  EXPECT_TRUE(f_.file->Exists(P().LegacyLaunchShortcutPath));
}

TEST_F(RemoveLegacyAgentTest, ATaskThatCannotBeReCreatedIsNamed) {
  InstallMorvathV1();
  // The first task runs with a stored password, the case whose re-creation from the exported XML
  // is refused below.
  f_.runner->Enqueue(Answer("<Task><Principals><Principal><LogonType>Password</LogonType></Principal></Principals></Task>"));
  f_.runner->Enqueue(Answer("<Task/>"));
  f_.runner->Enqueue(Answer("<Task/>"));
  f_.runner->Enqueue(Answer(""));                   // delete 1
  f_.runner->Enqueue(ExitCode(1));        // delete 2
  f_.runner->Enqueue(ExitCode(1));        // query 1: gone
  f_.runner->Enqueue(ExitCode(1));        // create 1 refused
  f_.runner->Enqueue(Answer(""));                   // query 2
  f_.runner->Enqueue(Answer(""));                   // query 3

  auto st = removeLegacyAgent(deps_);
  ASSERT_FALSE(st);
  // The returned error names the failed re-creation; the deletion error that caused the rollback
  // only goes to the progress lines.
  EXPECT_EQ(st.error().Message(), "Error deleting Morvath v1 scheduled tasks: Error rolling back Morvath v1 scheduled "
                                  "tasks: Error re-creating task '" +
                                      kTask1 + "': exit status 1\n");
  EXPECT_TRUE(Wrote("Error deleting Morvath v1 scheduled tasks: Error deleting task '" + kTask2 + "': exit status 1"));
  const auto lines = Lines();
  // The line names the task and the backup file it can be re-created from by hand; the error log
  // also names the task.
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with("Scheduled task '" + kTask1 + "' could not be re-created (it runs under an account whose") &&
           l.find("Talvern Morvath - Startup-backup.xml") != std::string::npos;
  })) << out_.str();
  EXPECT_FALSE(Wrote("Successfully rolled back Morvath v1 scheduled tasks"));
  EXPECT_THAT(f_.logger->Messages(types::LogKind::kError), ::testing::Contains(HasSubstr(kTask1)));
}

TEST_F(RemoveLegacyAgentTest, AnExportThatFailsStopsBeforeAnyDeletion) {
  struct Case {
    std::string name;
    Response export2;
    std::string wantCause;
  } cases[] = {
      {"error stream with exit code 0", Answer("<Task/>", "ERROR: The system cannot find the file."),
       "ERROR: The system cannot find the file."},
      {"exit code", ExitCode(1), "failed to wait for command: exit status 1"},
      {"empty definition", Answer(""), "the exported definition is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A Machine per row gives each its own runner queue and file system.
    Machine m;
    m.InstallMorvathV1();
    m.f_.runner->Enqueue(Answer("<Task/>"));
    m.f_.runner->Enqueue(c.export2);
    auto st = removeLegacyAgent(m.deps_);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Message(),
                HasSubstr("Error deleting Morvath v1 scheduled tasks: Error backing up Morvath v1 scheduled tasks: "
                          "Error exporting task '" +
                          kTask2 + "' to backup file '"));
    EXPECT_THAT(st.error().Message(), HasSubstr(c.wantCause));
    auto calls = m.SchtasksCalls();
    // Only the first two exports ran: the third task is not exported and nothing is deleted.
    EXPECT_EQ(calls.size(), 2u);
    EXPECT_TRUE(m.f_.file->Exists(P().LegacyLaunchDir));
  }
}

TEST_F(RemoveLegacyAgentTest, AFailedBackupChangesNothing) {
  InstallMorvathV1();
  // The zipping of the data folder fails before the tasks are touched.
  f_.file->FailNext("ZipFiles", Error("disk full"));
  auto st = removeLegacyAgent(deps_);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("Error backing up Morvath v1: Error backing up '" + P().LegacyLaunchDir +
                                              "': Error zipping 'Morvath v1' files under root folder '"));
  EXPECT_TRUE(SchtasksCalls().empty());
  EXPECT_TRUE(f_.file->Exists(P().LegacyLaunchShortcutPath));
}

TEST_F(RemoveLegacyAgentTest, MigratesPellix) {
  const std::string uninstaller = InstallPellix();

  auto st = removeLegacyAgent(deps_);
  ASSERT_TRUE(st) << st.error().Message() << "\n" << out_.str();

  const std::string serviceZip = ZipPath("PellixService");
  const std::string dataZip = ZipPath("Pellix");
  // Both Pellix archives go into one backup folder; the program folder's archive holds the tool
  // and the uninstaller.
  EXPECT_EQ(config::ParentPath(serviceZip), config::ParentPath(dataZip));
  EXPECT_EQ(ZipEntries(serviceZip), (std::map<std::string, std::string>{
                                        {"Program Files/Talvern/PellixService/PellixSetup.exe", "setup"},
                                        {"Program Files/Talvern/PellixService/pellix-cli.exe", "cli"}}));
  EXPECT_EQ(ZipEntries(dataZip),
            (std::map<std::string, std::string>{{"ProgramData/Talvern/Pellix/config/pellix.xml", "<x/>"}}));
  // The one program of both views, started directly and awaited.
  auto starts = f_.runner->CallsOf("Start");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].Path, uninstaller);
  // The uninstaller is started itself, not through a shell, with kPellixUninstallArguments after
  // it; the switches from the registry are not used.
  EXPECT_EQ(starts[0].Args, (std::vector<std::string>{uninstaller, "/q", "/uninstall", "/s",
                                                      "ALLOWSORMIDAGENTUNINSTALL=no"}));
  EXPECT_EQ(f_.runner->CallsOf("Wait").size(), 1u);
  // The one uninstaller is checked once and waited for once.
  EXPECT_EQ(trust_.Calls().size(), 1u);
  EXPECT_FALSE(f_.file->Exists(P().LegacyConfigServiceDir));
  EXPECT_FALSE(f_.file->Exists(P().LegacyConfigDataDir));
  EXPECT_FALSE(f_.file->Exists(P().LegacyConfigShortcutPath));
  EXPECT_EQ(Lines()[0], "Detecting launch agent");
  EXPECT_TRUE(Wrote("Running uninstallation command '\"" + uninstaller +
                    "\" /q /uninstall /s ALLOWSORMIDAGENTUNINSTALL=no'"));
  EXPECT_TRUE(Wrote("Start removing '" + P().LegacyConfigShortcutPath + "'"));
}

TEST_F(RemoveLegacyAgentTest, RefusesUninstallersItCannotTrust) {
  struct Case {
    std::string name;
    std::function<void(Machine&, const std::string&)> arrange;
    std::string wantCause;
  } cases[] = {
      {"outside the program folder",
       [](Machine& t, const std::string&) {
         const std::string elsewhere = "C:\\ProgramData\\Talvern\\Pellix\\PellixSetup.exe";
         t.f_.reg->SetString(std::string(kUninstallKey64) + "\\{A}", "UninstallString", elsewhere + " /uninstall");
         t.f_.reg->SetString(std::string(kUninstallKey32) + "\\{D}", "UninstallString",
                             "C:\\Program Files\\Talvern\\PellixService\\..\\..\\..\\ProgramData\\x.exe /uninstall");
         t.trust_.Trust(elsewhere);
       },
       "refusing uninstaller 'C:\\ProgramData\\Talvern\\Pellix\\PellixSetup.exe': it is not in the Pellix program "
       "folder"},
      {"unsigned", [](Machine&, const std::string&) {},
       "its signature does not verify as the expected signer's"},
      {"failing", [](Machine& t, const std::string& exe) { t.f_.runner->OnProgram(exe, ExitCode(1603)); },
       "failed: exit status 1603"},
      {"not starting",
       [](Machine& t, const std::string& exe) {
         t.f_.runner->OnProgram(exe, StartFails("bad image"));
       },
       "error starting uninstaller"},
      {"never ending",
       [](Machine& t, const std::string& exe) { t.f_.runner->OnProgram(exe, NeverEnds()); },
       "did not finish within 10m0s"},
      {"no usable entry",
       [](Machine& t, const std::string&) {
         t.f_.reg->SetString(std::string(kUninstallKey64) + "\\{A}", "UninstallString", "x.exe /remove");
         t.f_.reg->RemoveKey(std::string(kUninstallKey32));
       },
       "Could not find any uninstall executable for Pellix"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine t;
    // Only the "unsigned" row leaves the uninstaller without a trusted signature.
    const std::string exe = t.InstallPellix(c.name != "unsigned");
    // OnProgram on the uninstaller's path replaces the answer it gets.
    c.arrange(t, exe);
    const TimePoint start = t.f_.clock->Now();
    auto st = removeLegacyAgent(t.deps_);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Message(), HasSubstr("Error uninstalling Pellix: "));
    EXPECT_THAT(st.error().Message(), HasSubstr(c.wantCause));
    // Backups made, nothing removed.
    EXPECT_FALSE(t.ZipPath("Pellix").empty());
    EXPECT_TRUE(t.f_.file->Exists(config::JoinPath({"C:\\Program Files\\Talvern\\PellixService", "pellix-cli.exe"})));
    EXPECT_TRUE(t.f_.file->Exists("C:\\ProgramData\\Talvern\\Pellix\\config\\pellix.xml"));
    EXPECT_EQ(t.f_.file->CallCount("RemoveAll") + t.f_.file->CallCount("Delete"), 0);
    if (c.name == "never ending") {
      // The wait is measured on the injected clock, which must have moved at least the whole
      // bound; the message shows it as 10m0s.
      EXPECT_GE(t.f_.clock->Now() - start, kUninstallTimeout);
    }
    if (c.name == "unsigned" || c.name == "outside the program folder") {
      // A refused uninstaller is never started.
      EXPECT_TRUE(t.f_.runner->CallsOf("Start").empty());
    }
  }
}

TEST_F(RemoveLegacyAgentTest, AMissingWallpaperPictureIsWarnedAbout) {
  InstallPellix();
  // With the picture gone the migration still succeeds, but writes one warning and logs one.
  ASSERT_TRUE(f_.file->RemoveAll(P().WallpaperImagePath));
  ASSERT_TRUE(removeLegacyAgent(deps_));
  EXPECT_TRUE(Wrote("Warning: wallpaper picture '" + P().WallpaperImagePath +
                    "' does not exist; the wallpaper set at logon will fail until it does"));
  EXPECT_EQ(f_.logger->Messages(types::LogKind::kWarn).size(), 1u);
}

TEST_F(RemoveLegacyAgentTest, DeletionFailuresAreWrittenAndTheMigrationGoesOn) {
  InstallMorvathV1();
  for (int i = 0; i < 3; ++i) f_.runner->Enqueue(Answer("<Task/>"));
  // Three failures: removing the data folder, deleting the first picture and checking whether the
  // second exists.
  f_.file->FailOperationOn("RemoveAll", P().LegacyLaunchDir, Error("in use"));
  f_.file->FailOperationOn("Delete", P().LegacyWallpaperPaths[0], Error("locked"));
  f_.file->FailOperationOn("IsPathPresent", P().LegacyWallpaperPaths[1], Error("denied"));
  // Each failure is written as a line and the run still succeeds, going on to remove the shortcut.
  ASSERT_TRUE(removeLegacyAgent(deps_));
  EXPECT_TRUE(Wrote("Error removing 'Morvath v1 root folder' '" + P().LegacyLaunchDir + "': in use"));
  EXPECT_TRUE(Wrote("Warning: Error removing file '" + P().LegacyWallpaperPaths[0] + "': locked:"));
  EXPECT_TRUE(Wrote("Warning: Can't verify path for file '" + P().LegacyWallpaperPaths[1] + "': error checking whether path exists: denied:"));
  EXPECT_FALSE(f_.file->Exists(P().LegacyLaunchShortcutPath));
}

TEST_F(RemoveLegacyAgentTest, TheCommandEndsWithExitCodeOneOnError) {
  // A process stop becomes a thrown ProcessStopped, so the test can see the exit code without the
  // test binary ending.
  morvath::common::process::ScopedThrowingStopHooks hooks;
  // Both agents answer, so the run fails with the "more than one agent" error, exit code 1 and
  // that message on standard error.
  f_.runner->EnqueuePs(Answer("1.4\r\n"));
  f_.runner->OnProgram(P().LegacyConfigCliPath, Answer("4.2.1"));
  ::testing::internal::CaptureStderr();
  try {
    runCmd(f_.util);
    ADD_FAILURE() << "runCmd returned";
  } catch (const morvath::common::process::ProcessStopped& stopped) {
    EXPECT_EQ(stopped.code, 1);
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Error removing legacy agent: more than one agent detected; only one should be installed\n");
}

}  // namespace
}  // namespace morvath::agent::cli::internal::removelegacyagent
