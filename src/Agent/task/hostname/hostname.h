// "setHostName": renames the computer to the configured host name, or to one
// made from the instance's primary private IPv4 address, and may ask for the
// restart that makes the new name effective.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "Agent/task/task.h"
#include "Types/error.h"

namespace morvath::agent::task::hostname {

// Longest host name, in bytes.
inline constexpr size_t kMaxHostNameLength = 15;
// The name made from the primary address's four bytes.
inline constexpr std::string_view kDerivedHostNameFormat = "ip-%02X%02X%02X%02X";
// The computer's WMI object, keyed by its NetBIOS name.
inline constexpr std::string_view kComputerSystemPathFormat = R"(\\.\root\cimv2:Win32_ComputerSystem.Name="%s")";
inline constexpr std::string_view kRenameMethod = "Rename";

struct HostNameInputs {
  std::string HostName;  // empty: the name is made from the primary address
  bool Reboot = false;
  static constexpr auto Fields() {
    return std::tuple{Field{"HostName", "hostName", &HostNameInputs::HostName},
                      Field{"Reboot", "reboot", &HostNameInputs::Reboot}};
  }
};

class HostName : public Task {
 public:
  explicit HostName(HostNameInputs inputs) : inputs_(std::move(inputs)) {}
  Result<TaskStatus> Execute(Util& util, const TaskStatus& previous, const Stage& stage) override;
  const HostNameInputs& Inputs() const { return inputs_; }

 private:
  HostNameInputs inputs_;
};

// Decodes the inputs; a configured name must pass validHostName.
Result<TaskList> InitializeHostName(const TaskInputs& inputs, Util& util);

// At most 15 bytes of letters, digits and hyphens, not only digits.
Status validHostName(std::string_view name);

// The name to use. At most one error is set: Ambiguity when the primary
// address cannot be chosen because the primary interface has several,
// Failure for any other problem.
struct WantedHostName {
  std::string Name;
  MaybeError Ambiguity;
  MaybeError Failure;
};
WantedHostName getHostName(Util& util, const std::string& configuredName);

}  // namespace morvath::agent::task::hostname
