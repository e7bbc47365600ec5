// The access manager of the running system (acl Management) over a small seam
// of the security calls, so that the list it builds can be checked without a
// system that enforces file permissions.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "Types/acl_manager.h"
#include "Types/error.h"

namespace morvath::sys::acl {

inline constexpr uint32_t kGenericAll = 0x10000000;
// Well-known security identifier kinds.
inline constexpr uint32_t kWinLocalSystemSid = 22;
inline constexpr uint32_t kWinBuiltinAdministratorsSid = 26;
// Access modes of an entry.
inline constexpr uint32_t kGrantAccess = 1;
// The entry applies to the folder and is inherited by its sub-folders and files.
inline constexpr uint32_t kSubContainersAndObjectsInherit = 3;

using SidBytes = std::vector<uint8_t>;
// An access-control list in the system's binary form; empty means no list.
using AclBytes = std::vector<uint8_t>;

// Security identifiers (text form) that may own and change what the agent
// runs as the local system account: the local system account, the
// Administrators group and TrustedInstaller.
inline constexpr std::string_view kLocalSystemSid = "S-1-5-18";
inline constexpr std::string_view kAdministratorsSid = "S-1-5-32-544";
inline constexpr std::string_view kTrustedInstallerSid =
    "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
bool IsAdministrativeSid(std::string_view sid);

// The text form (S-1-...) of a security identifier in its binary form;
// an error when the bytes are no identifier.
Result<std::string> SidToString(std::span<const uint8_t> sid);

// One entry of a list in the system's binary form.
struct AceInfo {
  uint8_t Type = 0;  // 0 allowed, 1 denied, 5 and 9 to 11 the object and callback kinds
  uint8_t Flags = 0;
  uint32_t Mask = 0;
  std::string Sid;  // empty for the kinds whose identifier is not read here
};
inline constexpr uint8_t kAccessAllowedAce = 0;
inline constexpr uint8_t kAccessDeniedAce = 1;
inline constexpr uint8_t kAccessAllowedCallbackAce = 9;
inline constexpr uint8_t kInheritOnlyAce = 0x08;
// The entries of a list; an error when the bytes are no list.
Result<std::vector<AceInfo>> ParseAcl(std::span<const uint8_t> acl);

// A file's or folder's owner and discretionary list as the system reports them.
struct OwnerAndDacl {
  SidBytes Owner;  // empty when the system reports no owner
  bool HasDacl = false;  // false: no list at all, which lets everybody do anything
  AclBytes Dacl;
};

// The owner and entries in their text form; an error when the bytes are no
// identifier or no list. An entry of a kind whose identifier is not read here
// (object and conditional kinds) counts as an allowing one for an unknown
// account, so that a check cannot take it for harmless.
Result<types::FileSecurity> ToFileSecurity(const OwnerAndDacl& raw);

// One new entry (EXPLICIT_ACCESS with the trustee given as a security identifier).
struct ExplicitAccess {
  uint32_t Permissions = 0;
  uint32_t Mode = kGrantAccess;
  uint32_t Inheritance = kSubContainersAndObjectsInherit;
  SidBytes Trustee;
};

// ---------------------------------------------------------------- the seam
// Production: NewSystemSecurityApi() (Win32 on Windows, advapi32 bound from the
// system folder only; elsewhere every call fails). Tests use a recording fake.
class SecurityApi {
 public:
  virtual ~SecurityApi() = default;
  virtual Result<SidBytes> CreateWellKnownSid(uint32_t kind) = 0;
  virtual Result<SidBytes> StringToSid(const std::string& sid) = 0;
  // The file's or folder's discretionary list (empty when it has none).
  virtual Result<AclBytes> GetFileDacl(const std::string& path) = 0;
  // SetEntriesInAclW: the entries merged into `old` (or a new list when empty).
  virtual Result<AclBytes> SetEntriesInAcl(const std::vector<ExplicitAccess>& entries, const AclBytes& old) = 0;
  // Sets the discretionary list, marked protected.
  virtual Status SetFileDaclProtected(const std::string& path, const AclBytes& dacl) = 0;
  virtual Result<OwnerAndDacl> GetFileOwnerAndDacl(const std::string& path) = 0;
  // CreateDirectoryW / CreateFileW (create-new) with `dacl` as the protected
  // list of the new folder or file; the file gets `contents`.
  virtual Status CreateFolderWithDacl(const std::string& path, const AclBytes& dacl) = 0;
  virtual Status CreateFileWithDacl(const std::string& path, const AclBytes& dacl, std::string_view contents) = 0;
};

std::shared_ptr<SecurityApi> NewSystemSecurityApi();

class Management : public types::AclManager {
 public:
  Management();
  explicit Management(std::shared_ptr<SecurityApi> api);

  Status GrantAdministratorsFullAccess(const std::string& path) override;
  Status GrantPermission(const std::string& path, types::Permission permission, const types::Sid& sid) override;
  Status CreateAdministratorsFolder(const std::string& path) override;
  Status CreateAdministratorsFile(const std::string& path, std::string_view contents) override;
  Result<types::FileSecurity> ReadFileSecurity(const std::string& path) override;

 private:
  // The list of exactly the two inheritable full-access grants.
  Result<AclBytes> AdministratorsDacl();

  std::shared_ptr<SecurityApi> api_;
};

// The rights that change a file or what a folder holds: writing data,
// appending, attributes, extended attributes, adding or deleting entries,
// deleting, changing the list or the owner, and the generic write and all.
inline constexpr types::Permission kWriteRights = 0x0002 | 0x0004 | 0x0010 | 0x0040 | 0x0100 | 0x00010000 |
                                                  0x00040000 | 0x00080000 | 0x40000000 | 0x10000000;

// Nothing when only the administering accounts own and may change the object
// (a file or a folder); otherwise why not, naming the path and the account.
std::optional<std::string> WhyNotAdministratorsOnly(const std::string& path, const types::FileSecurity& security);

// What the agent runs or trusts as the local system account must not be
// replaceable by anybody else: no error when the file and the folder it is in
// are each owned by an administering account and may be changed by no other
// account; otherwise an error that says which object fails and why, or whose
// security could not be read (the reading error wrapped).
Status CheckAdministratorsOnly(types::AclManager& acl, const std::string& file);

}  // namespace morvath::sys::acl
