#include "TestSupport/fake_acl.h"

#include "Common/fmt/format.h"
#include "Common/text/ascii.h"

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

Result<types::FileSecurity> FakeAclManager::ReadFileSecurity(const std::string& path) {
  if (auto err = Record("ReadFileSecurity", {path})) return Fail(*err);
  std::lock_guard lock(mu_);
  auto it = security_.find(morvath::common::text::ToLowerAscii(path));
  return it != security_.end() ? it->second : AdministratorsOnly();
}

void FakeAclManager::SetFileSecurity(const std::string& path, types::FileSecurity security) {
  std::lock_guard lock(mu_);
  security_[morvath::common::text::ToLowerAscii(path)] = std::move(security);
}

types::FileSecurity FakeAclManager::AdministratorsOnly() {
  return {"S-1-5-32-544", true,
          {{true, 0x13, 0x1F01FF, "S-1-5-18"}, {true, 0x13, 0x1F01FF, "S-1-5-32-544"}, {true, 0x13, 0x1200A9, "S-1-5-32-545"}}};
}

}  // namespace morvath::testing
