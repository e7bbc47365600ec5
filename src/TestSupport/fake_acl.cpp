#include "TestSupport/fake_acl.h"

#include "Types/format.h"

namespace morvath::testing {

Status FakeAclManager::GrantAdministratorsFullAccess(const std::string& path) {
  if (auto err = Record("GrantAdministratorsFullAccess", {path})) return Fail(*err);
  return Ok();
}

Status FakeAclManager::GrantPermission(const std::string& path, types::Permission permission,
                                       const types::Sid& sid) {
  if (auto err = Record("GrantPermission", {path, Sprintf("0x%X", permission), sid})) return Fail(*err);
  return Ok();
}

}  // namespace morvath::testing
