#include "Sys/acl/acl.h"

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

}  // namespace morvath::sys::acl
