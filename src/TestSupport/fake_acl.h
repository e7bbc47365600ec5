// An access manager for tests: it changes no list and records every call
// (args: the path; GrantPermission also the mask in hexadecimal and the SID;
// CreateAdministratorsFile also the contents). Any operation can be told to
// fail. With a file system, the two create operations make the folder or the
// file there (an existing file fails with the system's file-exists error, 80);
// ReadFileSecurity answers what the test set for the path, otherwise a file
// owned by Administrators and changed only by SYSTEM and Administrators.
#pragma once

#include <map>
#include <mutex>

#include "TestSupport/call_recorder.h"
#include "Types/acl_manager.h"
#include "Types/filesystem.h"

namespace morvath::testing {

class FakeAclManager : public types::AclManager, public CallRecorder {
 public:
  explicit FakeAclManager(types::FileSystem* files = nullptr) : files_(files) {}

  Status GrantAdministratorsFullAccess(const std::string& path) override;
  Status GrantPermission(const std::string& path, types::Permission permission, const types::Sid& sid) override;
  Status CreateAdministratorsFolder(const std::string& path) override;
  Status CreateAdministratorsFile(const std::string& path, std::string_view contents) override;
  Result<types::FileSecurity> ReadFileSecurity(const std::string& path) override;

  // The answer of ReadFileSecurity for the path (compared without regard to case).
  void SetFileSecurity(const std::string& path, types::FileSecurity security);
  // What an administrator-only file looks like.
  static types::FileSecurity AdministratorsOnly();

 private:
  types::FileSystem* files_;
  mutable std::mutex mu_;
  std::map<std::string, types::FileSecurity> security_;
};

}  // namespace morvath::testing
