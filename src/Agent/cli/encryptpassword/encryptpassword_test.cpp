#include "Agent/cli/encryptpassword/encryptpassword.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Common/config/paths.h"
#include "Common/process/stop.h"
#include "Common/schema/schema.h"
#include "Sys/password/password.h"
#include "TestSupport/fake_util.h"

namespace morvath::agent::cli::encryptpassword {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kPassword = "Talvern-Pa55word!";

std::string Config(const std::string& preReadyInputs, const std::string& otherStage = "") {
  std::string text = "version: 1.0\nconfig:\n";
  if (!otherStage.empty()) text += "  - stage: boot\n    tasks:\n      - task: setAdminAccount\n        inputs:\n" + otherStage;
  text += "  - stage: preReady\n    tasks:\n      - task: setHostName\n        inputs:\n          hostName: talvern-01\n";
  if (!preReadyInputs.empty()) text += "      - task: setAdminAccount\n        inputs:\n" + preReadyInputs;
  return text;
}

std::string Static(const std::string& password) {
  return "          name: Operator\n          password:\n            type: static\n            data: " + password + "\n";
}

// The key maker of the command, replaced for one test: the key file is
// written into the fake file system and the "ciphertext" names the password's
// length only.
class ScopedKeyMaker {
 public:
  explicit ScopedKeyMaker(testing::FakeFileSystem& files)
      : saved_(morvath::sys::password::EncryptWithNewKeypairFunc) {
    morvath::sys::password::EncryptWithNewKeypairFunc = [&files, this](std::string_view password,
                                                                       const std::string& keyPath) -> Result<std::string> {
      keyPaths.push_back(keyPath);
      passwords.emplace_back(password);
      if (auto present = files.IsPathPresent(keyPath); !present || *present)
        return Fail(Error("A private key file already exists at the destination."));
      files.AddFile(keyPath, "-----BEGIN RSA PRIVATE KEY-----\n");
      return "CIPHER" + std::to_string(password.size());
    };
  }
  ~ScopedKeyMaker() { morvath::sys::password::EncryptWithNewKeypairFunc = saved_; }
  std::vector<std::string> keyPaths;
  std::vector<std::string> passwords;

 private:
  morvath::sys::password::EncryptWithNewKeypairFn saved_;
};

class EncryptPasswordTest : public ::testing::Test {
 protected:
  const std::string& ConfigPath() const { return morvath::common::config::Paths().AgentConfigPath; }
  Status Encrypt() { return encryptStaticPassword(*f_.file, *f_.permission); }
  std::string Stored() const { return f_.file->Contents(ConfigPath()).value_or("<missing>"); }

  testing::FakeUtil f_;
  ScopedKeyMaker keys_{*f_.file};
};

TEST_F(EncryptPasswordTest, StaticPasswordIsReplacedByTheEncryptedOneAndTheKeyPath) {
  f_.file->AddFile(ConfigPath(), Config(Static(kPassword)));
  ASSERT_TRUE(Encrypt());
  ASSERT_EQ(keys_.keyPaths.size(), 1u);
  const std::string key = keys_.keyPaths[0];
  EXPECT_THAT(key, StartsWith(KeysDir() + "\\"));
  EXPECT_THAT(key, ::testing::EndsWith("\\key.pem"));
  const std::string folder = key.substr(0, key.size() - 8);
  EXPECT_TRUE(f_.file->IsDir(folder));
  // The folder is protected before the key is written, the key file after.
  std::vector<std::string> protectedPaths;
  for (const auto& c : f_.permission->Calls("GrantAdministratorsFullAccess")) protectedPaths.push_back(c.args.at(0));
  EXPECT_THAT(protectedPaths, ::testing::ElementsAre(folder, key));

  EXPECT_EQ(Stored(),
            "version: 1.0\n"
            "config:\n"
            "  - stage: preReady\n"
            "    tasks:\n"
            "      - task: setHostName\n"
            "        inputs:\n"
            "          hostName: talvern-01\n"
            "      - task: setAdminAccount\n"
            "        inputs:\n"
            "          name: Operator\n"
            "          password:\n"
            "            decryptionKeyPath: " + key + "\n"
            "            encryptedData: CIPHER17\n"
            "            type: encrypted\n");
  EXPECT_THAT(Stored(), ::testing::Not(HasSubstr(kPassword)));

  // Run again: the type is "encrypted" now, nothing changes.
  const std::string before = Stored();
  auto again = Encrypt();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(),
            "Failed to encrypt static password. The password configuration is set to encrypted.");
  EXPECT_EQ(Stored(), before);
  EXPECT_EQ(keys_.keyPaths.size(), 1u);
}

// A plain scalar that reads as a number is the password as written.
TEST_F(EncryptPasswordTest, ThePasswordIsEncryptedAsWritten) {
  for (const std::string written : {"0x1F2E3D4C5B", "-1.5E-10"}) {
    SCOPED_TRACE(written);
    testing::FakeUtil f;
    ScopedKeyMaker keys(*f.file);
    f.file->AddFile(ConfigPath(), Config(Static(written)));
    auto st = encryptStaticPassword(*f.file, *f.permission);
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_THAT(keys.passwords, ::testing::ElementsAre(written));
  }
}

// The plain password leaves the file in every copy: an anchor that its alias
// stood for loses it too. One that another task reads stops the command,
// which then changes nothing.
TEST_F(EncryptPasswordTest, NoCopyOfThePlainPasswordStays) {
  const std::string aliased = "          name: Operator\n          password:\n            type: static\n"
                              "            data: *pw\n";
  const std::string plain = "version: 1.0\nkept: &pw \"Talvern-Pa55\\x77ord!\"\n" + Config(aliased).substr(13);
  f_.file->AddFile(ConfigPath(), plain);
  auto st = Encrypt();
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_THAT(Stored(), StartsWith("version: 1.0\nkept: &pw \"\"\n"));
  EXPECT_THAT(Stored(), HasSubstr("            encryptedData: CIPHER17\n"));
  EXPECT_THAT(Stored(), ::testing::Not(HasSubstr("Pa55")));

  testing::FakeUtil f;
  ScopedKeyMaker keys(*f.file);
  const std::string shared =
      plain + "  - stage: postReady\n    tasks:\n      - task: writeFile\n        inputs:\n"
              "          - destination: C:\\Talvern\\pw.txt\n            content: *pw\n";
  f.file->AddFile(ConfigPath(), shared);
  auto refused = encryptStaticPassword(*f.file, *f.permission);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(),
              StartsWith("Failed to set encrypted password in config file: yaml: " + ConfigPath() +
                         ": line 17, column 9: the inputs of task \"writeFile\" hold the secret"));
  EXPECT_EQ(f.file->Contents(ConfigPath()), shared);
}

TEST_F(EncryptPasswordTest, RefusalsChangeNothing) {
  struct Case {
    std::string name;
    std::string config;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"random", Config("          password:\n            type: random\n"),
       "Failed to encrypt static password. The password configuration is set to random."},
      {"no task", Config(""), "Failed to encrypt static password. The password configuration is set to ."},
      {"only outside preReady", Config("", Static(kPassword)),
       "Failed to encrypt static password. The password configuration is set to ."},
      {"type in another case", Config("          password:\n            type: Static\n            data: x\n"),
       "Failed to encrypt static password. The password configuration is set to Static."},
      {"already encrypted data",
       Config(Static(kPassword) + "            encryptedData: abc\n"),
       "Failed to encrypt static password: An encrypted password/decryption key path already exists in the agent "
       "configuration file."},
      {"already a key path", Config(Static(kPassword) + "            decryptionKeyPath: C:\\k.pem\n"),
       "Failed to encrypt static password: An encrypted password/decryption key path already exists in the agent "
       "configuration file."},
      {"too simple", Config(Static("alllowercase1")),
       "Administrator password does not match Windows password requirements: Password is too simple. Please "
       "include an upper case letter, lower case letter, number, and special character."},
      {"twice in preReady",
       Config(Static(kPassword) + "      - task: setAdminAccount\n"),
       "Failed to parse the admin account configuration from the config file: task:setAdminAccount should be "
       "unique and only invoke once (line 14, column 15; its first entry is at line 8, column 15)"},
      {"not a document", "version: 3\n",
       "Failed to parse the config file: Unrecognized configuration version: '3'. Supported version is '1.0'. (line 1, "
       "column 10)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeUtil f;
    ScopedKeyMaker keys(*f.file);
    f.file->AddFile(ConfigPath(), c.config);
    auto st = encryptStaticPassword(*f.file, *f.permission);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.message);
    EXPECT_EQ(f.file->Contents(ConfigPath()), c.config);
    EXPECT_TRUE(keys.keyPaths.empty());
  }
  testing::FakeUtil missing;
  auto st = encryptStaticPassword(*missing.file, *missing.permission);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), StartsWith("Error occurred while reading 'agent-config.yml':  "));
}

TEST_F(EncryptPasswordTest, KeyFolderThatCannotBeProtectedGetsNoKey) {
  f_.file->AddFile(ConfigPath(), Config(Static(kPassword)));
  f_.permission->FailOperation("GrantAdministratorsFullAccess", Error("Access is denied."));
  auto st = Encrypt();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "Failed to create folder for decryption key: Access is denied.");
  EXPECT_TRUE(keys_.keyPaths.empty());
  EXPECT_EQ(Stored(), Config(Static(kPassword)));
}

TEST_F(EncryptPasswordTest, LaterKeysOfTheTaskOverwriteEarlierOnes) {
  // Two preReady entries, each naming the task once: the second entry's type wins.
  std::string text = Config(Static(kPassword));
  text += "  - stage: preReady\n    tasks:\n      - task: setAdminAccount\n        inputs:\n"
          "          password:\n            type: random\n";
  f_.file->AddFile(ConfigPath(), text);
  auto st = Encrypt();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "Failed to encrypt static password. The password configuration is set to random.");
}

TEST_F(EncryptPasswordTest, KeysLiveUnderTheSystemFolderNamedBySystemRoot) {
  std::string keys;
  {
    morvath::common::config::ScopedPaths paths(
        morvath::common::config::ComputePaths([](std::string_view name) -> std::optional<std::string> {
          if (name == "SystemRoot") return std::string("D:\\WinNT");
          return std::nullopt;
        }));
    keys = KeysDir();
  }
  EXPECT_EQ(keys, "D:\\WinNT\\System32\\config\\systemprofile\\AppData\\Local\\Talvern\\Qarn-Windows\\Launch\\Keys");
}

TEST_F(EncryptPasswordTest, CommandLogsAFailureAndExitsOne) {
  f_.file->AddFile(ConfigPath(), Config("          password:\n            type: random\n"));
  auto cmd = ConstructCommand(f_.util);
  EXPECT_EQ(cmd->Short, "Encrypt a static password in the Morvath configuration file.");
  morvath::common::process::ScopedThrowingStopHooks hooks;
  std::ostringstream out, err;
  try {
    (void)cmd->Execute({}, out, err);
    ADD_FAILURE() << "went on";
  } catch (const morvath::common::process::ProcessStopped& stop) {
    EXPECT_EQ(stop.code, 1);
  }
  EXPECT_EQ(f_.logger->InitializeCalls(), 1);
  EXPECT_TRUE(f_.logger->Contains(types::LogKind::kError,
                                  "Failed to encrypt static password. The password configuration is set to random."));

  f_.file->AddFile(ConfigPath(), Config(Static(kPassword)));
  auto ok = ConstructCommand(f_.util);
  EXPECT_TRUE(ok->Execute({}, out, err)) << "success writes nothing and returns";
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace morvath::agent::cli::encryptpassword
