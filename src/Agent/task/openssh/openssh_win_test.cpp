// "enableOpenSsh" with the real command runner, file system and access
// manager against recording stand-ins of dism.exe and netsh.exe; the ssh
// folder and the key file are written for real.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Agent/task/openssh/openssh.h"
#include "Common/config/paths.h"
#include "Common/fs/standard_file.h"
#include "Common/runner/real_runner.h"
#include "Sys/acl/acl.h"
#include "TestSupport/fake_util.h"
#include "TestSupport/standin_win.h"

namespace morvath::agent::task::openssh {
namespace {

using ::testing::ElementsAre;

// Runs the task twice with a real runner, file system and access manager, changing the metadata
// key between runs, then checks the recorded dism and netsh calls and the key file on disk.
TEST(OpenSshOnWineTest, CapabilityAddedAndKeyWrittenForReal) {
  morvath::testing::StandinFolder standins;
  standins.Write("listing.txt",
                 "Capability Identity : OpenSSH.Client~~~~0.0.1.0\r\nState : Installed\r\n\r\n"
                 "Capability Identity : OpenSSH.Server~~~~0.0.1.0\r\nState : Not Present\r\n\r\n");
  standins.Write("added.txt", "The operation completed successfully.\r\nRestart Windows to complete this operation.\r\n");
  // The listing answers the capability query and the add message, with exit code 3010, answers the
  // add, so each run finds the capability only offered and adds it.
  standins.Write("dism.rules", "0\t/online /Get-Capabilities\tlisting.txt\n3010\t/Quiet\tadded.txt\n");

  // Points the tool paths and ssh data folder at the test's own programs and folder for this
  // scope.
  morvath::common::config::ScopedPaths scopedPaths([&](morvath::common::config::PathValues& p) {
    p.DismExe = morvath::testing::TestDoubleWinPath(MORVATH_DISM_STANDIN);
    p.NetshExe = morvath::testing::TestDoubleWinPath(MORVATH_NETSH_STANDIN);
    p.SshDataDir = standins.Path("ssh");
  });

  morvath::testing::FakeUtil f;
  f.util.Runner = std::make_shared<morvath::common::runner::RealRunner>();
  f.util.File = std::make_shared<morvath::common::fs::StandardFile>();
  f.util.Permission = std::make_shared<morvath::sys::acl::Management>();
  f.svc->AddService("sshd");
  f.imds->MetaData["public-keys/0/openssh-key"] = "ssh-ed25519 AAAAC3Nza first\n";
  // Results are asserted only after both runs, so the second run happens even if the first fails.
  auto first = OpenSsh().Execute(f.util, TaskStatus::Pending, Stage::PreReady);
  f.imds->MetaData["public-keys/0/openssh-key"] = "ssh-ed25519 AAAAC3Nza second\n";
  auto second = OpenSsh().Execute(f.util, TaskStatus::Pending, Stage::PreReady);

  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_TRUE(second) << second.error().Message();
  auto dism = standins.Calls("dism");
  // Each run lists twice and adds once, so the third dism call is the first run's add.
  ASSERT_GE(dism.size(), 3u);
  EXPECT_THAT(dism[2], ElementsAre("/Quiet", "/NoRestart", "/Online", "/Add-Capability",
                                   "/CapabilityName:OpenSSH.Server~~~~0.0.1.0"));
  EXPECT_TRUE(f.logger->Messages(types::LogKind::kWarn).empty()) << "3010 is success";
  auto netsh = standins.Calls("netsh");
  // One firewall call per run, the rule being added again each time.
  ASSERT_EQ(netsh.size(), 2u);
  EXPECT_THAT(netsh[0], ElementsAre("advfirewall", "firewall", "add", "rule", "name=sshd", "dir=in", "localport=22",
                                    "protocol=tcp", "action=allow", "enable=yes"));
  // The second run found the file already present and overwrote it with the new key.
  EXPECT_EQ(morvath::testing::ReadWholeFile(standins.Path("ssh\\administrators_authorized_keys")),
            "ssh-ed25519 AAAAC3Nza second\n");
  EXPECT_EQ(f.svc->StateOf("sshd"), morvath::sys::svcmgr::Running);
}

}  // namespace
}  // namespace morvath::agent::task::openssh
