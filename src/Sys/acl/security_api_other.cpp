// Off Windows there are no access-control lists: the manager still builds
// (portable code makes one), and every call through it fails.

#include "Sys/acl/acl.h"

namespace morvath::sys::acl {

namespace {

// Every call below fails with this one error, so a caller learns at its first security call that
// lists cannot be used here.
Error Unsupported() { return Error("access-control lists are not available on this platform"); }

// Implements each seam operation by failing with no side effect, so Management builds and links
// off Windows.
class UnsupportedSecurityApi final : public SecurityApi {
 public:
  Result<SidBytes> CreateWellKnownSid(uint32_t) override { return Fail(Unsupported()); }
  Result<SidBytes> StringToSid(const std::string&) override { return Fail(Unsupported()); }
  Result<AclBytes> GetFileDacl(const std::string&) override { return Fail(Unsupported()); }
  Result<AclBytes> SetEntriesInAcl(const std::vector<ExplicitAccess>&, const AclBytes&) override {
    return Fail(Unsupported());
  }
  Status SetFileDaclProtected(const std::string&, const AclBytes&) override { return Fail(Unsupported()); }
  Result<OwnerAndDacl> GetFileOwnerAndDacl(const std::string&) override { return Fail(Unsupported()); }
  Status CreateFolderWithDacl(const std::string&, const AclBytes&) override { return Fail(Unsupported()); }
  Status CreateFileWithDacl(const std::string&, const AclBytes&, std::string_view) override {
    return Fail(Unsupported());
  }
};

}  // namespace

// Each call makes a new stateless object that fails every operation.
std::shared_ptr<SecurityApi> NewSystemSecurityApi() { return std::make_shared<UnsupportedSecurityApi>(); }

}  // namespace morvath::sys::acl
