/*
 * Records each access call and, when given a file system, creates folders and files through it;
 * security answers come from a case-insensitive map guarded by a mutex.
 */
#include "TestSupport/fake_acl.h"

#include "Types/format.h"
#include "Common/text/ascii.h"

namespace morvath::testing {

Status FakeAclManager::GrantAdministratorsFullAccess(const std::string& path) {
  // Recording comes first in every operation, so a scripted failure returns before anything else
  // happens.
  if (auto err = Record("GrantAdministratorsFullAccess", {path})) return Fail(*err);
  return Ok();
}

Status FakeAclManager::GrantPermission(const std::string& path, types::Permission permission,
                                       const types::Sid& sid) {
  // The mask is logged in upper-case hexadecimal, e.g. 0x1F01FF.
  if (auto err = Record("GrantPermission", {path, Sprintf("0x%X", permission), sid})) return Fail(*err);
  return Ok();
}

Status FakeAclManager::CreateAdministratorsFolder(const std::string& path) {
  if (auto err = Record("CreateAdministratorsFolder", {path})) return Fail(*err);
  // Without a file system the call is only recorded.
  if (files_ == nullptr) return Ok();
  return files_->Mkdir(path, 0700);
}

Status FakeAclManager::CreateAdministratorsFile(const std::string& path, std::string_view contents) {
  if (auto err = Record("CreateAdministratorsFile", {path, std::string(contents)})) return Fail(*err);
  if (files_ == nullptr) return Ok();
  // A failed existence check passes its own error on; an existing path fails with 80 and is left
  // unchanged.
  auto present = files_->IsPathPresent(path);
  if (!present) return Fail(present.error());
  if (*present) return Fail(Error::WithCode("The file exists.", 80));
  return files_->WriteFile(path, contents, 0600);
}

Result<types::FileSecurity> FakeAclManager::ReadFileSecurity(const std::string& path) {
  if (auto err = Record("ReadFileSecurity", {path})) return Fail(*err);
  std::lock_guard lock(mu_);
  // Paths are lowered here and in SetFileSecurity, so "C:\A" and "c:\a" share one entry.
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
