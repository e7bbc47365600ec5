// The Sysprep preparation over Wine's real file system, registry, service
// manager and process start. The administrator's name, the power settings,
// the wallpaper and the logger stay fakes, and so does the answer file's
// security on the paths that need it safe: Wine keeps no owner set on a file,
// so every file there belongs to the user the tests run as, which the real
// check refuses (tested below). Sysprep itself is a recording stand-in copied
// to the system path for the test's duration.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <cstdlib>
#include <fstream>
#include <random>

// First: the fakes name operations that <windows.h> turns into macros.
#include "TestSupport/fake_util.h"

#include "Agent/state/state.h"
#include "Agent/sysprep/sysprep.h"
#include "Common/config/paths.h"
#include "Common/process/env.h"
#include "Common/fs/standard_file.h"
#include "Common/runner/real_runner.h"
#include "Common/win/unique_any_win.h"
#include "Sys/acl/acl.h"
#include "Sys/registry/registry.h"
#include "Sys/registry/standard_provider_win.h"
#include "Sys/svcmgr/svcmgr.h"
#include "Sys/wmi/provider.h"
#include "TestSupport/scratch_folder_win.h"
#include "TestSupport/standin_win.h"

// After the project's headers, which keep the Win32 macros off their names.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

namespace morvath::agent::sysprep {
namespace {

namespace config = morvath::common::config;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The answer file the tests edit. It has three RunSynchronous commands in the specialize pass, and
// four International-Core locale elements in oobeSystem, of which InputLocale and UILanguage are
// empty and SystemLocale and UserLocale are set, so a test can tell replaced entries from kept
// ones.
constexpr const char* kFixture = R"(<?xml version="1.0" encoding="utf-8"?>
<unattend xmlns="urn:schemas-microsoft-com:unattend" xmlns:wcm="http://schemas.microsoft.com/WMIConfig/2002/State">
  <settings pass="specialize">
    <component name="Microsoft-Windows-Deployment" processorArchitecture="amd64">
      <RunSynchronous>
        <RunSynchronousCommand wcm:action="add"><Order>1</Order><Path>one</Path></RunSynchronousCommand>
        <RunSynchronousCommand wcm:action="add"><Order>2</Order><Path>two</Path></RunSynchronousCommand>
        <RunSynchronousCommand wcm:action="add"><Order>3</Order><Path>three</Path></RunSynchronousCommand>
      </RunSynchronous>
    </component>
  </settings>
  <settings pass="oobeSystem">
    <component name="Microsoft-Windows-International-Core" processorArchitecture="amd64">
      <InputLocale></InputLocale>
      <SystemLocale>de-DE</SystemLocale>
      <UILanguage></UILanguage>
      <UserLocale>fr-FR</UserLocale>
    </component>
  </settings>
</unattend>
)";

// A registry value of the shared prefix, put back as it was.
class SavedValue {
 public:
  // Reads the value as stored: RRF_RT_ANY accepts any type and RRF_NOEXPAND keeps expandable
  // strings unexpanded, so the destructor can write back the same type and bytes. size starts at
  // the 1024-byte capacity of data_.
  SavedValue(HKEY root, std::wstring key, std::wstring name) : root_(root), key_(std::move(key)), name_(std::move(name)) {
    DWORD size = sizeof data_;
    // Any failed read counts as "not present", and the destructor then deletes the value.
    present_ = ::RegGetValueW(root_, key_.c_str(), name_.c_str(), RRF_RT_ANY | RRF_NOEXPAND, &type_, data_, &size) ==
               ERROR_SUCCESS;
    // RegGetValueW has replaced the capacity with the byte count it read, which is the count the
    // destructor writes back.
    size_ = size;
  }
  // Runs when the owner goes out of scope, which includes a test body left by a failed ASSERT. It
  // restores the earlier value, or removes one the test created, so the Wine prefix keeps no
  // change.
  ~SavedValue() {
    if (present_) {
      ::RegSetKeyValueW(root_, key_.c_str(), name_.c_str(), type_, data_, size_);
    } else {
      ::RegDeleteKeyValueW(root_, key_.c_str(), name_.c_str());
    }
  }

 private:
  HKEY root_;
  std::wstring key_, name_;
  bool present_ = false;
  DWORD type_ = 0, size_ = 0;
  BYTE data_[1024];
};

// The status is ignored, so a value that is absent or not a DWORD yields 0xFFFFFFFF. A test
// expecting 0 or 1 then fails instead of reading garbage.
DWORD ReadDword(HKEY root, const wchar_t* key, const wchar_t* name) {
  DWORD v = 0xFFFFFFFF, size = sizeof v;
  ::RegGetValueW(root, key, name, RRF_RT_REG_DWORD, nullptr, &v, &size);
  return v;
}

class SysprepWineTest : public ::testing::Test {
 protected:
  // Everything the code under test touches is redirected into a fresh scratch folder. The file
  // system, registry, service manager and process runner are the real ones. WMI reports a single
  // administrator whose name, "Admin & Co", holds a blank and an ampersand, so quoting and XML
  // escaping get exercised.
  void SetUp() override {
    dir_ = testing::MakeScratchFolder("morvath-sysprep");
    config::PathValues p = config::Paths();
    p.UnattendPath = dir_ + "\\sysprep\\unattend.xml";
    p.UsersDir = dir_ + "\\Users";
    p.LogDir = dir_ + "\\log";
    // Each log path is derived from LogDir; for example, AgentLogPath becomes <dir>\log\agent.log.
    for (auto [field, name] : {std::pair{&p.AgentLogPath, "agent.log"}, {&p.ErrLogPath, "err.log"},
                               {&p.ConsoleLogPath, "console.log"}, {&p.BenchLogPath, "bench.log"},
                               {&p.TelemetryLogPath, "telemetry.log"}}) {
      *field = p.LogDir + "\\" + name;
    }
    p.PantherDir = dir_ + "\\Panther";
    // Installed only after p is complete, so every later config::Paths() call in the test sees the
    // scratch locations. TearDown resets it.
    paths_ = std::make_unique<config::ScopedPaths>(p);
    // A fatal ASSERT here ends SetUp, and gtest then skips the test body.
    ASSERT_TRUE(files_->MkdirAll(dir_ + "\\sysprep", 0700));
    ASSERT_TRUE(files_->MkdirAll(dir_ + "\\state", 0700));
    ASSERT_TRUE(files_->MkdirAll(p.UsersDir, 0700));
    ASSERT_TRUE(files_->MkdirAll(p.LogDir, 0700));
    // state_ keeps the address of stateFile_. stateFile_ is declared before state_, so it is
    // destroyed after state_ and outlives every use.
    stateFile_ = morvath::agent::state::StateFileBinding(dir_ + "\\state\\state.json", files_);
    state_ = std::make_unique<morvath::agent::state::ScopedStateFile>(&stateFile_);

    f_.util.File = files_;
    f_.util.Reg = std::make_shared<morvath::sys::registry::StandardProvider>();
    f_.util.Svc = std::make_shared<morvath::sys::svcmgr::StandardProvider>();
    f_.util.Runner = std::make_shared<morvath::common::runner::RealRunner>();
    f_.wmi->Backend().SetRecords(
        std::vector<morvath::sys::wmi::Win32_UserAccount>{{"Admin & Co", "S-1-5-21-7-8-9-500"}});
    f_.user->SetCurrentUser({"S-1-5-21-7-8-9-1001", "", "HOST\\Talvern", "Talvern", dir_ + "\\home"});
  }

  // Undoes SetUp in reverse. The default profile's locale is put back first, and the scratch
  // folder is removed only after nothing points into it.
  void TearDown() override {
    locale_.reset();
    state_.reset();
    paths_.reset();
    testing::RemoveScratchFolder(dir_);
  }

  // Read anew on each call, so it returns the scratch path set in SetUp.
  std::string UnattendPath() { return config::Paths().UnattendPath; }

  // Administrators-only as far as the (fake) security says; the default
  // profile's locale set (the test prefix has none) and put back afterwards.
  void WriteSafeAnswerFile() {
    // The mode is only a request. In this fixture the security check is the fake's
    // (f_.util.Permission), so the file counts as safe.
    ASSERT_TRUE(files_->WriteFile(UnattendPath(), kFixture, 0644));
    // Built before the overwrite below, so its constructor captures the value as it was; TearDown
    // restores it by resetting locale_.
    locale_ = std::make_unique<SavedValue>(HKEY_USERS, L".DEFAULT\\Control Panel\\International", L"LocaleName");
    // sizeof(L"cy-GB") includes the terminating null: 6 wide characters, 12 bytes, which REG_SZ
    // data must contain.
    ASSERT_EQ(::RegSetKeyValueW(HKEY_USERS, L".DEFAULT\\Control Panel\\International", L"LocaleName", REG_SZ,
                                L"cy-GB", sizeof(L"cy-GB")),
              ERROR_SUCCESS);
  }

  // Parses the answer file as it now is on disk and returns the text of each node the XPath
  // selects, in document order. A missing or unparsable file records a non-fatal failure and
  // yields an empty list.
  std::vector<std::string> Texts(const std::string& xpath) {
    auto bytes = files_->ReadFile(UnattendPath());
    EXPECT_TRUE(bytes);
    pugi::xml_document doc;
    EXPECT_TRUE(doc.load_string(bytes ? bytes->c_str() : ""));
    std::vector<std::string> out;
    for (const auto& n : doc.select_nodes(xpath.c_str())) out.push_back(n.node().text().get());
    return out;
  }

  std::string dir_;
  std::unique_ptr<config::ScopedPaths> paths_;
  std::shared_ptr<morvath::common::fs::StandardFile> files_ = std::make_shared<morvath::common::fs::StandardFile>();
  morvath::agent::state::StateFileBinding stateFile_;
  std::unique_ptr<morvath::agent::state::ScopedStateFile> state_;
  std::unique_ptr<SavedValue> locale_;
  testing::FakeUtil f_;
};

// The first two RunSynchronous paths become the activation and password commands, each quoting the
// administrator's name; the third and all Order values stay. The empty locale elements take the
// default profile's "cy-GB", and the set ones keep their values.
TEST_F(SysprepWineTest, TheAnswerFileIsEditedOnDiskWithTheDefaultProfilesLocale) {
  WriteSafeAnswerFile();
  ASSERT_TRUE(EditUnattend(*files_, *f_.util.Permission, *f_.wmi, *f_.util.Reg, UnattendPath()));
  EXPECT_THAT(Texts(std::string(kRunSynchronousPath) + "/Path"),
              ElementsAre("net user \"Admin & Co\" /ACTIVE:YES /LOGONPASSWORDCHG:NO /EXPIRES:NEVER /PASSWORDREQ:YES",
                          "\"" + config::Paths().AgentExePath + "\" internal randomize-password --username \"Admin & Co\"",
                          "three"));
  EXPECT_THAT(Texts(std::string(kRunSynchronousPath) + "/Order"), ElementsAre("1", "2", "3"));
  EXPECT_THAT(Texts("//settings[@pass='oobeSystem']/component/*"), ElementsAre("cy-GB", "de-DE", "cy-GB", "fr-FR"));
}

// Uses the real ACL check instead of the fake one. The file's owner is the user the tests run as,
// and EditUnattend must reject it and leave its bytes exactly as written.
TEST_F(SysprepWineTest, AnAnswerFileThatOthersMayChangeIsRefusedUntouched) {
  // Made by this process: owned by the user Wine runs the tests as.
  ASSERT_TRUE(files_->WriteFile(UnattendPath(), kFixture, 0644));
  morvath::sys::acl::Management acl;
  auto security = acl.ReadFileSecurity(UnattendPath());
  ASSERT_TRUE(security) << security.error().Message();
  EXPECT_THAT(security->Owner, ::testing::StartsWith("S-1-5-21-"));
  auto st = EditUnattend(*files_, acl, *f_.wmi, *f_.util.Reg, UnattendPath());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "unattend.xml has unsafe permissions: '" + UnattendPath() + "' is owned by " +
                                      security->Owner + ", not by SYSTEM, Administrators or TrustedInstaller");
  // value_or("") turns a missing file into a failed comparison rather than an exception.
  EXPECT_EQ(files_->ReadFile(UnattendPath()).value_or(""), kFixture);
}

// Each round lets hold_file.exe keep one file open while CleanFiles runs. A held state file is
// retried and then reported as an error; a held setup log is only reported.
TEST_F(SysprepWineTest, AStateFileHeldByAnotherProgramIsRetriedAndASetupLogSkipped) {
  const std::string holder = morvath::testing::TestDoubleWinPathFromEnv("MORVATH_HOLD_FILE");
  ASSERT_FALSE(holder.empty()) << "MORVATH_HOLD_FILE is not set (run through ctest)";
  // Indices 0 to 2 are used below, so this test relies on at least three reset paths.
  const auto stateFiles = morvath::agent::state::CurrentStateFile().ResetFilePaths();
  for (const auto& p : stateFiles) ASSERT_TRUE(files_->WriteFile(p, "{}", 0644));
  const std::string setupLog = config::Paths().PantherDir + "\\setupact.log";
  ASSERT_TRUE(files_->MkdirAll(config::Paths().PantherDir, 0700));
  ASSERT_TRUE(files_->WriteFile(setupLog, "log", 0644));

  // The holder and both pipes are created fresh for every file.
  for (const std::string& held : {stateFiles[1], setupLog}) {
    SCOPED_TRACE(held);
    // Started with pipes of our own: the holder keeps the file open until
    // its standard input ends, and says "held" once it has it.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    // The child inherits only its own pipe ends. If it also inherited inWrite, closing the
    // parent's copy would not end its standard input, and the holder would never exit.
    HANDLE outRead = nullptr, outWrite = nullptr, inRead = nullptr, inWrite = nullptr;
    ASSERT_TRUE(::CreatePipe(&outRead, &outWrite, &inherit, 0));
    ASSERT_TRUE(::CreatePipe(&inRead, &inWrite, &inherit, 0));
    ::SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
    ::SetHandleInformation(inWrite, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = inRead;
    si.hStdOutput = outWrite;
    si.hStdError = outWrite;
    PROCESS_INFORMATION pi{};
    std::wstring line = L"\"" + morvath::common::win::Wide(holder) + L"\" \"" + morvath::common::win::Wide(held) + L"\"";
    // Inheritance must be on for the STARTF_USESTDHANDLES handles to reach the child.
    ASSERT_TRUE(::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi));
    ::CloseHandle(outWrite);
    ::CloseHandle(inRead);
    // The parent has closed its copies of the child's ends, so if the holder exits early the read
    // sees end of pipe instead of blocking.
    char buf[8] = {};
    DWORD n = 0;
    // Blocks until the holder has opened the file and written "held", so CleanFiles cannot run
    // before the file is actually held.
    ASSERT_TRUE(::ReadFile(outRead, buf, 4, &n, nullptr));
    ASSERT_EQ(std::string(buf, n), "held");

    // Records the waits between retries instead of sleeping, so the test takes no real time.
    testing::FakeClock clock;
    ::testing::internal::CaptureStdout();
    // Standard output is captured because a setup log that cannot be deleted is reported there,
    // not as an error.
    auto st = CleanFiles(true, *files_, nullptr, clock);
    const std::string out = ::testing::internal::GetCapturedStdout();

    ::CloseHandle(inWrite);  // lets the holder go
    ::WaitForSingleObject(pi.hProcess, 10000);
    ::CloseHandle(pi.hProcess);
    ::CloseHandle(pi.hThread);
    ::CloseHandle(outRead);

    // Setup log: the run succeeds, the message is printed once, there is no retry, and the file
    // stays. State file: twenty waits, then failure.
    if (held == setupLog) {
      ASSERT_TRUE(st) << st.error().Message();
      EXPECT_EQ(out, "File is in use, can't delete: '" + setupLog + "'\n");
      EXPECT_TRUE(clock.Sleeps().empty());
      EXPECT_TRUE(*files_->IsPathPresent(setupLog));
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), "Failed to delete '" + held + "' because it is in use.");
      EXPECT_EQ(clock.Sleeps().size(), 20u);
      // The deletion stops at the held second file: the first is already gone and the later ones
      // remain.
      EXPECT_FALSE(*files_->IsPathPresent(stateFiles[0]));
      EXPECT_TRUE(*files_->IsPathPresent(stateFiles[1]));
      EXPECT_TRUE(*files_->IsPathPresent(stateFiles[2]));
      // Free again: the next clean-up finishes, and the boot run's state code
      // sees the reset and writes nothing more.
      ASSERT_TRUE(CleanFiles(false, *files_, nullptr, clock));
      for (const auto& p : stateFiles) EXPECT_FALSE(*files_->IsPathPresent(p));
      EXPECT_TRUE(morvath::agent::state::CurrentStateFile().IsAgentReset());
      // Once the reset is seen, saving must fail without recreating the first state file.
      EXPECT_FALSE(morvath::agent::state::CurrentStateFile().Save(morvath::agent::state::NewOverallState()));
      EXPECT_FALSE(*files_->IsPathPresent(stateFiles[0]));
    }
  }
}

// The preparation and Sysprep over the real registry and service manager:
// the stand-in fails, so remote desktop and the Sormid service come back.
class SysprepRunWineTest : public SysprepWineTest {
 protected:
  void SetUp() override {
    SysprepWineTest::SetUp();
    standin_ = morvath::testing::TestDoubleWinPathFromEnv("MORVATH_SYSPREP_STANDIN");
    ASSERT_FALSE(standin_.empty()) << "MORVATH_SYSPREP_STANDIN is not set (run through ctest)";
    const std::string exe = config::Paths().SysprepExePath;
    // Checked before MkdirAll, so TearDown removes the Sysprep folder only if this test created
    // it.
    createdDir_ = !*files_->IsPathPresent(config::Paths().SysprepDir);
    ASSERT_TRUE(files_->MkdirAll(config::Paths().SysprepDir, 0755));
    // Both this check and CopyFileW's fail-if-exists flag keep the test from overwriting a
    // Sysprep.exe that already exists.
    ASSERT_FALSE(*files_->IsPathPresent(exe)) << "a Sysprep.exe is already installed in the test prefix";
    ASSERT_TRUE(::CopyFileW(morvath::common::win::Wide(standin_).c_str(), morvath::common::win::Wide(exe).c_str(), TRUE));
    // Set only after a successful copy, so TearDown never deletes a file it did not install.
    installed_ = true;

    manager_.reset(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    ASSERT_TRUE(manager_);
    const std::wstring name = morvath::common::win::Wide(std::string(kSormidServiceName));
    service_.reset(::CreateServiceW(manager_.get(), name.c_str(), name.c_str(), SERVICE_ALL_ACCESS,
                                    SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                    L"C:\\windows\\system32\\notepad.exe", nullptr, nullptr, nullptr, nullptr, nullptr));
    ASSERT_TRUE(service_) << "CreateService: " << ::GetLastError();
  }
  // Removes the service, the installed program and any folder it created, then runs the base
  // clean-up.
  void TearDown() override {
    if (service_) ::DeleteService(service_.get());
    service_.reset();
    if (installed_) ::DeleteFileW(morvath::common::win::Wide(config::Paths().SysprepExePath).c_str());
    if (createdDir_) ::RemoveDirectoryW(morvath::common::win::Wide(config::Paths().SysprepDir).c_str());
    SysprepWineTest::TearDown();
  }

  // Reads the start type through a fresh real provider, so it reports the service manager's
  // current setting.
  DWORD SormidStartType() {
    morvath::sys::svcmgr::StandardProvider svc;
    return svc.GetServiceStartType(std::string(kSormidServiceName)).Type;
  }

  std::string standin_;
  bool installed_ = false;
  bool createdDir_ = false;
  morvath::common::win::UniqueScHandle manager_, service_;
};

TEST_F(SysprepRunWineTest, AFailingSysprepPutsRemoteDesktopAndSormidBack) {
  const wchar_t* ts = L"SYSTEM\\CurrentControlSet\\Control\\Terminal Server";
  SavedValue deny(HKEY_LOCAL_MACHINE, ts, L"fDenyTSConnections");
  const DWORD allowed = 0;
  ASSERT_EQ(::RegSetKeyValueW(HKEY_LOCAL_MACHINE, ts, L"fDenyTSConnections", REG_DWORD, &allowed, sizeof allowed),
            ERROR_SUCCESS);
  WriteSafeAnswerFile();
  const std::string standinDir = dir_ + "\\standin";
  ASSERT_TRUE(files_->MkdirAll(standinDir, 0700));
  morvath::common::process::ScopedEnvVar env("MORVATH_STANDIN_DIR", standinDir);
  ASSERT_TRUE(files_->WriteFile(standinDir + "\\sysprep.rules", "31\tnone\t/oobe\n", 0644));

  ::testing::internal::CaptureStdout();
  auto st = SysprepCmd(f_.util, false, false);
  ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "Error executing sysprep command: exit status 31");
  EXPECT_EQ(ReadDword(HKEY_LOCAL_MACHINE, ts, L"fDenyTSConnections"), 0u);
  EXPECT_EQ(SormidStartType(), static_cast<DWORD>(SERVICE_AUTO_START));
  auto calls = files_->ReadFile(standinDir + "\\sysprep.calls");
  ASSERT_TRUE(calls);
  // The recorded call is tab-separated. With shutdown false, Sysprep gets /quit; the next test,
  // with true, expects /shutdown.
  EXPECT_EQ(*calls, "/oobe\t/quit\t/generalize\t/unattend:" + UnattendPath() + "\n");
}

TEST_F(SysprepRunWineTest, ASuccessfulSysprepLeavesTheMachinePrepared) {
  const wchar_t* ts = L"SYSTEM\\CurrentControlSet\\Control\\Terminal Server";
  // The saved value restores fDenyTSConnections afterwards, since a successful run leaves it at 1.
  SavedValue deny(HKEY_LOCAL_MACHINE, ts, L"fDenyTSConnections");
  WriteSafeAnswerFile();
  const std::string standinDir = dir_ + "\\standin";
  ASSERT_TRUE(files_->MkdirAll(standinDir, 0700));
  morvath::common::process::ScopedEnvVar env("MORVATH_STANDIN_DIR", standinDir);
  for (const auto& p : morvath::agent::state::CurrentStateFile().ResetFilePaths()) ASSERT_TRUE(files_->WriteFile(p, "{}", 0644));

  ::testing::internal::CaptureStdout();
  // Both flags are true, as the printed sub-command line confirms: the run must leave remote
  // desktop denied, the service disabled, and every state file removed.
  auto st = SysprepCmd(f_.util, true, true);
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_THAT(out, HasSubstr("Sysprep sub-command: shutdown: true clean: true\n"));
  EXPECT_EQ(ReadDword(HKEY_LOCAL_MACHINE, ts, L"fDenyTSConnections"), 1u);
  EXPECT_EQ(SormidStartType(), static_cast<DWORD>(SERVICE_DISABLED));
  for (const auto& p : morvath::agent::state::CurrentStateFile().ResetFilePaths()) EXPECT_FALSE(*files_->IsPathPresent(p));
  EXPECT_EQ(files_->ReadFile(standinDir + "\\sysprep.calls").value_or(""),
            "/oobe\t/shutdown\t/generalize\t/unattend:" + UnattendPath() + "\n");
}

}  // namespace
}  // namespace morvath::agent::sysprep
