#include "Agent/cli/encryptpassword/encryptpassword.h"

#include <array>

#include "Agent/cli/getagentconfig/getagentconfig.h"
#include "Agent/task/adminaccount/adminaccount.h"
#include "Dependencies/logger/logger.h"
#include "Agent/task/decode.h"
#include "Common/config/paths.h"
#include "Types/format.h"
#include "Common/record/record_value.h"
#include "Common/secret/secret.h"
#include "Sys/password/password.h"
#include "Types/logger.h"
#include "Types/runner.h"

namespace morvath::agent::cli::encryptpassword {
namespace {

namespace framework = morvath::agent::cli::framework;
namespace adminaccount = morvath::agent::task::adminaccount;
namespace secret = morvath::common::secret;

// Keeps the plain password out of memory once the command is done with it.
struct WipedConfig {
  adminaccount::AdminAccountConfig Config;
  ~WipedConfig() { secret::Wipe(Config.Password.Data); }
};

}  // namespace

std::string KeysDir() {
  return morvath::common::config::JoinPath({morvath::common::config::Paths().SystemRootDir,
                                            "System32\\config\\systemprofile\\AppData\\Local\\Talvern\\Qarn-Windows\\"
                                            "Launch\\Keys"});
}

Status encryptStaticPassword(types::FileSystem& files, types::AclManager& permission) {
  auto agentConfig = morvath::agent::cli::getagentconfig::readAgentConfig(files);
  if (!agentConfig) return Fail(agentConfig.error());
  secret::WipeOnExit wipeBytes(agentConfig->Bytes);

  WipedConfig account;
  for (auto& stage : agentConfig->Document.Configurations) {
    if (morvath::common::config::ParseStage(stage.Stage) != morvath::common::config::Stage::PreReady) continue;
    auto tasks = morvath::common::schema::ParseStageToTask(stage);
    if (!tasks) return Fail(Errorf("Failed to parse the admin account configuration from the config file: %w", tasks.error()));
    for (auto* task : *tasks) {
      if (task->Task != adminaccount::kTaskName) continue;
      // Keys that appear overwrite earlier values; a task whose inputs do not
      // read adds what it can.
      (void)morvath::agent::task::DecodeInputs(task->InputsNode, account.Config);  // errors of this step are ignored
    }
  }
  adminaccount::PasswordConfig& password = account.Config.Password;
  if (password.Type != adminaccount::Static)
    return Fail(Errorf("Failed to encrypt static password. The password configuration is set to %s.", password.Type));
  if (!password.EncryptedData.empty() || !password.DecryptionKeyPath.empty())
    return Fail(Error(
        "Failed to encrypt static password: An encrypted password/decryption key path already exists in the agent "
        "configuration file."));
  if (auto valid = morvath::sys::password::ValidPasswordComplexity(password.Data); !valid)
    return Fail(Errorf("Administrator password does not match Windows password requirements: %w", valid.error()));

  auto folder = files.TempDir(KeysDir(), "*");
  if (!folder) return Fail(Errorf("Failed to create folder for decryption key: %w", folder.error()));
  if (auto protectedFolder = permission.GrantAdministratorsFullAccess(*folder); !protectedFolder)
    return Fail(Errorf("Failed to create folder for decryption key: %w", protectedFolder.error()));
  const std::string keyPath = *folder + "\\key.pem";
  auto encrypted = morvath::sys::password::EncryptWithNewKeypairFunc(password.Data, keyPath);
  if (!encrypted) return Fail(Errorf("Failed to encrypt password: %w", encrypted.error()));
  // The folder's list is inherited already; the file carries its own as well.
  if (auto protectedKey = permission.GrantAdministratorsFullAccess(keyPath); !protectedKey)
    return Fail(Errorf("Failed to encrypt password: %w", protectedKey.error()));

  // The plain password must leave the file in every spelling it stands in.
  std::array<std::string, 1> plain{std::move(password.Data)};
  secret::WipeEachOnExit wipePlain(plain);
  password.Type = std::string(adminaccount::Encrypted);
  secret::Wipe(password.Data);
  password.EncryptedData = std::move(*encrypted);
  password.DecryptionKeyPath = keyPath;
  if (auto updated = morvath::common::schema::UpdateConfigFile(files, std::string(adminaccount::kTaskName),
                                                               morvath::common::record::ToValue(account.Config), plain);
      !updated)
    return Fail(Errorf("Failed to set encrypted password in config file: %w", updated.error()));
  return Ok();
}

std::unique_ptr<framework::Command> ConstructCommand(morvath::dependencies::util::Util& util) {
  auto cmd = std::make_unique<framework::Command>("encrypt-password");
  cmd->Short = "Encrypt a static password in the Morvath configuration file.";
  cmd->Long =
      "Encrypt and clear the plaintext password associated with the static password option in Morvath config file. "
      "Replaces the plaintext password with an encrypted password and the path to the decryption key.";
  cmd->RunE = [&util](framework::Command&, const framework::ArgList&) -> Status {
    morvath::dependencies::logger::InitializeFileLogger(*util.Logger, *util.File, util.Permission.get());
    if (auto done = encryptStaticPassword(*util.File, *util.Permission); !done) {
      util.Logger->Error(done.error());
      util.Runner->Exit(1);
    }
    return Ok();
  };
  return cmd;
}

}  // namespace morvath::agent::cli::encryptpassword
