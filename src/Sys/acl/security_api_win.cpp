// The security calls of the running system, advapi32 bound from the system
// folder at first use.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "Common/win/system_library_win.h"
#include "Common/syserror/syserror_win.h"
#include "Common/win/unique_any_win.h"
#include "Sys/acl/acl.h"

namespace morvath::sys::acl {

namespace {

using morvath::common::syserror::LastError;

// Resolves the named export from advapi32 in the system folder on every call, so each method binds
// what it needs afresh and returns a binding failure as its own error.
template <class Fn>
Result<Fn*> Bind(const char* proc) {
  return morvath::common::win::BindSystemFunction<Fn>("advapi32.dll", proc);
}

// A NUL inside a path would silently name a different file.
Result<std::wstring> PathOf(const std::string& path) {
  if (path.find('\0') != std::string::npos) return Fail(morvath::common::syserror::FromCode(ERROR_INVALID_NAME));
  return morvath::common::win::Wide(path);
}

// Copies exactly AclSize bytes, the length the list records in its own header; a null list gives
// an empty vector, which callers read as no list.
AclBytes CopyAcl(const ACL* acl) {
  if (acl == nullptr) return {};
  const auto* p = reinterpret_cast<const uint8_t*>(acl);
  return AclBytes(p, p + acl->AclSize);
}

class SystemSecurityApi final : public SecurityApi {
 public:
  Result<SidBytes> CreateWellKnownSid(uint32_t kind) override {
    auto create = Bind<decltype(::CreateWellKnownSid)>("CreateWellKnownSid");
    if (!create) return Fail(create.error());
    // The largest SID size fits any kind; after the call, size holds the real length and the
    // buffer is trimmed to it.
    SidBytes sid(SECURITY_MAX_SID_SIZE);
    DWORD size = static_cast<DWORD>(sid.size());
    if (!(*create)(static_cast<WELL_KNOWN_SID_TYPE>(kind), nullptr, sid.data(), &size)) return Fail(LastError());
    sid.resize(size);
    return sid;
  }

  // Text holding a zero character is rejected before conversion, since the wide string would end
  // there and only a prefix would be parsed.
  Result<SidBytes> StringToSid(const std::string& text) override {
    auto convert = Bind<decltype(::ConvertStringSidToSidW)>("ConvertStringSidToSidW");
    if (!convert) return Fail(convert.error());
    if (text.find('\0') != std::string::npos) return Fail(morvath::common::syserror::FromCode(ERROR_INVALID_SID));
    PSID sid = nullptr;
    if (!(*convert)(morvath::common::win::Wide(text).c_str(), &sid)) return Fail(LastError());
    // owner holds the system-allocated SID while its GetLengthSid bytes are copied into the
    // result.
    morvath::common::win::UniqueLocal owner(sid);
    const auto* p = reinterpret_cast<const uint8_t*>(sid);
    return SidBytes(p, p + ::GetLengthSid(sid));
  }

  // Asks only for the discretionary list; dacl points into sd, so its bytes are copied out before
  // the descriptor's holder goes out of scope.
  Result<AclBytes> GetFileDacl(const std::string& path) override {
    auto get = Bind<decltype(::GetNamedSecurityInfoW)>("GetNamedSecurityInfoW");
    if (!get) return Fail(get.error());
    auto wpath = PathOf(path);
    if (!wpath) return Fail(wpath.error());
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    const DWORD rc =
        (*get)(wpath->c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &sd);
    morvath::common::win::UniqueLocal owner(sd);  // the list lives inside the descriptor
    if (rc != ERROR_SUCCESS) return Fail(morvath::common::syserror::FromCode(rc));
    return CopyAcl(dacl);
  }

  // Builds one system entry per input, each naming its trustee by SID, and merges them into old,
  // or into a fresh list when old is empty; the result is copied out of the system's allocation.
  Result<AclBytes> SetEntriesInAcl(const std::vector<ExplicitAccess>& entries, const AclBytes& old) override {
    auto set = Bind<decltype(::SetEntriesInAclW)>("SetEntriesInAclW");
    if (!set) return Fail(set.error());
    std::vector<SidBytes> trustees;  // writable copies the entries point into
    // Reserving the full count keeps push_back from reallocating, so pointers taken from earlier
    // trustees stay valid until the call.
    trustees.reserve(entries.size());
    std::vector<EXPLICIT_ACCESS_W> list(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
      trustees.push_back(entries[i].Trustee);
      EXPLICIT_ACCESS_W& e = list[i];
      e.grfAccessPermissions = entries[i].Permissions;
      e.grfAccessMode = static_cast<ACCESS_MODE>(entries[i].Mode);
      e.grfInheritance = entries[i].Inheritance;
      // In the SID form, ptstrName carries a pointer to the SID bytes rather than a name.
      e.Trustee.TrusteeForm = TRUSTEE_IS_SID;
      e.Trustee.TrusteeType = TRUSTEE_IS_UNKNOWN;
      e.Trustee.ptstrName = reinterpret_cast<LPWSTR>(trustees.back().data());
    }
    AclBytes oldCopy = old;  // the system takes a writable pointer
    PACL newAcl = nullptr;
    const DWORD rc = (*set)(static_cast<ULONG>(list.size()), list.data(),
                            oldCopy.empty() ? nullptr : reinterpret_cast<PACL>(oldCopy.data()), &newAcl);
    morvath::common::win::UniqueLocal owner(newAcl);
    if (rc != ERROR_SUCCESS) return Fail(morvath::common::syserror::FromCode(rc));
    return CopyAcl(newAcl);
  }

  // Writes the list with the protected flag, so the file stops inheriting entries from its parent
  // folder and keeps only those in dacl.
  Status SetFileDaclProtected(const std::string& path, const AclBytes& dacl) override {
    auto set = Bind<decltype(::SetNamedSecurityInfoW)>("SetNamedSecurityInfoW");
    if (!set) return Fail(set.error());
    auto wpath = PathOf(path);
    if (!wpath) return Fail(wpath.error());
    // No list at all would mean "everybody may do anything".
    if (dacl.empty()) return Fail(morvath::common::syserror::FromCode(ERROR_INVALID_ACL));
    // The call takes a non-const list pointer, so it gets a copy rather than the caller's bytes.
    AclBytes copy = dacl;
    const DWORD rc =
        (*set)(wpath->data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
               nullptr, reinterpret_cast<PACL>(copy.data()), nullptr);
    if (rc != ERROR_SUCCESS) return Fail(morvath::common::syserror::FromCode(rc));
    return Ok();
  }

  Result<OwnerAndDacl> GetFileOwnerAndDacl(const std::string& path) override {
    auto get = Bind<decltype(::GetNamedSecurityInfoW)>("GetNamedSecurityInfoW");
    if (!get) return Fail(get.error());
    auto wpath = PathOf(path);
    if (!wpath) return Fail(wpath.error());
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    const DWORD rc = (*get)(wpath->c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                            &owner, nullptr, &dacl, nullptr, &sd);
    morvath::common::win::UniqueLocal holder(sd);  // owner and list live inside the descriptor
    if (rc != ERROR_SUCCESS) return Fail(morvath::common::syserror::FromCode(rc));
    OwnerAndDacl out;
    // An owner that is missing or not valid leaves Owner empty instead of failing the whole read.
    if (owner != nullptr && ::IsValidSid(owner)) {
      const auto* p = reinterpret_cast<const uint8_t*>(owner);
      out.Owner.assign(p, p + ::GetLengthSid(owner));
    }
    // HasDacl is false only when the descriptor carries no list; Dacl is then empty through
    // CopyAcl.
    out.HasDacl = dacl != nullptr;
    out.Dacl = CopyAcl(dacl);
    return out;
  }

  // copy must outlive CreateDirectoryW because the descriptor points into its bytes; a folder that
  // already exists makes the call fail.
  Status CreateFolderWithDacl(const std::string& path, const AclBytes& dacl) override {
    auto wpath = PathOf(path);
    if (!wpath) return Fail(wpath.error());
    AclBytes copy = dacl;
    auto attributes = ProtectedAttributes(copy);
    if (!attributes) return Fail(attributes.error());
    if (!::CreateDirectoryW(wpath->c_str(), &(*attributes)->sa)) return Fail(LastError());
    return Ok();
  }

  // CREATE_NEW fails when the file already exists, and share mode 0 keeps other openers out while
  // the contents are written.
  Status CreateFileWithDacl(const std::string& path, const AclBytes& dacl, std::string_view contents) override {
    auto wpath = PathOf(path);
    if (!wpath) return Fail(wpath.error());
    AclBytes copy = dacl;
    auto attributes = ProtectedAttributes(copy);
    if (!attributes) return Fail(attributes.error());
    morvath::common::win::UniqueHandle file(::CreateFileW(wpath->c_str(), GENERIC_WRITE, 0, &(*attributes)->sa, CREATE_NEW,
                                                 FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return Fail(LastError());
    std::size_t done = 0;
    while (done < contents.size()) {
      DWORD written = 0;
      // WriteFile takes a 32-bit length, so the contents go in pieces of at most 1 GiB, and done
      // advances by what each call reports written; 3 GiB of contents takes three calls of
      // 1073741824 bytes.
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(contents.size() - done, 1u << 30));
      if (!::WriteFile(file.get(), contents.data() + done, chunk, &written, nullptr)) return Fail(LastError());
      done += written;
    }
    // Flushing before the handle closes makes a write-back failure this call's error.
    if (!::FlushFileBuffers(file.get())) return Fail(LastError());
    return Ok();
  }

 private:
  // A security descriptor whose list is `dacl` (kept alive by the caller),
  // marked protected so that nothing is inherited from the parent folder.
  struct Attributes {
    SECURITY_DESCRIPTOR sd{};
    SECURITY_ATTRIBUTES sa{};
  };
  // The struct sits behind a unique_ptr so sa keeps pointing at the same sd after the result is
  // moved out; dacl must stay alive as long as the attributes are used, since the descriptor
  // refers to its bytes.
  Result<std::unique_ptr<Attributes>> ProtectedAttributes(AclBytes& dacl) {
    // No list at all would mean "everybody may do anything".
    if (dacl.empty()) return Fail(morvath::common::syserror::FromCode(ERROR_INVALID_ACL));
    auto init = Bind<decltype(::InitializeSecurityDescriptor)>("InitializeSecurityDescriptor");
    auto setDacl = Bind<decltype(::SetSecurityDescriptorDacl)>("SetSecurityDescriptorDacl");
    auto setControl = Bind<decltype(::SetSecurityDescriptorControl)>("SetSecurityDescriptorControl");
    if (!init) return Fail(init.error());
    if (!setDacl) return Fail(setDacl.error());
    if (!setControl) return Fail(setControl.error());
    auto a = std::make_unique<Attributes>();
    if (!(*init)(&a->sd, SECURITY_DESCRIPTOR_REVISION)) return Fail(LastError());
    // TRUE marks the list present and FALSE marks it not defaulted, so the descriptor carries
    // exactly these bytes.
    if (!(*setDacl)(&a->sd, TRUE, reinterpret_cast<PACL>(dacl.data()), FALSE)) return Fail(LastError());
    // The mask and the value both name SE_DACL_PROTECTED, so only that control bit is set.
    if (!(*setControl)(&a->sd, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) return Fail(LastError());
    a->sa.nLength = sizeof(a->sa);
    a->sa.lpSecurityDescriptor = &a->sd;
    a->sa.bInheritHandle = FALSE;
    return a;
  }
};

}  // namespace

// Each call returns a fresh object; no system function is bound until a method runs.
std::shared_ptr<SecurityApi> NewSystemSecurityApi() { return std::make_shared<SystemSecurityApi>(); }

}  // namespace morvath::sys::acl
