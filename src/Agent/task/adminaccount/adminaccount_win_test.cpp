// The password's way through the system's RSA: the console line for the
// instance's key pair, and an encrypted configuration password.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Agent/task/adminaccount/adminaccount.h"
#include "Common/config/paths.h"
#include "Sys/encryption/encryption.h"
#include "Sys/password/password.h"
#include "TestSupport/crypto_fixtures.h"
#include "TestSupport/fake_util.h"

namespace morvath::agent::task::adminaccount {
namespace {

using morvath::testing::FakeUtil;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fixtures = morvath::testing::cryptofixtures;

constexpr const char* kKeyPath = R"(C:\ProgramData\Talvern\Morvath\config\admin-key.pem)";

// The fixture's SetUp prepares f_ for the single-case tests, while the table test builds a fresh
// FakeUtil per case through the same MakeMachine.
class AdminPasswordOnWindowsTest : public ::testing::Test {
 protected:
  // An administrator, an open console port and the instance's key pair.
  static void MakeMachine(FakeUtil& f) {
    // With no name in the inputs, the password lands on this account, as the encrypted-password
    // test checks against "Administrator".
    f.wmi->Backend().SetRows(
        "Win32_UserAccount",
        {Value::MakeObject({{"Name", Value::String("Administrator")}, {"SID", Value::String("S-1-5-21-7-8-9-500")}})});
    f.wmi->Backend().SetRows("Win32_ComputerSystem", {Value::MakeObject({{"Name", Value::String("TALVERN-01")}})});
    // Pointing the util at the fake serial port is what lets the tests read back each console line
    // through f.sp->Lines().
    f.util.Sp = f.sp;
    ASSERT_TRUE(f.sp->OpenPort());
    // The public key carries a comment and a trailing newline, as metadata would; Decrypted and
    // the tests read with kRsa1024Pkcs1, the private half of this pair.
    f.imds->MetaData[std::string(kPublicKeyMetadataPath)] = std::string(fixtures::kRsa1024Ssh) + " admin@example\n";
  }
  void SetUp() override { MakeMachine(f_); }

  // An initialization error is returned as is; otherwise only the first task is executed, from
  // Pending at the PreReady stage.
  static Result<TaskStatus> Run(FakeUtil& f, const std::string& inputs) {
    auto tasks = InitializeAdminAccount(inputs, f.util);
    if (!tasks) return Fail(tasks.error());
    return tasks->front()->Execute(f.util, TaskStatus::Pending, Stage::PreReady);
  }
  Result<TaskStatus> Run(const std::string& inputs) { return Run(f_, inputs); }

  // The password of a console line, read with the key pair's private half.
  static std::string Decrypted(const std::string& portText) {
    // The head is 21 characters and the tail 12, which are the offsets the first test strips by
    // hand.
    const std::string head = "Password: <Password>\n", tail = "\n</Password>";
    // A wrong frame or a failed decryption comes back as bracketed text rather than an assertion,
    // so a mismatch in EXPECT_EQ prints what the port actually held.
    if (!portText.starts_with(head) || !portText.ends_with(tail)) return "<not a password line: " + portText + ">";
    auto plain = morvath::sys::encryption::DecryptWithPrivateKey(
        fixtures::kRsa1024Pkcs1, portText.substr(head.size(), portText.size() - head.size() - tail.size()));
    return plain ? *plain : "<" + plain.error().Message() + ">";
  }

  FakeUtil f_;
};

TEST_F(AdminPasswordOnWindowsTest, ConsoleCarriesThePasswordForTheInstanceKeyOnly) {
  auto st = Run("name: Talvern\npassword:\n  type: static\n  data: Qx7!mango-River\n");
  ASSERT_TRUE(st) << st.error().Message();

  auto lines = f_.sp->Lines();
  // Exactly two lines are written: the username first, then the encrypted password.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].PortText, "Username: Talvern");
  const std::string& port = lines[1].PortText;
  ASSERT_TRUE(port.starts_with("Password: <Password>\n")) << port;
  ASSERT_TRUE(port.ends_with("\n</Password>")) << port;
  // 21 and 12 are the lengths of "Password: <Password>\n" and "\n</Password>", leaving only the
  // ciphertext.
  const std::string cipher = port.substr(21, port.size() - 21 - 12);
  // The ciphertext itself must stay on one line between the tags.
  EXPECT_THAT(cipher, Not(HasSubstr("\n")));
  auto plain = morvath::sys::encryption::DecryptWithPrivateKey(fixtures::kRsa1024Pkcs1, cipher);
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_EQ(*plain, "Qx7!mango-River");
  // The console log file never holds even the encrypted form.
  EXPECT_EQ(lines[1].LogText, "Password: <Password>REDACTED</Password>");
  EXPECT_FALSE(f_.logger->ContainsAny(cipher));
  EXPECT_FALSE(f_.logger->ContainsAny("Qx7!mango-River"));
}

// Once a password is on the account, its console line is written, also when
// a later step fails; a port found closed is opened for it.
TEST_F(AdminPasswordOnWindowsTest, PasswordOnTheAccountIsAlwaysShown) {
  const std::string netExe = morvath::common::config::Paths().NetExe;
  // An empty error means the run is expected to succeed.
  struct Case {
    std::string inputs;
    bool flagsFail;   // net.exe fails after the password was set
    bool portClosed;  // the port was left closed before the task
    std::string error;
  } cases[] = {
      {"name: Talvern\npassword:\n  type: random\n", true, false,
       "Failed to set administrator password: Failed to configure account: exit status 2"},
      {"name: Talvern\npassword:\n  type: static\n  data: Qx7!mango-River\n", true, false,
       "Failed to set administrator password: Failed to configure account: exit status 2"},
      {"name: Talvern\npassword:\n  type: random\n", false, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.inputs + (c.flagsFail ? " net.exe fails" : "") + (c.portClosed ? " port closed" : ""));
    // Each case gets its own fakes, so a failing net.exe or a closed port cannot carry over into
    // the next case.
    FakeUtil f;
    MakeMachine(f);
    if (c.flagsFail) {
      morvath::testing::FakeRunner::Response r;
      r.ExitCode = 2;
      // Exit code 2 is what surfaces as "exit status 2" at the end of the expected message.
      f.runner->OnProgram(netExe, r);
    }
    if (c.portClosed) {
      ASSERT_TRUE(f.sp->ClosePort());
    }

    auto st = Run(f, c.inputs);
    if (c.error.empty()) {
      ASSERT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.error);
    }
    // For a random password the test cannot know the value, so it reads what the fake user store
    // received and compares the console line against that.
    auto set = f.user->PasswordOf("TALVERN-01", "Talvern");
    ASSERT_TRUE(set);
    auto lines = f.sp->Lines();
    ASSERT_EQ(lines.size(), 2u);
    // WasOpen must hold for both lines even in the closed-port case.
    EXPECT_TRUE(lines[0].WasOpen);
    EXPECT_EQ(lines[0].PortText, "Username: Talvern");
    EXPECT_TRUE(lines[1].WasOpen);
    EXPECT_EQ(Decrypted(lines[1].PortText), *set);
  }
}

TEST_F(AdminPasswordOnWindowsTest, EncryptedPasswordIsDecryptedOnceAndSet) {
  // The private key is placed at the path the inputs name; the task must delete it after use.
  f_.file->AddFile(kKeyPath, fixtures::kRsa1024Pkcs1);
  auto st = Run(std::string("password:\n  type: encrypted\n  encryptedData: ") +
                std::string(fixtures::kOpensslCiphertext) + "\n  decryptionKeyPath: " + kKeyPath + "\n");
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(f_.user->PasswordOf("TALVERN-01", "Administrator"), std::string(fixtures::kOpensslPlaintext));
  EXPECT_FALSE(f_.file->Exists(kKeyPath)) << "the key decrypts once";
  EXPECT_FALSE(f_.logger->ContainsAny(fixtures::kOpensslPlaintext));
}

TEST_F(AdminPasswordOnWindowsTest, DecryptedPasswordMustMeetTheRules) {
  // "weakpass" is encrypted with the instance's public key, so decryption succeeds and only the
  // password rules can reject it.
  auto weak = morvath::sys::password::Encrypt(*f_.logger, "weakpass", fixtures::kRsa1024Ssh);
  ASSERT_TRUE(weak) << weak.error().Message();
  f_.file->AddFile(kKeyPath, fixtures::kRsa1024Pkcs1);
  auto st =
      Run("password:\n  type: encrypted\n  encryptedData: " + *weak + "\n  decryptionKeyPath: " + kKeyPath + "\n");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "Invalid administrator password");
  // Rejection comes before any account change: no SetPassword call and no WMI method call is
  // recorded.
  EXPECT_EQ(f_.user->Count("SetPassword"), 0u);
  EXPECT_TRUE(f_.wmi->Backend().Methods().empty());
}

}  // namespace
}  // namespace morvath::agent::task::adminaccount
