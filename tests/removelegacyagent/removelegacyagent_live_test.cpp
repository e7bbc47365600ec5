// The removal of older launch agents under Wine, on fixture installations
// that each test builds in its own folder under MORVATH_RLA_FIXTURES (made by
// removelegacyagent_test.sh, with signed.exe and unsigned.exe copies of the
// Pellix stand-in, root.cer, and in "v1" a link to the folder "outside").
// Real parts: the file system, the command runner with its PowerShell
// session (the stand-in at the PowerShell path), the registry (a scratch
// key), the signature check; stand-ins for schtasks.exe and the Pellix
// programs; the WMI fake lists the scheduled tasks.
// Before <windows.h>, whose StartService macro would rename the fake's method.
#include "TestSupport/fake_util.h"

#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <algorithm>
#include <fstream>
#include <sstream>

#include "Agent/cli/internal/removelegacyagent/removelegacyagent.h"
#include "Common/config/paths.h"
#include "Common/process/env.h"
#include "Common/fs/standard_file.h"
#include "Common/fs/zip_reader.h"
#include "Common/runner/real_runner.h"
#include "Sys/registry/standard_provider_win.h"
#include "Sys/trust/trust.h"
#include "TestSupport/prefixed_registry.h"
#include "TestSupport/scratch_registry_win.h"
#include "TestSupport/test_paths.h"
#include "TestSupport/temporary_root_win.h"

namespace morvath::agent::cli::internal::removelegacyagent {
namespace {

namespace config = morvath::common::config;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Signer name that every uninstaller is checked against; the "unsigned" case in the refusal test
// expects a mismatch with it.
constexpr char kSigner[] = "Morvath Test Signer";
// Three of the task paths that InstallMorvathV1 registers, with "\Other Task" between the first
// two; that task must survive every migration.
const std::string kTask1 = "\\Talvern Morvath - Startup";
const std::string kTask2 = "\\Talvern Morvath - Wallpaper";
const std::string kTask3 = "\\Talvern Morvath - Userdata";

// Gives "" for an unset variable, so an unset MORVATH_RLA_FIXTURES makes Fixtures() empty and
// SetUp fails at once.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}
std::string Fixtures() { return Env("MORVATH_RLA_FIXTURES"); }

// Drops a trailing CR so CRLF and LF files compare alike, and skips empty lines; a missing file
// gives an empty vector, which is what "no uninstaller run" looks like.
std::vector<std::string> FileLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// Creates the parent folders first. An ASSERT failure here returns only from this helper, so the
// caller goes on after it.
void WriteText(const std::string& path, const std::string& text) {
  morvath::common::fs::StandardFile files;
  ASSERT_TRUE(files.MkdirAll(config::ParentPath(path), 0777));
  ASSERT_TRUE(files.WriteFile(path, text, 0666)) << path;
}

// value_or(true) counts a failed presence check as present, so EXPECT_FALSE(Exists(...)) also
// fails when the check itself errors.
bool Exists(const std::string& path) {
  morvath::common::fs::StandardFile files;
  return files.IsPathPresent(path).value_or(true);
}

// Maps each entry name to its content. A read or parse error is recorded as a non-fatal failure
// and gives an empty map, which then differs from any expected contents.
std::map<std::string, std::string> ZipEntries(const std::string& zipPath) {
  morvath::common::fs::StandardFile files;
  std::map<std::string, std::string> out;
  auto bytes = files.ReadFile(zipPath);
  if (!bytes) {
    ADD_FAILURE() << bytes.error().Message();
    return out;
  }
  auto entries = morvath::common::fs::zip::ReadArchive(*bytes);
  if (!entries) {
    ADD_FAILURE() << entries.error().Message();
    return out;
  }
  for (auto& e : *entries) out[e.Name] = e.Content;
  return out;
}

// One machine in a folder of its own: the agent's paths point into it.
class Machine {
 public:
  explicit Machine(const std::string& name)
      : root_(config::JoinPath({Fixtures(), name})),
        standins_(config::JoinPath({root_, "standin"})),
        standinEnv_("MORVATH_STANDIN_DIR", standins_),
        paths_(PathsUnder(root_)),
        scratch_(morvath::testing::ScratchRegistryKey::Create(HKEY_LOCAL_MACHINE, "SOFTWARE", "MorvathRlaTest")) {
    EXPECT_TRUE(files_->MkdirAll(standins_, 0777));
    EXPECT_TRUE(scratch_.has_value());

    // Real file system, runner and clock go into the fake util set. The registry is set only when
    // the scratch key was created, and it is prefixed so the agent's machine-wide keys land under
    // that scratch key.
    f_.util.File = files_;
    f_.util.Runner = runner_;
    f_.util.Clock = std::make_shared<RealClock>();
    if (scratch_)
      f_.util.Reg = std::make_shared<morvath::testing::PrefixedRegistry>(
          std::make_shared<morvath::sys::registry::StandardProvider>(), scratch_->Path());
  }
  // Ends any PowerShell session left open; the result is ignored because usually there is none.
  ~Machine() {
    (void)runner_->EndPsSession();  // a session left by a failed assertion
  }

  // The agent's paths inside the machine's folder; the system folder stays
  // the real one (system libraries are bound from there), and the programs
  // the agent starts from it are the stand-ins.
  static config::PathValues PathsUnder(const std::string& root) {
    // Only these four roots are moved into the machine's folder; the other paths keep the values
    // TestPaths gives them.
    config::PathValues p = morvath::testing::TestPaths({{"LocalAppData", root + "\\Users\\admin\\AppData\\Local"},
                                                        {"ProgramFiles", root + "\\Program Files"},
                                                        {"ProgramData", root + "\\ProgramData"},
                                                        {"SystemDrive", root}});
    p.SchtasksExe = config::JoinPath({Env("MORVATH_RLA_DOUBLES"), "schtasks_standin.exe"});
    p.PowerShellExe = config::JoinPath({Env("MORVATH_RLA_DOUBLES"), "ps_standin.exe"});
    return p;
  }

  const config::PathValues& P() const { return config::Paths(); }

  // Lays out an installation: a manifest carrying `version`, a startup script, wallpaper scripts
  // for "alice" and "Default", the legacy pictures, the shortcut and the wallpaper image.
  void InstallMorvathV1(const std::string& version) {
    WriteText(config::JoinPath({P().LegacyLaunchModuleDir, "Morvath.psd1"}),
              "@{\r\n  RootModule = 'Morvath.psm1'\r\n  ModuleVersion = '" + version + "'\r\n}\r\n");
    WriteText(config::JoinPath({P().LegacyLaunchDir, "Scripts", "Startup.ps1"}), "Write-Host startup");
    for (const char* user : {"alice", "Default"})
      for (const auto& script : kMorvathV1WallpaperScripts)
        WriteText(config::JoinPath({P().UsersDir, user, kStartupDir, script}), "@echo off");
    for (const auto& picture : P().LegacyWallpaperPaths) WriteText(picture, "jpeg");
    WriteText(P().LegacyLaunchShortcutPath, "lnk");
    WriteText(P().WallpaperImagePath, "jpeg");
    f_.wmi->Backend().SetTaskPaths("\\", {kTask1, "\\Other Task", kTask2, kTask3});
    WriteText(config::JoinPath({standins_, "schtasks.tasks"}), kTask1 + "\n\\Other Task\n" + kTask2 + "\n" + kTask3 + "\n");
  }

  // The program folder holds the command-line tool and the uninstaller
  // (`uninstaller`: which fixture copy), the registry names `registered` in
  // both views.
  void InstallPellix(const std::string& uninstaller, const std::string& registered) {
    morvath::common::fs::StandardFile files;
    ASSERT_TRUE(files.MkdirAll(P().LegacyConfigServiceDir, 0777));
    ASSERT_TRUE(::CopyFileW(Wide(config::JoinPath({Fixtures(), "unsigned.exe"})).c_str(),
                            Wide(P().LegacyConfigCliPath).c_str(), FALSE));
    WriteText(config::JoinPath({P().LegacyConfigServiceDir, "version.txt"}), "4.2.1\r\n");
    ASSERT_TRUE(::CopyFileW(Wide(config::JoinPath({Fixtures(), uninstaller})).c_str(),
                            Wide(config::JoinPath({P().LegacyConfigServiceDir, "PellixSetup.exe"})).c_str(), FALSE));
    WriteText(config::JoinPath({P().LegacyConfigDataDir, "config", "pellix.xml"}), "<pellix/>");
    WriteText(P().LegacyConfigShortcutPath, "lnk");
    WriteText(P().WallpaperImagePath, "jpeg");
    // The two views differ in quoting and flags. When both name the same file, the
    // signed-uninstaller test expects exactly one run.
    AddUninstallEntry(kUninstallKey64, "{5D1C}", "\"" + registered + "\" /uninstall /q");
    AddUninstallEntry(kUninstallKey32, "{5D1C}", registered + " /uninstall");
  }

  // Creates the key one level at a time. For "A\B\C" that is CreateSubKey("", "A"), then ("A",
  // "B"), then ("A\B", "C"). Results are ignored because the second entry finds the shared levels
  // already present.
  void AddUninstallEntry(const std::string& key, const std::string& name, const std::string& uninstallString) {
    auto& reg = *f_.util.Reg;
    std::string parent;
    for (size_t start = 0;;) {
      const size_t end = key.find('\\', start);
      const std::string part = key.substr(start, end == std::string::npos ? std::string::npos : end - start);
      (void)reg.CreateSubKey(parent, part);  // "already exists" for the shared parts
      parent = parent.empty() ? part : parent + "\\" + part;
      if (end == std::string::npos) break;
      start = end + 1;
    }
    (void)reg.CreateSubKey(key, name);
    ASSERT_TRUE(reg.SetLocalMachineStringValue(key + "\\" + name, "DisplayName", "PellixService"));
    ASSERT_TRUE(reg.SetLocalMachineStringValue(key + "\\" + name, "UninstallString", uninstallString));
  }

  // Deps joins the machine's util set, its output stream and the caller's trust manager; the agent
  // writes its progress lines to out_.
  Status Run(morvath::sys::trust::Manager& trust) {
    Deps deps{f_.util, out_, trust};
    return removeLegacyAgent(deps);
  }
  // Finds the text followed by a newline anywhere in the output, so it matches the end of a
  // written line, not necessarily a whole line.
  bool Wrote(const std::string& line) const { return out_.str().find(line + "\n") != std::string::npos; }
  // The path in "<prefix>'<path>'" of the first line that starts with it.
  std::string QuotedAfter(const std::string& prefix) const {
    const std::string text = out_.str();
    const size_t at = text.find(prefix);
    if (at == std::string::npos) return "";
    const size_t open = at + prefix.size();
    return text.substr(open, text.find('\'', open) - open);
  }
  std::vector<std::string> Standin(const char* file) const { return FileLines(config::JoinPath({standins_, file})); }
  std::string StandinPath(const char* file) const { return config::JoinPath({standins_, file}); }

  // The first call counts UTF-16 units including the terminator, so "abc" gives n=4 and a string
  // of 3. The second call writes all 4 units, the last landing at w[size()]. For "" or a
  // conversion failure the result is empty.
  static std::wstring Wide(const std::string& s) {
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, nullptr, 0);
    std::wstring w(n > 0 ? n - 1 : 0, L'\0');
    if (n > 1) ::MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, w.data(), n);
    return w;
  }

  std::string root_;
  std::string standins_;
  morvath::common::process::ScopedEnvVar standinEnv_;
  config::ScopedPaths paths_;
  Result<morvath::testing::ScratchRegistryKey> scratch_;
  // The same file and runner objects are put into f_.util, so tests can inspect the runner's
  // PowerShell session after Run.
  std::shared_ptr<morvath::common::fs::StandardFile> files_ = std::make_shared<morvath::common::fs::StandardFile>();
  std::shared_ptr<morvath::common::runner::RealRunner> runner_ = std::make_shared<morvath::common::runner::RealRunner>();
  morvath::testing::FakeUtil f_;
  std::ostringstream out_;
};

// All cases share one trust manager; each machine and registry state is per case.
class RemoveLegacyAgentLiveTest : public ::testing::Test {
 protected:
  // Needs the fixtures prepared by removelegacyagent_test.sh; without them each test fails here
  // instead of failing on missing files.
  void SetUp() override { ASSERT_FALSE(Fixtures().empty()) << "run through removelegacyagent_test.sh"; }
  morvath::sys::trust::Management trust_{kSigner};
};

TEST_F(RemoveLegacyAgentLiveTest, DetectionThroughThePowerShellSessionAndTheCommandLineTool) {
  struct Case {
    std::string name;
    std::string v1Version;  // empty: not installed
    bool pellix;
    std::string wantError;
    std::string wantLine;
  } cases[] = {
      {"none", "", false, "", "No legacy launch agent detected"},
      {"v1 0.0", "0.0", false, "", "No legacy launch agent detected"},
      {"both", "1.4.0", true, "more than one agent detected; only one should be installed", "Detecting launch agent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // &c - cases is the case index, so the folders are detect-0, detect-1 and detect-2.
    Machine m("detect-" + std::to_string(&c - cases));
    if (!c.v1Version.empty())
      WriteText(config::JoinPath({m.P().LegacyLaunchModuleDir, "Morvath.psd1"}),
                "@{ ModuleVersion = '" + c.v1Version + "' }");
    // Registers the uninstaller in its expected place, so only having two agents makes the "both"
    // case fail.
    if (c.pellix) m.InstallPellix("signed.exe", config::JoinPath({m.P().LegacyConfigServiceDir, "PellixSetup.exe"}));
    auto st = m.Run(trust_);
    if (c.wantError.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      // On success the left side is "", so an unexpected success shows up as a mismatch with the
      // wanted message.
      EXPECT_EQ(st ? "" : st.error().Message(), c.wantError);
    }
    EXPECT_TRUE(m.Wrote(c.wantLine)) << m.out_.str();
    // The PowerShell session must be closed after detection whether the run succeeded or not.
    EXPECT_FALSE(m.runner_->HasPsSession());
    // Detection alone must not delete the module, neither for version "0.0" (treated as not
    // installed) nor when two agents are found.
    if (!c.v1Version.empty()) {
      EXPECT_TRUE(Exists(m.P().LegacyLaunchModuleDir));
    }
  }
}

TEST_F(RemoveLegacyAgentLiveTest, MigratesMorvathV1AndLeavesWhatALinkPointsTo) {
  Machine m("v1");
  m.InstallMorvathV1("1.4.0");
  ASSERT_TRUE(m.Run(trust_)) << m.out_.str();
  EXPECT_TRUE(m.Wrote("Currently installed agent is 'Morvath v1', version '1.4.0'")) << m.out_.str();

  // The archive's path is taken from the agent's own success line, since its name is chosen by the
  // agent.
  const std::string zip = m.QuotedAfter("Successfully backed up '" + m.P().LegacyLaunchDir + "' at '");
  ASSERT_FALSE(zip.empty()) << m.out_.str();
  // The linked folder's file is not in the archive.
  std::map<std::string, std::string> want;
  const std::string base = config::JoinPath({m.P().LegacyLaunchDir});
  // Drops everything up to the first backslash and turns separators into slashes, so
  // "C:\a\Module\x.psd1" becomes "a/Module/x.psd1"; archive names keep the full path without the
  // drive.
  auto entryOf = [](std::string path) {
    path = path.substr(path.find('\\') + 1);
    for (char& ch : path)
      if (ch == '\\') ch = '/';
    return path;
  };
  want[entryOf(config::JoinPath({base, "Module", "Morvath.psd1"}))] =
      "@{\r\n  RootModule = 'Morvath.psm1'\r\n  ModuleVersion = '1.4.0'\r\n}\r\n";
  want[entryOf(config::JoinPath({base, "Scripts", "Startup.ps1"}))] = "Write-Host startup";
  // Exactly these two entries: nothing read through the link to "outside" may appear.
  EXPECT_EQ(ZipEntries(zip), want);

  // Exported, then deleted; the other task stays.
  const std::string taskFolder = m.QuotedAfter("Backing up Morvath v1 scheduled tasks in '");
  // The exported definition is named after the task's leaf name plus "-backup.xml"; its URI must
  // be the full task path.
  std::ifstream export2(config::JoinPath({taskFolder, "Talvern Morvath - Wallpaper-backup.xml"}));
  std::stringstream text;
  text << export2.rdbuf();
  EXPECT_THAT(text.str(), HasSubstr("<URI>" + kTask2 + "</URI>"));
  EXPECT_THAT(m.Standin("schtasks.tasks"), ElementsAre("\\Other Task"));

  // Windows removes the link itself; Wine cannot (it follows a Unix link),
  // so there the folder stays and the failure is written.
  if (Exists(m.P().LegacyLaunchDir)) {
    EXPECT_THAT(m.out_.str(), HasSubstr("Error removing 'Morvath v1 root folder' '" + m.P().LegacyLaunchDir + "': "));
  }
  // Only alice's scripts are checked; the "Default" profile copies are not asserted.
  for (const auto& script : kMorvathV1WallpaperScripts)
    EXPECT_FALSE(Exists(config::JoinPath({m.P().UsersDir, "alice", kStartupDir, script})));
  for (const auto& picture : m.P().LegacyWallpaperPaths) EXPECT_FALSE(Exists(picture));
  EXPECT_FALSE(Exists(m.P().LegacyLaunchShortcutPath));
  // keep.txt lies behind the link inside the install folder; removing the folder must not reach
  // it.
  EXPECT_TRUE(Exists(config::JoinPath({Fixtures(), "outside", "keep.txt"})));
}

TEST_F(RemoveLegacyAgentLiveTest, ASecondDeletionThatFailsReCreatesTheFirstTask) {
  Machine m("v1-rollback");
  m.InstallMorvathV1("1.4.0");
  WriteText(m.StandinPath("schtasks.faildelete"), "2");
  auto st = m.Run(trust_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "Error deleting Morvath v1 scheduled tasks: Error deleting Morvath v1 scheduled tasks: Error deleting task '" +
                kTask2 + "': exit status 1");
  // Only the deleted task is re-created from its export; the two not yet deleted are found present
  // and skipped.
  EXPECT_TRUE(m.Wrote("Successfully re-created '" + kTask1 + "' task")) << m.out_.str();
  EXPECT_TRUE(m.Wrote("Skipping rollback for '" + kTask2 + "', task already exists"));
  EXPECT_TRUE(m.Wrote("Skipping rollback for '" + kTask3 + "', task already exists"));
  EXPECT_TRUE(m.Wrote("Successfully rolled back Morvath v1 scheduled tasks"));
  // The re-created task is appended to the end of the file, so the list is sorted: "\Other Task" <
  // "…Startup" < "…Userdata" < "…Wallpaper", which puts kTask3 before kTask2.
  auto tasks = m.Standin("schtasks.tasks");
  std::sort(tasks.begin(), tasks.end());
  EXPECT_THAT(tasks, ElementsAre("\\Other Task", kTask1, kTask3, kTask2));
  // A failed task step stops the migration before any files are removed.
  EXPECT_TRUE(Exists(config::JoinPath({m.P().LegacyLaunchModuleDir, "Morvath.psd1"})));
}

TEST_F(RemoveLegacyAgentLiveTest, MigratesPellixWithItsSignedUninstaller) {
  // Installs root.cer for the test's duration so signed.exe verifies; it stays in place while
  // Machine m runs.
  morvath::testing::TemporaryRoot root(config::JoinPath({Fixtures(), "root.cer"}));
  ASSERT_TRUE(root.ok());
  Machine m("pellix");
  const std::string setup = config::JoinPath({m.P().LegacyConfigServiceDir, "PellixSetup.exe"});
  m.InstallPellix("signed.exe", setup);
  ASSERT_TRUE(m.Run(trust_)) << m.out_.str();

  // Both views name the same program: it ran once, with its arguments.
  EXPECT_THAT(m.Standin("uninstall.calls"), ElementsAre("/q\t/uninstall\t/s\tALLOWSORMIDAGENTUNINSTALL=no"));
  const std::string serviceZip = m.QuotedAfter("Successfully backed up '" + m.P().LegacyConfigServiceDir + "' at '");
  const std::string dataZip = m.QuotedAfter("Successfully backed up '" + m.P().LegacyConfigDataDir + "' at '");
  auto service = ZipEntries(serviceZip);
  // Three files were in the service folder: the tool, version.txt and the uninstaller copy.
  EXPECT_EQ(service.size(), 3u);
  // The archive keeps bytes as written, including the CRLF ending of version.txt.
  for (const auto& [name, content] : service)
    if (name.ends_with("version.txt")) {
      EXPECT_EQ(content, "4.2.1\r\n");
    }
  auto data = ZipEntries(dataZip);
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(data.begin()->second, "<pellix/>");
  // After the uninstaller, both program folders and the shortcut are gone.
  EXPECT_FALSE(Exists(m.P().LegacyConfigServiceDir));
  EXPECT_FALSE(Exists(m.P().LegacyConfigDataDir));
  EXPECT_FALSE(Exists(m.P().LegacyConfigShortcutPath));
}

TEST_F(RemoveLegacyAgentLiveTest, RefusesUninstallersThatAreUnsignedMisplacedOrFailing) {
  morvath::testing::TemporaryRoot root(config::JoinPath({Fixtures(), "root.cer"}));
  ASSERT_TRUE(root.ok());
  struct Case {
    std::string name;
    // Fixture copied to the service folder as the uninstaller.
    std::string copy;
    bool misplaced;
    std::string exitCode;
    std::string wantCause;
  } cases[] = {
      {"unsigned", "unsigned.exe", false, "", "its signature does not verify as the expected signer's"},
      {"misplaced", "signed.exe", true, "", "it is not in the Pellix program folder"},
      {"failing", "signed.exe", false, "1603", "failed: exit status 1603"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m("refuse-" + c.name);
    // A signed copy in the data folder, which ordinary users may write to.
    const std::string elsewhere = config::JoinPath({m.P().LegacyConfigDataDir, "PellixSetup.exe"});
    // In the misplaced case the registry names the data-folder copy, while a signed copy still
    // sits in the service folder.
    m.InstallPellix(c.copy, c.misplaced ? elsewhere : config::JoinPath({m.P().LegacyConfigServiceDir, "PellixSetup.exe"}));
    if (c.misplaced) {
      // A signed copy at the registered path makes the location the only fault.
      ASSERT_TRUE(::CopyFileW(Machine::Wide(config::JoinPath({Fixtures(), "signed.exe"})).c_str(),
                              Machine::Wide(elsewhere).c_str(), FALSE));
    }
    if (!c.exitCode.empty()) WriteText(m.StandinPath("uninstall.exit"), c.exitCode);
    auto st = m.Run(trust_);
    ASSERT_FALSE(st);
    // The prefix appears twice because the error is wrapped twice.
    EXPECT_THAT(st.error().Message(), HasSubstr("Error uninstalling Pellix: Error uninstalling Pellix: "));
    EXPECT_THAT(st.error().Message(), HasSubstr(c.wantCause));
    // Refused before running: the unsigned and misplaced uninstallers never started, while the
    // failing one did run and exited 1603.
    if (c.exitCode.empty()) {
      EXPECT_TRUE(m.Standin("uninstall.calls").empty());
    }
    // Any refusal leaves the tool, its configuration and the shortcut in place.
    EXPECT_TRUE(Exists(m.P().LegacyConfigCliPath));
    EXPECT_TRUE(Exists(config::JoinPath({m.P().LegacyConfigDataDir, "config", "pellix.xml"})));
    EXPECT_TRUE(Exists(m.P().LegacyConfigShortcutPath));
  }
}

}  // namespace
}  // namespace morvath::agent::cli::internal::removelegacyagent
