/*
 * Exercises the OpenSSH task against FakeUtil's scripted runner, file system, permission manager,
 * metadata and service manager. Listing builds a dism capability listing with OpenSSH.Server in a
 * chosen state and with a chosen line end; Fixture prepares the ssh folder's parent, a stopped
 * manual sshd and a metadata key, and reports each runner call as program name plus first
 * argument. Tests cover block cutting, name matching, the add path and its exit codes, how the key
 * file gets its rights, and failures after earlier steps ran.
 */
#include "Agent/task/openssh/openssh.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Common/config/paths.h"
#include "TestSupport/fake_util.h"

namespace morvath::agent::task::openssh {
namespace {

using ::testing::ElementsAre;
using morvath::testing::FakeRunner;
using morvath::testing::FakeUtil;
namespace svc = morvath::sys::svcmgr;

// Four blocks, each followed by a blank line; with eol "\n" no block carries the CR-LF tail the
// matching needs.
std::string Listing(std::string_view sshState, std::string_view eol = "\r\n") {
  std::string out = "Deployment Image Servicing and Management tool";
  out += eol;
  out += eol;
  for (auto [id, state] : std::vector<std::pair<std::string, std::string>>{
           {"Language.Basic~~~en-US~0.0.1.0", "Installed"},
           {"OpenSSH.Client~~~~0.0.1.0", "Installed"},
           {"OpenSSH.Server~~~~0.0.1.0", std::string(sshState)},
           {"XPS.Viewer~~~~0.0.1.0", "Not Present"}}) {
    out += "Capability Identity : " + id;
    out += eol;
    out += "State : " + state;
    out += eol;
    out += eol;
  }
  return out + "The operation completed successfully.";
}

// A scripted runner reply; the cases below show a nonzero code turns the run into an error.
FakeRunner::Response Out(std::string text, int code = 0) {
  FakeRunner::Response r;
  r.Stdout = std::move(text);
  r.ExitCode = code;
  return r;
}

struct Fixture {
  FakeUtil f;
  const std::string keys = morvath::common::config::Paths().SshDataDir + "\\administrators_authorized_keys";
  Fixture() {
    // Only the parent exists, so the ssh data folder itself has to be created by the task.
    f.file->AddDir(morvath::common::config::ParentPath(morvath::common::config::Paths().SshDataDir));
    f.svc->AddService("sshd", svc::Stopped, svc::StartManual);
    f.imds->MetaData["public-keys/0/openssh-key"] = "ssh-ed25519 AAAAC3Nza example-key\n";
  }
  Result<TaskStatus> Run() { return OpenSsh().Execute(f.util, TaskStatus::Pending, Stage::PreReady); }
  std::vector<std::string> Tools() const {
    std::vector<std::string> out;
    // Args[0] is the program path, so Args[1] is the first argument, giving e.g. "dism.exe
    // /online".
    for (const auto& c : f.runner->CallsOf("Output")) out.push_back(morvath::common::config::BaseName(c.Path) + " " + c.Args[1]);
    return out;
  }
};

TEST(OpenSshTest, ConstructorAndTable) {
  FakeUtil f;
  auto tasks = InitializeOpenSsh("", f.util);
  // Empty inputs decode, since the task declares no fields.
  ASSERT_TRUE(tasks);
}

TEST(OpenSshTest, ListingBlocks) {
  // Of the four blocks, the three in the Installed state come back, each cut off right after its
  // state line.
  auto installed = MatchCapabilityBlocks(Listing("Installed"), "Installed");
  ASSERT_TRUE(installed);
  EXPECT_THAT(*installed, ElementsAre("Capability Identity : Language.Basic~~~en-US~0.0.1.0\r\nState : Installed\r\n",
                                      "Capability Identity : OpenSSH.Client~~~~0.0.1.0\r\nState : Installed\r\n",
                                      "Capability Identity : OpenSSH.Server~~~~0.0.1.0\r\nState : Installed\r\n"));
  auto absent = MatchCapabilityBlocks(Listing("Not Present"), "Not Present");
  ASSERT_TRUE(absent);
  // In the Not Present listing, OpenSSH.Server joins XPS.Viewer.
  EXPECT_EQ(absent->size(), 2u);
  // Line feeds alone match no block.
  EXPECT_TRUE(MatchCapabilityBlocks(Listing("Installed", "\n"), "Installed")->empty());
}

// The name goes in as written: its dot stands for any one character of
// the identity's line, every other character for itself.
TEST(OpenSshTest, CapabilityNames) {
  // Each identity is fed as a one-block Installed listing: an underscore matches the dot, a
  // different case or a CR does not, a leading "X " fails because the name must follow the label
  // directly, and "OpenSSH.Serve" fails because its line ends where the name still needs an 'r'.
  struct Case {
    std::string identity;
    bool installed;
  } cases[] = {
      {"OpenSSH.Server~~~~0.0.1.0", true},
      {"OpenSSH_Server", true},
      {"OpenSSH.Server", true},
      {"OpenSSH.Serve", false},
      {"openssh.server", false},
      {"OpenSSH\rServer", false},
      {"X OpenSSH.Server", false},
  };
  for (const auto& c : cases) {
    FakeUtil f;
    f.runner->OnProgram("dism.exe", Out("Capability Identity : " + c.identity + "\r\nState : Installed\r\n"));
    auto installed = IsCapabilityInstalled(kCapabilityName, f.util);
    ASSERT_TRUE(installed) << c.identity;
    EXPECT_EQ(*installed, c.installed) << c.identity;
  }
}

TEST(OpenSshTest, InstalledCapabilityIsNotAddedAgain) {
  Fixture x;
  x.f.runner->OnProgram("dism.exe", Out(Listing("Installed")));
  auto st = x.Run();
  ASSERT_TRUE(st) << st.error().Message();
  // With the capability installed, dism runs once for the listing and no add follows; netsh comes
  // next.
  EXPECT_THAT(x.Tools(), ElementsAre("dism.exe /online", "netsh.exe advfirewall"));
  auto runs = x.f.runner->CallsOf("Output");
  EXPECT_THAT(runs[1].Args, ElementsAre(morvath::common::config::Paths().NetshExe, "advfirewall", "firewall", "add",
                                        "rule", "name=sshd", "dir=in", "localport=22", "protocol=tcp", "action=allow",
                                        "enable=yes"));
  EXPECT_EQ(x.f.file->Contents(x.keys), "ssh-ed25519 AAAAC3Nza example-key\n");
  EXPECT_EQ(x.f.svc->StartTypeOf("sshd"), svc::StartAutomatic);
  EXPECT_EQ(x.f.svc->StateOf("sshd"), svc::Running);
  // sshd was stopped in the Fixture, so the task logs starting it.
  EXPECT_THAT(x.f.logger->Messages(types::LogKind::kInfo),
              ElementsAre("Start setting OpenSsh", "OpenSSH.Server already installed. Skipping installation",
                          "Adding firewall rule", "Setting sshd service to auto start", "Starting sshd service",
                          "Setting OpenSsh successfully"));
}

TEST(OpenSshTest, AddingTheCapability) {
  struct Case {
    std::string name;
    std::vector<FakeRunner::Response> dism;  // listing, listing, adding
    std::string error;                       // empty: success
    std::vector<std::string> warn;
  };
  // The first listing answers the installed check, the second the not-present search, the third
  // reply the add; 3010 leaves no warning, while 87 logs one and the task still succeeds.
  const std::vector<Case> cases = {
      {"offered, restart needed",
       {Out(Listing("Not Present")), Out(Listing("Not Present")), Out("The operation completed successfully.", 3010)},
       "",
       {}},
      {"offered, dism fails: logged, the task goes on",
       {Out(Listing("Not Present")), Out(Listing("Not Present")), Out("Error: 0x800f0954", 87)},
       "",
       {"dism.exe exited with code 87 while adding OpenSSH.Server~~~~0.0.1.0"}},
      {"neither installed nor offered",
       {Out(Listing("Staged")), Out(Listing("Staged"))},
       "Windows instance doesn't support the 'OpenSSH.Server' capability",
       {}},
      {"line feeds only: not installed, not offered",
       {Out(Listing("Installed", "\n")), Out(Listing("Not Present", "\n"))},
       "Windows instance doesn't support the 'OpenSSH.Server' capability",
       {}},
      {"the listing fails", {Out("Error: 740", 740)}, "exit status 740", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture x;
    for (const auto& r : c.dism) x.f.runner->Enqueue(r);
    auto st = x.Run();
    // Every failing case stops before the key step, so no key file may exist.
    if (!c.error.empty()) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.error);
      EXPECT_FALSE(x.f.file->Exists(x.keys));
      continue;
    }
    ASSERT_TRUE(st) << st.error().Message();
    auto runs = x.f.runner->CallsOf("Output");
    ASSERT_GE(runs.size(), 3u);
    // The third runner call is the add, carrying the full identity from the Not Present block.
    EXPECT_THAT(runs[2].Args, ElementsAre(morvath::common::config::Paths().DismExe, "/Quiet", "/NoRestart", "/Online",
                                          "/Add-Capability", "/CapabilityName:OpenSSH.Server~~~~0.0.1.0"));
    EXPECT_EQ(x.f.logger->Messages(types::LogKind::kWarn), c.warn);
  }
}

TEST(OpenSshTest, KeyFileIsBornProtected) {
  {
    // Neither folder nor file: both created with the administrators' list.
    Fixture x;
    x.f.runner->OnProgram("dism.exe", Out(Listing("Installed")));
    ASSERT_TRUE(x.Run());
    std::vector<std::string> ops;
    // The recorded permission calls show which path wrote the key.
    for (const auto& c : x.f.permission->Calls()) ops.push_back(c.op);
    EXPECT_THAT(ops, ElementsAre("CreateAdministratorsFolder", "CreateAdministratorsFile"));
    EXPECT_EQ(x.f.file->Contents(x.keys), "ssh-ed25519 AAAAC3Nza example-key\n");
  }
  {
    // An existing file gets the list before the new key is written.
    Fixture x;
    x.f.runner->OnProgram("dism.exe", Out(Listing("Installed")));
    x.f.file->AddFile(x.keys, "ssh-rsa OLD");
    ASSERT_TRUE(x.Run());
    std::vector<std::string> ops;
    for (const auto& c : x.f.permission->Calls()) ops.push_back(c.op);
    // Creation reports the file exists, so access is granted and the key rewritten; no folder call
    // appears since the folder already exists.
    EXPECT_THAT(ops, ElementsAre("CreateAdministratorsFile", "GrantAdministratorsFullAccess"));
    EXPECT_EQ(x.f.file->Contents(x.keys), "ssh-ed25519 AAAAC3Nza example-key\n");
  }
  {
    Fixture x;
    x.f.runner->OnProgram("dism.exe", Out(Listing("Installed")));
    x.f.file->AddFile(x.keys, "ssh-rsa OLD");
    // A failed grant must end the run before the file is opened.
    x.f.permission->FailOperation("GrantAdministratorsFullAccess", Error("Access is denied."));
    auto st = x.Run();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "Failed to grant administrators permission to '" + x.keys + "': Access is denied.");
    EXPECT_EQ(x.f.file->Contents(x.keys), "ssh-rsa OLD") << "no new key under the old rights";
  }
}

TEST(OpenSshTest, LaterFailures) {
  {
    // No key in the metadata: fails after the firewall rule was added.
    Fixture x;
    x.f.runner->OnProgram("dism.exe", Out(Listing("Installed")));
    x.f.imds->MetaData.erase("public-keys/0/openssh-key");
    auto st = x.Run();
    ASSERT_FALSE(st);
    // The fake metadata service's error for a missing key comes back unchanged.
    EXPECT_EQ(st.error().Message(), "No data received.");
    EXPECT_THAT(x.Tools(), ElementsAre("dism.exe /online", "netsh.exe advfirewall"));
  }
  {
    Fixture x;
    x.f.runner->OnProgram("dism.exe", Out(Listing("Installed")));
    // sshd is registered again as running, so the run must not call StartService.
    x.f.svc->AddService("sshd", svc::Running, svc::StartAutomatic);
    ASSERT_TRUE(x.Run());
    EXPECT_TRUE(x.f.svc->Calls("StartService").empty()) << "a running sshd is not started again";
  }
  {
    Fixture x;
    x.f.runner->OnProgram("dism.exe", Out(Listing("Installed")));
    // Without the service, setting its start type fails, after the key file was already written.
    x.f.svc->RemoveService("sshd");
    auto st = x.Run();
    ASSERT_FALSE(st);
    EXPECT_TRUE(x.f.file->Exists(x.keys)) << "earlier steps stay done";
  }
}

}  // namespace
}  // namespace morvath::agent::task::openssh
