// A registry provider that moves every local-machine key under a root key of
// another provider, so that code with fixed system paths (the TCP/IP
// parameters, the network adapter class) runs against throw-away keys of the
// real registry: "System\X" becomes "<root>\System\X". Keys of the other
// hives are refused, never passed through to the machine's own.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Sys/registry/registry.h"

namespace morvath::testing {

class PrefixedRegistry : public morvath::sys::registry::Provider {
 public:
  PrefixedRegistry(std::shared_ptr<morvath::sys::registry::Provider> inner, std::string root);

  // The key's path in the inner provider.
  std::string Under(const std::string& key) const;

  Status CreateSubKey(const std::string& parent, const std::string& name) override;
  Status DeleteLocalMachineSubKey(const std::string& key, const std::string& name) override;
  Result<morvath::sys::registry::StringValue> GetCurrentUserStringValue(const std::string& key, const std::string& name) override;
  Result<morvath::sys::registry::IntegerValue> GetLocalMachineIntegerValue(const std::string& key,
                                                             const std::string& name) override;
  Result<morvath::sys::registry::StringValue> GetLocalMachineStringValue(const std::string& key, const std::string& name) override;
  Result<std::vector<std::string>> GetLocalMachineSubKeyNames(const std::string& key) override;
  Result<morvath::sys::registry::StringValue> GetUsersStringValue(const std::string& key, const std::string& name) override;
  bool LocalMachineKeyExists(const std::string& key) override;
  Result<std::vector<std::string>> ReadLocalMachineValueNames(const std::string& key) override;
  Status SetLocalMachineDwordValue(const std::string& key, const std::string& name, uint32_t value) override;
  Status SetLocalMachineExpandStringValue(const std::string& key, const std::string& name,
                                          const std::string& value) override;
  Status SetLocalMachineStringValue(const std::string& key, const std::string& name,
                                    const std::string& value) override;

 private:
  std::shared_ptr<morvath::sys::registry::Provider> inner_;
  std::string root_;
};

}  // namespace morvath::testing
