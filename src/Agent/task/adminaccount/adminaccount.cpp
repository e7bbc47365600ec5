#include "Agent/task/adminaccount/adminaccount.h"

#include <algorithm>
#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <variant>

#include "Agent/common/console.h"
#include "Agent/task/decode.h"
#include "Common/config/paths.h"
#include "Common/record/record_value.h"
#include "Common/schema/schema.h"
#include "Common/secret/secret.h"
#include "Common/text/ascii.h"
#include "Dependencies/admin/credentials.h"
#include "Dependencies/util/util.h"
#include "Sys/encryption/encryption.h"
#include "Sys/imds/provider.h"
#include "Sys/password/password.h"
#include "Sys/serialport/serialport.h"
#include "Sys/user/user.h"
#include "Sys/wmi/provider.h"
#include "Telemetry/telemetry.h"
#include "Types/format.h"
#include "Types/logger.h"
#include "Types/runner.h"

namespace morvath::agent::task::adminaccount {

using morvath::agent::common::WriteConsole;

namespace {

// The configuration entry with the secrets gone. A type that needs a secret
// becomes "doNothing": the entry then still loads at the next boot, whatever
// happens to this run, and the password is left as it is by then.
Value ScrubbedInputs(const std::string& name, std::string_view type) {
  AdminAccountConfig scrubbed;
  scrubbed.Name = name;
  scrubbed.Password.Type = type == Static || type == Encrypted ? std::string(DoNothing) : std::string(type);
  return morvath::common::record::ToValue(scrubbed);
}

// The password fields' texts, which must leave the file in every spelling.
// One shorter than any password the agent sets is left out: it is no
// password, and unrelated text may well hold it.
std::vector<std::string> SecretsOf(const PasswordConfig& password) {
  std::vector<std::string> secrets;
  for (const std::string* text : {&password.Data, &password.EncryptedData}) {
    if (text->size() >= morvath::sys::password::kMinPasswordLength) secrets.push_back(*text);
  }
  return secrets;
}

Value DoNothingInputs(const std::string& name) {
  AdminAccountConfig done;
  done.Name = name;
  done.Password.Type = std::string(DoNothing);
  return morvath::common::record::ToValue(done);
}

struct Win32_ComputerSystem {
  static constexpr std::string_view kWmiClass = "Win32_ComputerSystem";
  std::string Name;
  static constexpr auto Fields() { return std::tuple{Field{"Name", "", &Win32_ComputerSystem::Name}}; }
};

// A key value of a WMI object path, between double quotes.
std::string ObjectPathValue(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The console port open, for a line that must reach it.
Status OpenConsole(Util& util) {
  if (!util.Sp) return Fail(Error("No serial console to show the password on."));
  if (util.Sp->IsOpen()) return Ok();
  if (auto opened = util.Sp->OpenPort(); !opened)
    return Fail(Errorf("Cannot open the serial console to show the password: %w", opened.error()));
  return Ok();
}

// The password encrypted for the instance's key pair, made before the account
// is changed; nullopt when the instance has no key pair. `mustReachPort`: the
// line is the only way to learn the password, so the port has to be open.
Result<std::optional<std::string>> EncryptForConsole(const std::string& password, bool mustReachPort,
                                                     Util& util) {
  types::Logger& log = *util.Logger;
  morvath::sys::imds::TextReply key = util.Imds->GetMetaData(std::string(kPublicKeyMetadataPath));
  // A 404 means no key pair, with or without a body.
  if (key.Resp && key.Resp->StatusCode == 404) return std::optional<std::string>();
  if (key.Err) {
    log.Errorf("Failed to get public key from metadata: %w", *key.Err);
    return Fail(*key.Err);
  }
  auto isRsa = morvath::sys::encryption::IsValidSshRsaPublicKey(key.Value);
  if (!isRsa)
    return Fail(
        Errorf("Failed to parse SSH public key from metadata at '%s': %w", kPublicKeyMetadataPath, isRsa.error()));
  if (!*isRsa) return Fail(Errorf("SSH public key from metadata at '%s' isn't an RSA key.", kPublicKeyMetadataPath));
  if (mustReachPort) {
    if (auto st = OpenConsole(util); !st) return Fail(st.error());
  }
  auto encrypted = morvath::sys::password::Encrypt(log, password, key.Value);
  if (!encrypted) {
    Error err = Errorf("Failed to encrypt password: %w", encrypted.error());
    log.Errorf("Failed to output password to console: %w", err);
    return Fail(err);
  }
  return std::optional<std::string>(std::move(*encrypted));
}

// The password's line, or why there is none.
void ShowPassword(const std::optional<std::string>& encrypted, Util& util) {
  if (!encrypted) {
    util.Logger->Info("The instance was launched without a public key. Unable to encrypt the password.");
    return;
  }
  outputConsolePwd(*encrypted, util);
}

}  // namespace

int PasswordTypeCode(std::string_view type) {
  if (type == Random) return 0;
  if (type == Static) return 10;
  if (type == DoNothing) return 20;
  if (type == Encrypted) return 40;
  return 30;
}

Status ValidateAdminPasswordConfig(const PasswordConfig& config) {
  if (config.Type == Encrypted) {
    if (!config.Data.empty())
      return Fail(Error("Found unexpected static password when password type is set to encrypted."));
    if (config.EncryptedData.empty())
      return Fail(Error("Password type is encrypted, encrypted password cannot be empty"));
    if (config.DecryptionKeyPath.empty())
      return Fail(Error("Password type is encrypted, decryption key path cannot be empty"));
    return Ok();
  }
  if (config.Type == Static) {
    if (config.Data.empty()) return Fail(Error("Password type is static, password cannot be empty"));
    if (!morvath::sys::password::ValidPasswordComplexity(config.Data)) return Fail(Error("Invalid administrator password"));
    if (!config.EncryptedData.empty())
      return Fail(Error("Found unexpected encrypted password when password type is set to static."));
    if (!config.DecryptionKeyPath.empty())
      return Fail(Error("Found unexpected decryption key path when password type is set to static."));
    return Ok();
  }
  if (config.Type == Random || config.Type == DoNothing) return Ok();
  return Fail(Error("Admin password type is not valid."));
}

Status ValidUsername(std::string_view name) {
  if (name.empty()) return Ok();
  if (name.size() > kMaxUsernameBytes)
    return Fail(Errorf("Username cannot be longer than 255 characters. Invalid username: %s", name));
  const std::string upper = morvath::common::text::ToUpperAscii(name);
  if (std::find(kReservedUsernames.begin(), kReservedUsernames.end(), upper) != kReservedUsernames.end())
    return Fail(Errorf("Username cannot contain reserved strings. Invalid username: %s", name));
  if (name.find_first_of(kForbiddenUsernameCharacters) != std::string_view::npos)
    return Fail(Errorf("Username can't contain special characters. Invalid username: %s", name));
  return Ok();
}

namespace {

constexpr std::string_view kPasswordTypes[] = {Random, Static, Encrypted, DoNothing};

// The node of the inputs under these keys; null where there is none.
const morvath::common::yaml::Node* InputNode(const TaskInputs& inputs, std::initializer_list<std::string_view> keys) {
  auto root = inputs.Root();
  const morvath::common::yaml::Node* node = root ? *root : nullptr;
  for (auto key : keys) node = node != nullptr ? node->Find(key) : nullptr;
  return node;
}

// An error about the node under these keys, with its place; the message
// alone where the inputs have no such node.
Error AtInput(const TaskInputs& inputs, std::initializer_list<std::string_view> keys, std::string_view message,
              std::span<const std::string_view> accepted = {}) {
  const morvath::common::yaml::Node* node = InputNode(inputs, keys);
  return node != nullptr ? InputError(message, *node, accepted) : Error(std::string(message));
}

}  // namespace

Result<task::TaskList> InitializeAdminAccount(const TaskInputs& inputs, Util&) {
  auto task = std::make_shared<AdminAccount>();
  if (auto st = DecodeInputs(inputs, task->Config); !st) return Fail(st.error());
  if (!task->Config.Name.empty() && !ValidUsername(task->Config.Name))
    return Fail(AtInput(inputs, {"name"}, "Invalid administrator username"));
  const PasswordType& type = task->Config.Password.Type;
  if (type.empty()) {
    const bool hasPassword = InputNode(inputs, {"password"}) != nullptr;
    return Fail(hasPassword ? AtInput(inputs, {"password"}, "No password type provided for setAdminAccount task")
                            : InputsError(inputs, "No password type provided for setAdminAccount task"));
  }
  if (auto st = ValidateAdminPasswordConfig(task->Config.Password); !st) {
    if (std::find(std::begin(kPasswordTypes), std::end(kPasswordTypes), type) != std::end(kPasswordTypes)) {
      return Fail(AtInput(inputs, {"password"}, st.error().Message()));
    }
    std::string accepted;
    for (auto t : kPasswordTypes) accepted += (accepted.empty() ? "" : ", ") + Sprintf("%q", t);
    return Fail(AtInput(inputs, {"password", "type"},
                        Sprintf("%s The type is %q; the accepted types are %s.", st.error().Message(), type, accepted),
                        kPasswordTypes));
  }
  return task::TaskList{std::move(task)};
}

AdminAccount::~AdminAccount() {
  morvath::common::secret::Wipe(Config.Password.Data);
  morvath::common::secret::Wipe(Config.Password.EncryptedData);
}

void AdminAccount::SendPasswordTypeTelemetry(AdminPasswordStatus status) const {
  // Telemetry is a side note: the task's outcome does not depend on it.
  (void)telemetry::SendTelemetryInt(kPasswordTypeTelemetryName, status + PasswordTypeCode(Config.Password.Type));
}

namespace {

// A step that failed: the status it records in the password-type telemetry
// and the task's error.
struct StepFailure {
  AdminPasswordStatus Status;
  Error Err;
};
template <class T>
using Step = std::expected<T, StepFailure>;

std::unexpected<StepFailure> Failed(AdminPasswordStatus status, Error err) {
  return std::unexpected(StepFailure{status, std::move(err)});
}

// The password the configuration asks for: its own, decrypted, or a new
// random one; empty for "doNothing".
Step<std::string> ChoosePassword(const PasswordConfig& config, const std::string& targetName, Util& util) {
  if (auto st = ValidateAdminPasswordConfig(config); !st) return Failed(kPasswordInvalid, st.error());
  std::string chosen;
  morvath::common::secret::WipeOnExit wipeChosen(chosen);
  if (config.Type == Static) {
    chosen = config.Data;
  } else if (config.Type == Encrypted) {
    auto plain = morvath::sys::password::DecryptUsingPEM(*util.File, config.EncryptedData, config.DecryptionKeyPath);
    if (!plain) return Failed(kDecryptionFailed, Errorf("Failed to decrypt encrypted password: %w", plain.error()));
    chosen = std::move(*plain);
    morvath::common::secret::Wipe(*plain);
    if (!morvath::sys::password::ValidPasswordComplexity(chosen)) {
      return Failed(kPasswordInvalid, Error("Invalid administrator password"));
    }
  } else if (config.Type == Random) {
    auto created = morvath::sys::password::Create();
    if (!created) {
      util.Logger->Errorf("Failed to create random password: %w", created.error());
      if (auto st = util.Creds->Set(targetName, ""); !st) util.Logger->Errorf("Failed to set admin username: %w", st.error());
      return Failed(kSystemStepFailed, created.error());
    }
    chosen = std::move(*created);
    morvath::common::secret::Wipe(*created);
  }
  return std::string(chosen);
}

// The user name and password as the process's credentials hold them once
// set, checked before the account is touched.
struct AccountCredentials {
  AccountCredentials(std::string userName, std::string password)
      : UserName(std::move(userName)), Password(std::move(password)) {}
  AccountCredentials(const AccountCredentials&) = default;
  ~AccountCredentials() { morvath::common::secret::Wipe(Password); }
  std::string UserName;
  std::string Password;
};
Step<AccountCredentials> StoreCredentials(const std::string& targetName, const std::string& chosen, std::string_view type,
                                   Util& util) {
  types::Logger& log = *util.Logger;
  if (auto st = util.Creds->Set(targetName, chosen); !st) log.Errorf("Failed to set admin credentials: %w", st.error());
  auto [userName, userPassword] = util.Creds->Get();
  morvath::common::secret::WipeOnExit wipeStored(userPassword);
  if (userName != targetName) log.Error("Failed to set admin username correctly.");
  if (userPassword != chosen) log.Error("Failed to set admin password correctly.");

  if (auto st = ValidUsername(userName); !st) {
    WriteConsole(util, "Message: Invalid administrator username: " + userName);
    return Failed(kUsernameInvalid, Errorf("Invalid username. Abort setting username and password. %w", st.error()));
  }
  if (type != DoNothing) {
    if (auto st = morvath::sys::password::ValidPassword(userName, userPassword); !st) {
      WriteConsole(util, "Message: Invalid administrator password");
      return Failed(kPasswordInvalid, Errorf("Invalid password. Abort setting username and password. %w", st.error()));
    }
  }
  return AccountCredentials{userName, std::string(userPassword)};
}

// The account renamed and its password set; a password already on the
// account is shown whatever failed after it.
Step<std::monostate> ApplyToAccount(const std::string& current, const AccountCredentials& creds, std::string_view type,
                                    const Result<std::optional<std::string>>& shown, Util& util) {
  auto server = NetBiosComputerName(util);
  if (!server) return Failed(kSystemStepFailed, Errorf("Failed to get server name: %w", server.error()));
  // Issued also when the name stays, so a failing rename shows either way.
  if (auto st = SetAdministrator(current, creds.UserName, *server, util); !st) {
    return Failed(kSystemStepFailed, Errorf("Failed to set administrator username: %w", st.error()));
  }
  if (type != DoNothing) {
    if (PasswordChange change = SetPassword(creds.UserName, creds.Password, util); change.Err) {
      if (change.PasswordSet) {
        outputConsoleAdmin(creds.UserName, util);
        if (shown) ShowPassword(*shown, util);
      }
      return Failed(kSystemStepFailed, Errorf("Failed to set administrator password: %w", *change.Err));
    }
  }
  return std::monostate{};
}

}  // namespace

Result<TaskStatus> AdminAccount::Execute(Util& util, const TaskStatus&, const Stage&) {
  types::Logger& log = *util.Logger;
  const std::string_view type = Config.Password.Type;
  log.Info("Set administrator account.");

  // The secrets leave the file before anything can fail: the task runs once,
  // so a secret left now would stay for good.
  std::vector<std::string> secrets = SecretsOf(Config.Password);
  morvath::common::secret::WipeEachOnExit wipeSecrets(secrets);
  if (auto st = morvath::common::schema::UpdateConfigFile(*util.File, std::string(kTaskName),
                                                          ScrubbedInputs(Config.Name, type), secrets);
      !st)
    log.Error("Failed to erase password from config file: " + st.error().Message());

  std::optional<AccountCredentials> creds;
  // The console line is made before the account changes. A random password
  // is known through that line alone: without it the account stays as it
  // is. A configured password is known to its owner, so it is set either way
  // and the key's failure reported afterwards.
  Result<std::optional<std::string>> shown = std::optional<std::string>();
  const Step<std::monostate> steps = [&]() -> Step<std::monostate> {
    auto current = util.Wmi->GetAdministrator();
    if (!current) {
      Error err = Errorf("Failed to retrieve administrator account: %w", current.error());
      log.Error(err.Message());
      return Failed(kSystemStepFailed, std::move(err));
    }
    const std::string targetName = Config.Name.empty() ? *current : Config.Name;
    auto chosen = ChoosePassword(Config.Password, targetName, util);
    if (!chosen) return std::unexpected(chosen.error());
    morvath::common::secret::WipeOnExit wipeChosen(*chosen);
    auto stored = StoreCredentials(targetName, *chosen, type, util);
    if (!stored) return std::unexpected(stored.error());
    creds.emplace(std::move(*stored));
    if (type != DoNothing) {
      shown = EncryptForConsole(creds->Password, type == Random, util);
      if (!shown && type == Random) return Failed(kSystemStepFailed, shown.error());
    }
    if (auto applied = ApplyToAccount(*current, *creds, type, shown, util); !applied) {
      return std::unexpected(applied.error());
    }
    if (type == Static || type == Encrypted) {
      if (auto st = morvath::common::schema::UpdateConfigFile(*util.File, std::string(kTaskName),
                                                              DoNothingInputs(Config.Name), secrets);
          !st)
        log.Error("Failed to update config file to DoNothing: " + st.error().Message());
    }
    return std::monostate{};
  }();
  // Once, from here, whichever way the steps ended.
  SendPasswordTypeTelemetry(steps ? kPasswordDone : steps.error().Status);
  if (!steps) return Fail(steps.error().Err);

  outputConsoleAdmin(creds->UserName, util);
  if (type == DoNothing) {
    log.Info("Password type set to DoNothing. No changes performed on password.");
    return TaskStatus::Success;
  }
  if (!shown) return Fail(shown.error());
  ShowPassword(*shown, util);
  return TaskStatus::Success;
}

Result<std::string> NetBiosComputerName(Util& util) {
  std::vector<Win32_ComputerSystem> rows;
  if (auto st = util.Wmi->Query(std::string(kComputerNameQuery), rows); !st) return Fail(st.error());
  if (rows.empty() || rows.front().Name.empty()) return Fail(Error("No computer name found."));
  return rows.front().Name;
}

std::string UserAccountObjectPath(std::string_view server, std::string_view userName) {
  return "\\\\.\\root\\cimv2:Win32_UserAccount.Domain=" + ObjectPathValue(server) +
         ",Name=" + ObjectPathValue(userName);
}

Status SetAdministrator(const std::string& currentName, const std::string& newName, const std::string& serverName,
                        Util& util) {
  if (auto st = util.Wmi->InvokeWmiMethod(*util.Logger, UserAccountObjectPath(serverName, currentName), "Rename",
                                          {Value::String(newName)});
      !st)
    return Fail(Errorf("Failed to rename administrator account: %w", st.error()));
  return Ok();
}

PasswordChange SetPassword(const std::string& userName, const std::string& password, Util& util) {
  auto host = NetBiosComputerName(util);
  if (!host) return {false, Errorf("Failed to get the hostname: %w", host.error())};
  if (auto st = util.User->SetPassword(*host, userName, password); !st)
    return {false, Errorf("Failed to set password: %w", st.error())};

  // The name is one argument of its own; the runner quotes it as needed.
  types::Command net = types::Command::New(morvath::common::config::Paths().NetExe, {"user", userName, "/ACTIVE:YES", "/LOGONPASSWORDCHG:NO",
                                                                "/EXPIRES:NEVER", "/PASSWORDREQ:YES"});
  types::OutputResult out = util.Runner->Output(net);
  if (out.Err) {
    util.Logger->Errorf("Error configuring account: %+v", *out.Err);
    return {true, Errorf("Failed to configure account: %w", *out.Err)};
  }
  return {true, std::nullopt};
}

void outputConsoleAdmin(const std::string& userName, Util& util) {
  WriteConsole(util, "Username: " + userName);
}

void outputConsolePwd(const std::string& encryptedPassword, Util& util) {
  const std::string portText = "Password: <Password>\n" + encryptedPassword + "\n</Password>";
  const std::string logText = "Password: <Password>REDACTED</Password>";
  WriteConsole(util, portText, logText);
}

}  // namespace morvath::agent::task::adminaccount
