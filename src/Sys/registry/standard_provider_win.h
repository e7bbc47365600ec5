// The registry provider of the running system (Windows builds only).
#pragma once

#include "Sys/registry/registry.h"

namespace morvath::sys::registry {

// Windows Provider whose setters, integer read, name lists, existence check and deletion act under
// HKEY_LOCAL_MACHINE, while each string getter uses the hive in its name.
class StandardProvider : public Provider {
 public:
  Status CreateSubKey(const std::string& parent, const std::string& name) override;
  // Removes the value called name inside key, not a subkey.
  Status DeleteLocalMachineSubKey(const std::string& key, const std::string& name) override;
  Result<StringValue> GetCurrentUserStringValue(const std::string& key, const std::string& name) override;
  Result<IntegerValue> GetLocalMachineIntegerValue(const std::string& key, const std::string& name) override;
  Result<StringValue> GetLocalMachineStringValue(const std::string& key, const std::string& name) override;
  Result<std::vector<std::string>> GetLocalMachineSubKeyNames(const std::string& key) override;
  Result<StringValue> GetUsersStringValue(const std::string& key, const std::string& name) override;
  // False for any open failure, such as denied access or a NUL in the path, not only for a missing
  // key.
  bool LocalMachineKeyExists(const std::string& key) override;
  Result<std::vector<std::string>> ReadLocalMachineValueNames(const std::string& key) override;
  Status SetLocalMachineDwordValue(const std::string& key, const std::string& name, uint32_t value) override;
  Status SetLocalMachineExpandStringValue(const std::string& key, const std::string& name,
                                          const std::string& value) override;
  Status SetLocalMachineStringValue(const std::string& key, const std::string& name,
                                    const std::string& value) override;
};

}  // namespace morvath::sys::registry
