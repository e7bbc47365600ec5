#include "Agent/task/hostname/hostname.h"

#include <algorithm>

#include "Agent/task/decode.h"
#include "Dependencies/util/util.h"
#include "Sys/user/user.h"
#include "Sys/utilities/primary_ip.h"
#include "Sys/wmi/mapper.h"
#include "Sys/wmi/provider.h"
#include "Types/format.h"
#include "Types/logger.h"
#include "Types/value.h"

namespace morvath::agent::task::hostname {

namespace {

bool IsHostNameChar(char c) {
  return c == '-' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace

Status validHostName(std::string_view name) {
  if (name.size() > kMaxHostNameLength)
    return Fail(Errorf("hostName cannot be longer than 15 characters. Invalid hostName: %s", name));
  // Bytes of a multi-byte UTF-8 character are all above 0x7F, so a byte test
  // refuses every character outside the allowed ASCII set.
  if (!std::all_of(name.begin(), name.end(), IsHostNameChar))
    return Fail(Errorf("hostName contains characters other than letters (a-z, A-Z), numbers (0-9), and hyphens (-). "
                       "Invalid hostName: %s",
                       name));
  if (std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return Fail(Errorf("hostName is composed entirely of numbers. Invalid hostName: %s", name));
  return Ok();
}

Result<TaskList> InitializeHostName(const TaskInputs& inputs, Util&) {
  HostNameInputs decoded;
  if (auto st = DecodeInputs(inputs, decoded); !st) return Fail(st.error());
  if (!decoded.HostName.empty()) {
    if (auto st = validHostName(decoded.HostName); !st) return Fail(st.error());
  }
  return TaskList{std::make_shared<HostName>(std::move(decoded))};
}

WantedHostName getHostName(Util& util, const std::string& configuredName) {
  if (!configuredName.empty()) return {configuredName, std::nullopt, std::nullopt};
  auto primary = morvath::sys::utilities::GetPrimaryIpAddress(*util.Imds, *util.Wmi, *util.Logger);
  if (primary.Ambiguity)
    return {"", Errorf("Unable to get the primary IP address. %w", *primary.Ambiguity), std::nullopt};
  if (primary.Failure) return {"", std::nullopt, Errorf("Failed to get the primary IP address. %w", *primary.Failure)};
  if (!primary.Address) {
    return {"", std::nullopt,
            Errorf("Failed to get the primary IP address. %w", Error("no address was returned"))};
  }
  // The metadata and the adapter give IPv4 addresses only; anything else
  // cannot be written in the four-byte form of the name.
  if (!primary.Address->Is4()) {
    return {"", std::nullopt,
            Errorf("Failed to get the primary IP address. %w",
                   Errorf("%s is not an IPv4 address", primary.Address->ToString()))};
  }
  const auto b = primary.Address->V4();
  return {Sprintf(kDerivedHostNameFormat, unsigned{b[0]}, unsigned{b[1]}, unsigned{b[2]}, unsigned{b[3]}),
          std::nullopt, std::nullopt};
}

Result<TaskStatus> HostName::Execute(Util& util, const TaskStatus&, const Stage&) {
  auto current = util.User->GetHostName();
  if (!current) return Fail(current.error());

  auto wanted = getHostName(util, inputs_.HostName);
  if (wanted.Ambiguity) {
    util.Logger->ClientErrorf("Failed to determine hostname: %v", *wanted.Ambiguity);
    return TaskStatus::Failed;
  }
  if (wanted.Failure) return Fail(*wanted.Failure);

  util.Logger->Infof("Hostname: %v", wanted.Name);
  util.Logger->Infof("Current computer Hostname: %v", *current);
  if (wanted.Name == *current) {
    util.Logger->Info("Hostname is already set");
    return TaskStatus::Success;
  }

  util.Logger->Infof("Attempting to rename host to: %v", wanted.Name);
  // The computer's WMI object is keyed by its NetBIOS name, which differs from
  // the DNS host name in case and length.
  auto key = util.User->GetNetBiosName();
  if (!key) return Fail(key.error());
  const std::string path = Sprintf(kComputerSystemPathFormat, morvath::sys::wmi::EscapeWqlString(*key));
  // A refused rename reports itself in the method's return value, which the
  // provider turns into an error: the task then fails instead of restarting
  // the machine for a name that will never come.
  if (auto st = util.Wmi->InvokeWmiMethod(*util.Logger, path, std::string(kRenameMethod),
                                          {Value::String(wanted.Name)});
      !st)
    return Fail(st.error());

  if (inputs_.Reboot) {
    util.Logger->Info("Host rename complete. Reboot has been queued");
    return TaskStatus::Running;
  }
  util.Logger->Info("Host rename complete. Reboot is set to false");
  return TaskStatus::Success;
}

}  // namespace morvath::agent::task::hostname
