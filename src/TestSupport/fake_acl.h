// An access manager for tests: it changes nothing and records every call
// (args: the path; GrantPermission also the mask in hexadecimal and the SID).
// Any operation can be told to fail. A path's security is what the test set,
// otherwise owned by Administrators and changed only by SYSTEM and Administrators.
#pragma once

#include <map>
#include <mutex>

#include "TestSupport/call_recorder.h"
#include "Types/acl_manager.h"

namespace morvath::testing {

class FakeAclManager : public types::AclManager, public CallRecorder {
 public:
  Status GrantAdministratorsFullAccess(const std::string& path) override;
  Status GrantPermission(const std::string& path, types::Permission permission, const types::Sid& sid) override;
  Result<types::FileSecurity> ReadFileSecurity(const std::string& path) override;

  // The answer of ReadFileSecurity for the path (compared without regard to case).
  void SetFileSecurity(const std::string& path, types::FileSecurity security);
  // What an administrator-only file looks like.
  static types::FileSecurity AdministratorsOnly();

 private:
  mutable std::mutex mu_;
  std::map<std::string, types::FileSecurity> security_;
};

}  // namespace morvath::testing
