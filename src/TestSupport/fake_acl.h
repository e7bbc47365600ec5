// An access manager for tests: it changes nothing and records every call
// (args: the path; GrantPermission also the mask in hexadecimal and the SID).
// Any operation can be told to fail.
#pragma once

#include "TestSupport/call_recorder.h"
#include "Types/acl_manager.h"

namespace morvath::testing {

class FakeAclManager : public types::AclManager, public CallRecorder {
 public:
  Status GrantAdministratorsFullAccess(const std::string& path) override;
  Status GrantPermission(const std::string& path, types::Permission permission, const types::Sid& sid) override;
};

}  // namespace morvath::testing
