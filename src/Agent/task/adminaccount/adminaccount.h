// The task "setAdminAccount": the built-in administrator's name and password,
// held in the process's credentials record for the script runs, set on the
// account, scrubbed from the agent configuration, and shown on the serial
// console with the password encrypted for the instance's key pair.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "Agent/task/task.h"
#include "Types/error.h"
#include "Types/record.h"
#include "Types/value.h"

namespace morvath::agent::task::adminaccount {

// How the password is chosen. Compared exactly.
using PasswordType = std::string;
inline constexpr std::string_view Random = "random";
inline constexpr std::string_view Static = "static";
inline constexpr std::string_view Encrypted = "encrypted";
inline constexpr std::string_view DoNothing = "doNothing";

struct PasswordConfig {
  PasswordType Type;
  std::string Data;               // the plain password of type "static"
  std::string EncryptedData;      // Base64 ciphertext of type "encrypted"
  std::string DecryptionKeyPath;  // the PEM key file that decrypts it

  static constexpr auto Fields() {
    using T = PasswordConfig;
    return std::tuple{Field{"Type", "type", &T::Type}, Field{"Data", "data", &T::Data, kOmitEmpty},
                      Field{"EncryptedData", "encryptedData", &T::EncryptedData, kOmitEmpty},
                      Field{"DecryptionKeyPath", "decryptionKeyPath", &T::DecryptionKeyPath, kOmitEmpty}};
  }
};

// The task's inputs; their keys stand at the top level of the entry's inputs.
struct AdminAccountConfig {
  std::string Name;  // empty keeps the account's current name
  PasswordConfig Password;

  static constexpr auto Fields() {
    using T = AdminAccountConfig;
    return std::tuple{Field{"Name", "name", &T::Name, kOmitEmpty}, Field{"Password", "password", &T::Password}};
  }
};

// The outcome reported to telemetry.
using AdminPasswordStatus = int;
inline constexpr AdminPasswordStatus kPasswordDone = 0;
inline constexpr AdminPasswordStatus kPasswordInvalid = 1;
inline constexpr AdminPasswordStatus kSystemStepFailed = 2;
inline constexpr AdminPasswordStatus kUsernameInvalid = 3;
inline constexpr AdminPasswordStatus kDecryptionFailed = 4;

// Telemetry records status + the type's code under this name.
inline constexpr std::string_view kPasswordTypeTelemetryName = "AdminPasswordTypeCode";
// "random" 0, "static" 10, "doNothing" 20, "encrypted" 40, anything else 30.
int PasswordTypeCode(std::string_view type);

// Names Windows reserves for devices; compared in upper case, whole name only.
inline constexpr std::array<std::string_view, 22> kReservedUsernames = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
    "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};
// The 17 characters a user name may not contain.
inline constexpr std::string_view kForbiddenUsernameCharacters = "]:|<>+=;,?*%[@/\"\\";
inline constexpr size_t kMaxUsernameBytes = 255;

// The metadata item that holds the instance's public key.
inline constexpr std::string_view kPublicKeyMetadataPath = "public-keys/0/openssh-key";
inline constexpr std::string_view kTaskName = "setAdminAccount";

// Whether the password fields agree with the type; the first broken rule's error.
Status ValidateAdminPasswordConfig(const PasswordConfig& config);
// An empty name passes; otherwise at most 255 bytes, no reserved name, none of
// the forbidden characters.
Status ValidUsername(std::string_view name);

class AdminAccount final : public task::Task {
 public:
  AdminAccount() = default;
  explicit AdminAccount(AdminAccountConfig config) : Config(std::move(config)) {}
  // The password fields are wiped with the task.
  ~AdminAccount() override;
  AdminAccount(const AdminAccount&) = delete;
  AdminAccount& operator=(const AdminAccount&) = delete;

  AdminAccountConfig Config;

  Result<TaskStatus> Execute(Util& util, const TaskStatus& previous, const Stage& stage) override;

  // Records status + the type's code as "AdminPasswordTypeCode"; a failure
  // to record is ignored.
  void SendPasswordTypeTelemetry(AdminPasswordStatus status) const;
};

Result<task::TaskList> InitializeAdminAccount(const TaskInputs& inputs, Util& util);

// The WMI object path of a local account:
// \\.\root\cimv2:Win32_UserAccount.Domain="<server>",Name="<user>".
std::string UserAccountObjectPath(std::string_view server, std::string_view userName);
// Renames the account through WMI (Win32_UserAccount.Rename).
Status SetAdministrator(const std::string& currentName, const std::string& newName, const std::string& serverName,
                        Util& util);
// What SetPassword did: the password can be on the account although the
// step after it failed.
struct PasswordChange {
  bool PasswordSet = false;
  MaybeError Err;
};
// Sets the password, then the account flags with net.exe.
[[nodiscard]] PasswordChange SetPassword(const std::string& userName, const std::string& password,
                                         Util& util);
// "Username: <name>" on the console.
void outputConsoleAdmin(const std::string& userName, Util& util);
// The password, encrypted for the instance's key (standard Base64), on the
// console; the console log file gets it redacted.
void outputConsolePwd(const std::string& encryptedPassword, Util& util);

// The computer's NetBIOS name (Win32_ComputerSystem.Name), the domain part
// of a local account's key; the DNS host name may differ from it.
inline constexpr std::string_view kComputerNameQuery = "Select Name from Win32_ComputerSystem";
Result<std::string> NetBiosComputerName(Util& util);

}  // namespace morvath::agent::task::adminaccount
