/*
 * Reads security identifiers and access-control lists from their raw byte layout, and builds,
 * applies and checks file access lists through a SecurityApi. Management writes lists: the
 * administrator-only list gives full, inheritable access to local system and Administrators, and
 * GrantPermission merges one entry into a path's current list. Reading goes the other way: raw
 * owner and list bytes pass through SidToString and ParseAcl into a FileSecurity, which
 * WhyNotAdministratorsOnly judges. CheckAdministratorsOnly applies that judgement to a file and
 * then to its parent folder.
 */
#include "Sys/acl/acl.h"

#include "Common/binary/databytes.h"
#include "Common/config/paths.h"
#include "Types/format.h"

namespace morvath::sys::acl {

namespace {

// Each entry's 4-byte mask follows its header, so an entry is at least 8 bytes.
constexpr std::size_t kAclHeaderSize = 8;
constexpr std::size_t kAceHeaderSize = 4;

}  // namespace

bool IsAdministrativeSid(std::string_view sid) {
  return sid == kLocalSystemSid || sid == kAdministratorsSid || sid == kTrustedInstallerSid;
}

Result<std::string> SidToString(std::span<const uint8_t> sid) {
  // Revision (1), sub-authority count (1), authority (6, big-endian), then
  // the sub-authorities (4 each, little-endian).
  if (sid.size() < 8 || sid[0] != 1) return Fail(Error("the bytes are no security identifier"));
  // Example: a count of 2 needs 8 + 4 * 2 = 16 bytes; any bytes past that are ignored.
  const std::size_t count = sid[1];
  if (sid.size() < 8 + 4 * count) return Fail(Error("the security identifier is cut short"));
  uint64_t authority = 0;
  // The six authority bytes fold big-endian: 0,0,0,0,0,5 give 5, so the text starts S-1-5; the
  // leading 1 is fixed because the revision was checked.
  for (std::size_t i = 2; i < 8; ++i) authority = (authority << 8) | sid[i];
  std::string text = Sprintf("S-1-%d", authority);
  for (std::size_t i = 0; i < count; ++i) text += Sprintf("-%d", morvath::common::binary::GetU32(sid, 8 + 4 * i));
  return text;
}

Result<std::vector<AceInfo>> ParseAcl(std::span<const uint8_t> acl) {
  // Revision (1), padding (1), size (2), entry count (2), padding (2).
  if (acl.size() < kAclHeaderSize) return Fail(Error("the bytes are no access-control list"));
  const std::size_t size = morvath::common::binary::GetU16(acl, 2);
  const std::size_t count = morvath::common::binary::GetU16(acl, 4);
  // The list's own size field bounds every entry: bytes of the span past it are never read, and a
  // count of 0 gives an empty result.
  if (size > acl.size() || size < kAclHeaderSize) return Fail(Error("the access-control list is cut short"));
  std::vector<AceInfo> out;
  std::size_t off = kAclHeaderSize;
  for (std::size_t i = 0; i < count; ++i) {
    // The header and mask must lie inside the list before the entry's size field is trusted.
    if (off + kAceHeaderSize + 4 > size) return Fail(Error("an access-control entry is cut short"));
    AceInfo ace;
    ace.Type = acl[off];
    ace.Flags = acl[off + 1];
    const std::size_t aceSize = morvath::common::binary::GetU16(acl, off + 2);
    // Example: an entry of size 20 at offset 8 has its mask at 12 and a 12-byte identifier (one
    // sub-authority) at 16 to 27, and the next entry starts at 28. A size under 8 is refused, so
    // the walk always moves forward.
    if (aceSize < kAceHeaderSize + 4 || off + aceSize > size) return Fail(Error("an access-control entry is cut short"));
    ace.Mask = morvath::common::binary::GetU32(acl, off + kAceHeaderSize);
    // The plain kinds carry the identifier right after the mask.
    if (ace.Type == kAccessAllowedAce || ace.Type == kAccessDeniedAce || ace.Type == kAccessAllowedCallbackAce) {
      // Entries of other kinds get no identifier here; ToFileSecurity names them by kind instead.
      auto sid = SidToString(acl.subspan(off + kAceHeaderSize + 4, aceSize - kAceHeaderSize - 4));
      if (!sid) return Fail(sid.error());
      ace.Sid = *sid;
    }
    out.push_back(std::move(ace));
    off += aceSize;
  }
  return out;
}

Management::Management() : Management(NewSystemSecurityApi()) {}
Management::Management(std::shared_ptr<SecurityApi> api) : api_(std::move(api)) {}

Result<AclBytes> Management::AdministratorsDacl() {
  auto system = api_->CreateWellKnownSid(kWinLocalSystemSid);
  if (!system) return Fail(system.error());
  auto admins = api_->CreateWellKnownSid(kWinBuiltinAdministratorsSid);
  if (!admins) return Fail(admins.error());
  // A new list: every earlier entry of the path is dropped.
  const std::vector<ExplicitAccess> entries = {
      {kGenericAll, kGrantAccess, kSubContainersAndObjectsInherit, *system},
      {kGenericAll, kGrantAccess, kSubContainersAndObjectsInherit, *admins},
  };
  return api_->SetEntriesInAcl(entries, {});
}

Status Management::GrantAdministratorsFullAccess(const std::string& path) {
  // Granting, folder creation and file creation all build the same list; if building it fails, the
  // path is left untouched.
  auto dacl = AdministratorsDacl();
  if (!dacl) return Fail(dacl.error());
  return api_->SetFileDaclProtected(path, *dacl);
}

Status Management::GrantPermission(const std::string& path, types::Permission permission, const types::Sid& sid) {
  auto trustee = api_->StringToSid(sid);
  if (!trustee) return Fail(trustee.error());
  // A list that cannot be read counts as empty.
  auto current = api_->GetFileDacl(path);
  const AclBytes old = current ? *current : AclBytes{};
  // With an unreadable list the result holds just the one new entry, so other accounts' earlier
  // access is not carried over.
  auto dacl = api_->SetEntriesInAcl({{permission, kGrantAccess, kSubContainersAndObjectsInherit, *trustee}}, old);
  if (!dacl) return Fail(dacl.error());
  return api_->SetFileDaclProtected(path, *dacl);
}

Status Management::CreateAdministratorsFolder(const std::string& path) {
  auto dacl = AdministratorsDacl();
  if (!dacl) return Fail(dacl.error());
  return api_->CreateFolderWithDacl(path, *dacl);
}

Status Management::CreateAdministratorsFile(const std::string& path, std::string_view contents) {
  auto dacl = AdministratorsDacl();
  if (!dacl) return Fail(dacl.error());
  return api_->CreateFileWithDacl(path, *dacl, contents);
}

Result<types::FileSecurity> ToFileSecurity(const OwnerAndDacl& raw) {
  types::FileSecurity security;
  if (!raw.Owner.empty()) {
    auto owner = SidToString(raw.Owner);
    if (!owner) return Fail(Errorf("the owner: %w", owner.error()));
    security.Owner = *owner;
  }
  security.HasDacl = raw.HasDacl;
  if (!raw.HasDacl) return security;
  auto entries = ParseAcl(raw.Dacl);
  if (!entries) return Fail(entries.error());
  for (const auto& ace : *entries) {
    types::AccessEntry entry{true, ace.Flags, ace.Mask, ace.Sid};
    if (ace.Type == kAccessDeniedAce) {
      entry.Allow = false;
    } else if (ace.Type != kAccessAllowedAce && ace.Type != kAccessAllowedCallbackAce) {
      // An entry of another kind stays an allowing entry with a descriptive trustee that is never
      // administrative, so if it carries write rights the check below fails.
      entry.Trustee = Sprintf("the account of an entry of kind %d", ace.Type);
    }
    security.Entries.push_back(std::move(entry));
  }
  return security;
}

Result<types::FileSecurity> Management::ReadFileSecurity(const std::string& path) {
  auto raw = api_->GetFileOwnerAndDacl(path);
  if (!raw) return Fail(raw.error());
  return ToFileSecurity(*raw);
}

std::optional<std::string> WhyNotAdministratorsOnly(const std::string& path, const types::FileSecurity& security) {
  // Gives the first reason found, or nothing when the owner and every entry that applies are
  // administrative.
  if (security.Owner.empty()) return Sprintf("'%s' has no owner", path);
  if (!IsAdministrativeSid(security.Owner)) {
    return Sprintf("'%s' is owned by %s, not by SYSTEM, Administrators or TrustedInstaller", path, security.Owner);
  }
  if (!security.HasDacl) return Sprintf("'%s' has no access list, so everybody may change it", path);
  for (const auto& entry : security.Entries) {
    // A denial grants nothing; an entry only for the children does not apply here.
    if (!entry.Allow || (entry.Flags & kInheritOnlyAce) != 0) continue;
    // Example: an allowing entry for a user's identifier with a write right and no inherit-only
    // flag is reported; the same entry for Administrators is passed over.
    if ((entry.Mask & kWriteRights) == 0 || IsAdministrativeSid(entry.Trustee)) continue;
    return Sprintf("%s may change '%s'", entry.Trustee, path);
  }
  return std::nullopt;
}

Status CheckAdministratorsOnly(types::AclManager& acl, const std::string& file) {
  // A folder that others may write lets them put another file in its place.
  for (const std::string& object : {file, morvath::common::config::ParentPath(file)}) {
    auto security = acl.ReadFileSecurity(object);
    if (!security)
      return Fail(Errorf("the owner and access list of '%s' cannot be read: %w", object, security.error()));
    if (auto why = WhyNotAdministratorsOnly(object, *security)) return Fail(Error(*why));
  }
  return Ok();
}

}  // namespace morvath::sys::acl
