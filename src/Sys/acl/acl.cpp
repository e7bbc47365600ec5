#include "Sys/acl/acl.h"

#include "Common/fmt/format.h"

namespace morvath::sys::acl {

Management::Management() : Management(NewSystemSecurityApi()) {}
Management::Management(std::shared_ptr<SecurityApi> api) : api_(std::move(api)) {}

Status Management::GrantAdministratorsFullAccess(const std::string& path) {
  auto system = api_->CreateWellKnownSid(kWinLocalSystemSid);
  if (!system) return Fail(system.error());
  auto admins = api_->CreateWellKnownSid(kWinBuiltinAdministratorsSid);
  if (!admins) return Fail(admins.error());
  // A new list: every earlier entry of the path is dropped.
  const std::vector<ExplicitAccess> entries = {
      {kGenericAll, kGrantAccess, kSubContainersAndObjectsInherit, *system},
      {kGenericAll, kGrantAccess, kSubContainersAndObjectsInherit, *admins},
  };
  auto dacl = api_->SetEntriesInAcl(entries, {});
  if (!dacl) return Fail(dacl.error());
  return api_->SetFileDaclProtected(path, *dacl);
}

Status Management::GrantPermission(const std::string& path, types::Permission permission, const types::Sid& sid) {
  auto trustee = api_->StringToSid(sid);
  if (!trustee) return Fail(trustee.error());
  // A list that cannot be read counts as empty.
  auto current = api_->GetFileDacl(path);
  const AclBytes old = current ? *current : AclBytes{};
  auto dacl = api_->SetEntriesInAcl({{permission, kGrantAccess, kSubContainersAndObjectsInherit, *trustee}}, old);
  if (!dacl) return Fail(dacl.error());
  return api_->SetFileDaclProtected(path, *dacl);
}

Result<types::FileSecurity> Management::ReadFileSecurity(const std::string& path) { return api_->ReadFileSecurity(path); }

bool IsAdministeringSid(std::string_view sid) {
  return sid == kLocalSystemSid || sid == kAdministratorsSid || sid == kTrustedInstallerSid;
}

std::optional<std::string> WhyNotAdministratorsOnly(const std::string& path, const types::FileSecurity& security) {
  if (!IsAdministeringSid(security.Owner)) {
    return Sprintf("'%s' is owned by %s, not by SYSTEM, Administrators or TrustedInstaller", path, security.Owner);
  }
  if (!security.HasDacl) return Sprintf("'%s' has no access list, so everybody may change it", path);
  for (const auto& entry : security.Entries) {
    // A denial grants nothing; an entry only for the children does not apply here.
    if (!entry.Allow || (entry.Flags & kInheritOnlyAce) != 0) continue;
    if ((entry.Mask & kWriteRights) == 0 || IsAdministeringSid(entry.Trustee)) continue;
    return Sprintf("%s may change '%s'", entry.Trustee, path);
  }
  return std::nullopt;
}

}  // namespace morvath::sys::acl
