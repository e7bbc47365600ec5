/*
 * Creates a local-machine key path one level at a time through the provider and stops at the first
 * creation that fails.
 */
#include "TestSupport/registry_tree.h"

namespace morvath::testing {

Status CreateRegistryPath(morvath::sys::registry::Provider& reg, const std::string& path) {
  std::string parent;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('\\', start);
    if (end == std::string::npos) end = path.size();
    const std::string name = path.substr(start, end - start);
    // Doubled, leading or trailing backslashes give empty names, which are skipped; "\A\\B\"
    // creates A, then A\B.
    if (!name.empty()) {
      const std::string full = parent.empty() ? name : parent + "\\" + name;
      if (!reg.LocalMachineKeyExists(full))
        if (auto st = reg.CreateSubKey(parent, name); !st) return st;
      parent = full;
    }
    start = end + 1;
  }
  return Ok();
}

}  // namespace morvath::testing
