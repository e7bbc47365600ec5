// The task "enableOpenSsh": installs the Windows capability OpenSSH.Server
// when it is missing, opens TCP port 22, writes the instance's public key
// from the metadata into the administrators' authorized-keys file and sets
// the "sshd" service to start automatically and starts it.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "Agent/task/task.h"
#include "Types/error.h"

namespace morvath::agent::task::openssh {

inline constexpr std::string_view kCapabilityName = "OpenSSH.Server";
inline constexpr std::string_view kInstalled = "Installed";
inline constexpr std::string_view kNotPresent = "Not Present";
inline constexpr std::string_view kSshService = "sshd";
inline constexpr std::string_view kPublicKeyPath = "public-keys/0/openssh-key";
inline constexpr std::string_view kAuthorizedKeysName = "administrators_authorized_keys";
// dism's "done, restart to finish" code.
inline constexpr int kRestartRequired = 3010;

class OpenSsh : public Task {
 public:
  static constexpr auto Fields() { return std::tuple{}; }

  Result<TaskStatus> Execute(Util& util, const TaskStatus& previous, const Stage& stage) override;
};

Result<TaskList> InitializeOpenSsh(const TaskInputs& inputs, Util& util);

// The blocks of dism's capability listing whose state line is `state`.
Result<std::vector<std::string>> GetWindowsCapabilities(std::string_view state, Util& util);
// The blocks of a listing (dism's output) in `state`.
Result<std::vector<std::string>> MatchCapabilityBlocks(const std::string& listing, std::string_view state);
Result<bool> IsCapabilityInstalled(std::string_view name, Util& util);
Status AddWindowsCapability(std::string_view name, Util& util);
void addCapability(const std::string& identity, Util& util);
Status addSshFirewallRule(Util& util);
// The ssh data folder (created with the administrators' protected list when
// missing) and the key file, created with that list from its first moment or,
// when it exists, given that list before the new key is written.
Status createAdministratorAuthorizedKeyFile(Util& util);

}  // namespace morvath::agent::task::openssh
