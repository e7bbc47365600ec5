// Replacing or extending the access-control list of a file or folder.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Types/error.h"

namespace morvath::types {

// A 32-bit access mask.
using Permission = uint32_t;
// A security identifier in its text form (S-1-...).
using Sid = std::string;

// One entry of an access-control list as the system keeps it.
struct AccessEntry {
  bool Allow = true;       // an allowing entry; false for a denying one
  uint32_t Flags = 0;      // the entry's inheritance flags (the system's ACE flags)
  Permission Mask = 0;
  Sid Trustee;
};

// Who owns a file or folder and who may do what with it.
struct FileSecurity {
  Sid Owner;
  // False when the object has no list at all, which lets everybody do anything.
  bool HasDacl = true;
  std::vector<AccessEntry> Entries;
};

class AclManager {
 public:
  virtual ~AclManager() = default;
  // Replaces the list by exactly two inheritable full-access grants, to the
  // local system account and to BUILTIN\Administrators, marked protected so
  // that nothing is inherited from the parent folder.
  virtual Status GrantAdministratorsFullAccess(const std::string& path) = 0;
  // Adds an inheritable grant of `permission` to `sid`, merged into the
  // current list by the system's rules, and marks the list protected.
  virtual Status GrantPermission(const std::string& path, types::Permission permission, const types::Sid& sid) = 0;
  // Creates a folder whose list is, from its first moment, the one
  // GrantAdministratorsFullAccess sets. An existing folder is an error.
  virtual Status CreateAdministratorsFolder(const std::string& path) = 0;
  // Creates a new file with that list from its first moment and writes
  // `contents` into it. An existing file is never replaced: the system's
  // file-exists error (80).
  virtual Status CreateAdministratorsFile(const std::string& path, std::string_view contents) = 0;
  // The owner and the discretionary list of a file or folder.
  virtual Result<FileSecurity> ReadFileSecurity(const std::string& path) = 0;
};

}  // namespace morvath::types
