// Throw-away registry keys for tests that use the real registry.
#pragma once

#include <windows.h>

#include <string>

#include "Types/error.h"

namespace morvath::testing {

// HIVE\parent\<prefix>-<pid>-<process start>-<n>, removed with everything
// below it when the object goes. Keys of the same prefix that an earlier run
// left behind (its process is gone: it crashed or was killed) are removed
// when a new one is made, so no run leaves the registry dirtier than it was.
class ScratchRegistryKey {
 public:
  static Result<ScratchRegistryKey> Create(HKEY hive, const std::string& parent,
                                           const std::string& prefix = "MorvathTest");
  ScratchRegistryKey(ScratchRegistryKey&& o) noexcept;
  ScratchRegistryKey& operator=(ScratchRegistryKey&&) = delete;
  ~ScratchRegistryKey();

  // The key's path in its hive, and its own name.
  const std::string& Path() const { return path_; }
  const std::string& Name() const { return name_; }

 private:
  ScratchRegistryKey(HKEY hive, std::string path, std::string name);
  HKEY hive_;
  std::string path_;
  std::string name_;
};

// Deletes a key with everything below it, also parts whose DACL refuses access
// (their owner may always rewrite the DACL). A missing key is no error.
Status DeleteRegistryTree(HKEY hive, const std::string& path);

// Gives the key an empty DACL, so every open of it is refused.
Status DenyRegistryKey(HKEY hive, const std::string& path);

}  // namespace morvath::testing
