// The password's way through the system's RSA: the console line for the
// instance's key pair, and an encrypted configuration password.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Agent/task/adminaccount/adminaccount.h"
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

class AdminPasswordOnWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    f_.wmi->Backend().SetRows(
        "Win32_UserAccount",
        {Value::MakeObject({{"Name", Value::String("Administrator")}, {"SID", Value::String("S-1-5-21-7-8-9-500")}})});
    f_.wmi->Backend().SetRows("Win32_ComputerSystem", {Value::MakeObject({{"Name", Value::String("TALVERN-01")}})});
    f_.util.Sp = f_.sp;
    ASSERT_TRUE(f_.sp->OpenPort());
    f_.imds->MetaData[std::string(kPublicKeyMetadataPath)] = std::string(fixtures::kRsa1024Ssh) + " admin@example\n";
  }

  Result<morvath::common::states::Status> Run(const std::string& inputs) {
    auto tasks = InitializeAdminAccount(inputs, f_.util);
    if (!tasks) return Fail(tasks.error());
    return tasks->front()->Execute(f_.util, "pending", "preReady");
  }

  FakeUtil f_;
};

TEST_F(AdminPasswordOnWindowsTest, ConsoleCarriesThePasswordForTheInstanceKeyOnly) {
  auto st = Run("name: Talvern\npassword:\n  type: static\n  data: Qx7!mango-River\n");
  ASSERT_TRUE(st) << st.error().Message();

  auto lines = f_.sp->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].PortText, "Username: Talvern");
  const std::string& port = lines[1].PortText;
  ASSERT_TRUE(port.starts_with("Password: <Password>\n")) << port;
  ASSERT_TRUE(port.ends_with("\n</Password>")) << port;
  const std::string cipher = port.substr(21, port.size() - 21 - 12);
  EXPECT_THAT(cipher, Not(HasSubstr("\n")));
  auto plain = morvath::sys::encryption::DecryptWithPrivateKey(fixtures::kRsa1024Pkcs1, cipher);
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_EQ(*plain, "Qx7!mango-River");
  // The console log file never holds even the encrypted form.
  EXPECT_EQ(lines[1].LogText, "Password: <Password>REDACTED</Password>");
  EXPECT_FALSE(f_.logger->ContainsAny(cipher));
  EXPECT_FALSE(f_.logger->ContainsAny("Qx7!mango-River"));
}

TEST_F(AdminPasswordOnWindowsTest, EncryptedPasswordIsDecryptedOnceAndSet) {
  f_.file->AddFile(kKeyPath, fixtures::kRsa1024Pkcs1);
  auto st = Run(std::string("password:\n  type: encrypted\n  encryptedData: ") +
                std::string(fixtures::kOpensslCiphertext) + "\n  decryptionKeyPath: " + kKeyPath + "\n");
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(f_.user->PasswordOf("TALVERN-01", "Administrator"), std::string(fixtures::kOpensslPlaintext));
  EXPECT_FALSE(f_.file->Exists(kKeyPath)) << "the key decrypts once";
  EXPECT_FALSE(f_.logger->ContainsAny(fixtures::kOpensslPlaintext));
}

TEST_F(AdminPasswordOnWindowsTest, DecryptedPasswordMustMeetTheRules) {
  auto weak = morvath::sys::password::Encrypt(*f_.logger, "weakpass", fixtures::kRsa1024Ssh);
  ASSERT_TRUE(weak) << weak.error().Message();
  f_.file->AddFile(kKeyPath, fixtures::kRsa1024Pkcs1);
  auto st =
      Run("password:\n  type: encrypted\n  encryptedData: " + *weak + "\n  decryptionKeyPath: " + kKeyPath + "\n");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "Invalid administrator password");
  EXPECT_EQ(f_.user->Count("SetPassword"), 0u);
  EXPECT_TRUE(f_.wmi->Backend().Methods().empty());
}

}  // namespace
}  // namespace morvath::agent::task::adminaccount
