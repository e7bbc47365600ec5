/*
 * Management is tested through FakeSecurityApi, an in-memory seam that logs each call by name,
 * keeps each path's "list" as plain text and fails any operation named in `failures`, so the
 * order, arguments and error passing of the security calls can be asserted. The Sid and Acl
 * helpers build identifiers and lists in the system's binary layout, so that reading and
 * CheckAdministratorsOnly see real bytes rather than text. WhyNotAdministratorsOnly is also fed
 * text-form security directly, and the shared FakeAclManager is checked to record and fail.
 */
#include "Sys/acl/acl.h"

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "TestSupport/fake_acl.h"

namespace morvath::sys::acl {
namespace {

using ::testing::ElementsAre;

// Security calls in memory. A "list" is the entries' text, so that what the
// manager builds can be read back; SIDs are their kind or text as bytes.
struct FakeSecurityApi : SecurityApi {
  // Path to list text; GetFileDacl reads it with operator[], so a path never set reads as an empty
  // list instead of failing.
  std::map<std::string, AclBytes> files;
  // Keyed by the exact name Fails logs; the SID kind is part of the name (e.g. "CreateWellKnownSid
  // 26"), so one kind can fail while the other succeeds.
  std::map<std::string, Error> failures;
  std::vector<std::string> log;
  std::vector<ExplicitAccess> lastEntries;
  AclBytes lastOld;

  static AclBytes Bytes(const std::string& s) { return AclBytes(s.begin(), s.end()); }
  static std::string Text(const AclBytes& b) { return std::string(b.begin(), b.end()); }
  // The call is logged before the failure lookup, so a failed call still appears in `log`; the
  // returned error is what the caller hands back.
  MaybeError Fails(const std::string& op) {
    log.push_back(op);
    if (auto it = failures.find(op); it != failures.end()) return it->second;
    return std::nullopt;
  }
  Result<SidBytes> CreateWellKnownSid(uint32_t kind) override {
    if (auto e = Fails("CreateWellKnownSid " + std::to_string(kind))) return Fail(*e);
    return Bytes("wk" + std::to_string(kind));
  }
  Result<SidBytes> StringToSid(const std::string& sid) override {
    if (auto e = Fails("StringToSid")) return Fail(*e);
    // rfind at position 0 is a starts-with test; anything else fails with code 1337, which
    // GrantPermission must pass through unchanged.
    if (sid.rfind("S-1-", 0) != 0) return Fail(Error::WithCode("The security ID structure is invalid.", 1337));
    return Bytes(sid);
  }
  Result<AclBytes> GetFileDacl(const std::string& path) override {
    if (auto e = Fails("GetFileDacl")) return Fail(*e);
    return files[path];
  }
  Result<AclBytes> SetEntriesInAcl(const std::vector<ExplicitAccess>& entries, const AclBytes& old) override {
    if (auto e = Fails("SetEntriesInAcl")) return Fail(*e);
    lastEntries = entries;
    lastOld = old;
    std::string text = Text(old);
    // The old text, then each trustee joined by ';', with no separator while the text is still
    // empty: "existing" plus "S-1-5-32-545" gives "existing;S-1-5-32-545", and an empty old list
    // plus wk22 and wk26 gives "wk22;wk26".
    for (const auto& e : entries) text += (text.empty() ? "" : ";") + Text(e.Trustee);
    return Bytes(text);
  }
  Status SetFileDaclProtected(const std::string& path, const AclBytes& dacl) override {
    if (auto e = Fails("SetFileDaclProtected")) return Fail(*e);
    files[path] = dacl;
    return Ok();
  }
  std::map<std::string, OwnerAndDacl> security;
  std::map<std::string, std::string> created;  // path -> contents ("<dir>" for a folder)
  Result<OwnerAndDacl> GetFileOwnerAndDacl(const std::string& path) override {
    if (auto e = Fails("GetFileOwnerAndDacl")) return Fail(*e);
    auto it = security.find(path);
    // An unknown path fails with code 2, which the reading check must keep inside its wrapped
    // error.
    if (it == security.end()) return Fail(Error::WithCode("The system cannot find the file specified.", 2));
    return it->second;
  }
  Status CreateFolderWithDacl(const std::string& path, const AclBytes& dacl) override {
    if (auto e = Fails("CreateFolderWithDacl")) return Fail(*e);
    files[path] = dacl;
    created[path] = "<dir>";
    return Ok();
  }
  Status CreateFileWithDacl(const std::string& path, const AclBytes& dacl, std::string_view contents) override {
    if (auto e = Fails("CreateFileWithDacl")) return Fail(*e);
    files[path] = dacl;
    created[path] = std::string(contents);
    return Ok();
  }
};

// Binary security identifiers and lists, as the system lays them out.
SidBytes Sid(uint8_t authority, std::vector<uint32_t> subs) {
  // Revision 1, the sub-authority count, a six-byte authority with only its last byte set, then
  // each sub-authority as four little-endian bytes; Sid(5, {18}) is 12 bytes:
  // 1,1,0,0,0,0,0,5,18,0,0,0.
  SidBytes b = {1, static_cast<uint8_t>(subs.size()), 0, 0, 0, 0, 0, authority};
  for (uint32_t v : subs)
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return b;
}
const SidBytes kSystem = Sid(5, {18});
const SidBytes kAdmins = Sid(5, {32, 544});
// Its sub-authorities are the same as those in kTrustedInstallerSid, so SidToString can be
// compared with that text.
const SidBytes kTrustedInstaller = Sid(5, {80, 956008885u, 3418522649u, 1831038044u, 1853292631u, 2271478464u});
const SidBytes kUsers = Sid(5, {32, 545});
const SidBytes kSomeUser = Sid(5, {21, 1, 2, 3, 1001});

struct TestAce {
  uint8_t type = kAccessAllowedAce;
  uint8_t flags = 0;
  uint32_t mask = 0;
  SidBytes sid;
};
// Each entry is type, flags, its size as 16-bit little-endian (8 bytes of header and mask plus the
// SID), the mask as four little-endian bytes, then the SID. With one kSystem entry: 8 + 12 = 20
// bytes, and the list total is 8 + 20 = 28.
AclBytes Acl(const std::vector<TestAce>& aces) {
  AclBytes body;
  for (const auto& a : aces) {
    const uint16_t size = static_cast<uint16_t>(8 + a.sid.size());
    body.insert(body.end(), {a.type, a.flags, static_cast<uint8_t>(size), static_cast<uint8_t>(size >> 8)});
    for (int i = 0; i < 4; ++i) body.push_back(static_cast<uint8_t>(a.mask >> (8 * i)));
    body.insert(body.end(), a.sid.begin(), a.sid.end());
  }
  const uint16_t total = static_cast<uint16_t>(8 + body.size());
  // List header: revision 2, a zero byte, the total size, the entry count with its high byte zero
  // (so at most 255 entries here), and two zero bytes.
  AclBytes acl = {2, 0, static_cast<uint8_t>(total), static_cast<uint8_t>(total >> 8),
                  static_cast<uint8_t>(aces.size()), 0, 0, 0};
  // Byte by byte: GCC's bounds check misreads a range insert into this vector.
  for (uint8_t b : body) acl.push_back(b);
  return acl;
}

class AclTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeSecurityApi> api_ = std::make_shared<FakeSecurityApi>();
  // api_ is declared first so it exists when acl_ is built from it; the test reads what Management
  // sent through the same object.
  Management acl_{api_};
};

TEST_F(AclTest, AdministratorsListHoldsExactlyTheTwoInheritableGrants) {
  // A list is already there, so the result of exactly "wk22;wk26" shows it was replaced rather
  // than merged.
  api_->files["C:\\ProgramData\\ssh\\administrators_authorized_keys"] = FakeSecurityApi::Bytes("users-read");
  ASSERT_TRUE(acl_.GrantAdministratorsFullAccess("C:\\ProgramData\\ssh\\administrators_authorized_keys"));
  ASSERT_EQ(api_->lastEntries.size(), 2u);
  for (const auto& e : api_->lastEntries) {
    EXPECT_EQ(e.Permissions, 0x10000000u);
    EXPECT_EQ(e.Mode, kGrantAccess);
    EXPECT_EQ(e.Inheritance, kSubContainersAndObjectsInherit);
  }
  // Kind 22 comes before 26: system first, then Administrators.
  EXPECT_EQ(FakeSecurityApi::Text(api_->lastEntries[0].Trustee), "wk22");
  EXPECT_EQ(FakeSecurityApi::Text(api_->lastEntries[1].Trustee), "wk26");
  // The earlier entries are dropped, never read.
  EXPECT_TRUE(api_->lastOld.empty());
  EXPECT_EQ(FakeSecurityApi::Text(api_->files["C:\\ProgramData\\ssh\\administrators_authorized_keys"]), "wk22;wk26");
  EXPECT_THAT(api_->log, ElementsAre("CreateWellKnownSid 22", "CreateWellKnownSid 26", "SetEntriesInAcl",
                                     "SetFileDaclProtected"));
}

TEST_F(AclTest, FailuresComeBackUnchangedAndStopTheChange) {
  // Each step fails in turn; failures and files are cleared every round, so an empty list
  // afterwards means no step after the failing one wrote anything.
  for (const char* op : {"CreateWellKnownSid 22", "CreateWellKnownSid 26", "SetEntriesInAcl", "SetFileDaclProtected"}) {
    SCOPED_TRACE(op);
    api_->failures.clear();
    api_->files.clear();
    api_->failures.emplace(op, Error::WithCode("Access is denied.", 5));
    auto err = acl_.GrantAdministratorsFullAccess("C:\\f");
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().Message(), "Access is denied.");
    EXPECT_TRUE(api_->files["C:\\f"].empty());
  }
}

TEST_F(AclTest, GrantPermissionMergesIntoTheCurrentList) {
  api_->files["C:\\d"] = FakeSecurityApi::Bytes("existing");
  // Unlike the administrators grant, the current list is read and the new entry appended to it.
  ASSERT_TRUE(acl_.GrantPermission("C:\\d", 0x120089, "S-1-5-32-545"));
  ASSERT_EQ(api_->lastEntries.size(), 1u);
  EXPECT_EQ(api_->lastEntries[0].Permissions, 0x120089u);
  EXPECT_EQ(api_->lastEntries[0].Mode, kGrantAccess);
  EXPECT_EQ(api_->lastEntries[0].Inheritance, kSubContainersAndObjectsInherit);
  EXPECT_EQ(FakeSecurityApi::Text(api_->files["C:\\d"]), "existing;S-1-5-32-545");

  // A list that cannot be read counts as empty.
  api_->failures.emplace("GetFileDacl", Error::WithCode("Access is denied.", 5));
  // GetFileDacl fails here, yet the grant still succeeds and the result holds only the new
  // trustee.
  ASSERT_TRUE(acl_.GrantPermission("C:\\d", 0x1F01FF, "S-1-5-18"));
  EXPECT_TRUE(api_->lastOld.empty());
  EXPECT_EQ(FakeSecurityApi::Text(api_->files["C:\\d"]), "S-1-5-18");

  // The fake's StringToSid rejects the text and its code 1337 must reach the caller.
  auto err = acl_.GrantPermission("C:\\d", 1, "not-a-sid");
  ASSERT_FALSE(err);
  EXPECT_TRUE(err.error().HasCode(1337));
}

TEST(AclParseTest, SidTexts) {
  EXPECT_EQ(*SidToString(kSystem), "S-1-5-18");
  EXPECT_EQ(*SidToString(kTrustedInstaller), std::string(kTrustedInstallerSid));
  EXPECT_FALSE(SidToString(SidBytes{1, 3, 0, 0, 0, 0, 0, 5, 1, 0, 0, 0}));  // three sub-authorities promised, one given
  EXPECT_FALSE(SidToString(SidBytes{}));
}

TEST_F(AclTest, TheSystemsBytesAreReadIntoTheCheckOfFileAndFolder) {
  const uint32_t kRead = 0x120089, kWrite = 0x2, kFull = 0x1F01FF;
  // Both objects start from this: admins own, full grants to system and admins, and only the read
  // mask for users.
  const OwnerAndDacl safe{kAdmins, true, Acl({{0, 0, kFull, kSystem}, {0, 0, kFull, kAdmins}, {0, 0, kRead, kUsers}})};
  struct Case {
    std::string name;
    std::string path;  // the file or its folder
    OwnerAndDacl security;
    std::string wantError;  // empty: passes
  };
  const std::vector<Case> cases = {
      {"admins own, users read", "C:\\d\\t", safe, ""},
      {"system owns", "C:\\d\\t", {kSystem, true, Acl({{0, 0, kFull, kSystem}})}, ""},
      {"trusted installer owns", "C:\\d", {kTrustedInstaller, true, Acl({{0, 0, kFull, kTrustedInstaller}})}, ""},
      {"empty list: nobody at all", "C:\\d\\t", {kAdmins, true, Acl({})}, ""},
      {"a user owns", "C:\\d\\t", {kSomeUser, true, Acl({{0, 0, kFull, kAdmins}})},
       "'C:\\d\\t' is owned by S-1-5-21-1-2-3-1001, not by SYSTEM, Administrators or TrustedInstaller"},
      {"no owner reported", "C:\\d\\t", {{}, true, Acl({{0, 0, kFull, kAdmins}})}, "'C:\\d\\t' has no owner"},
      {"no list", "C:\\d\\t", {kAdmins, false, {}}, "'C:\\d\\t' has no access list, so everybody may change it"},
      {"users may add files to the folder", "C:\\d", {kAdmins, true, Acl({{0, 0, kFull, kAdmins}, {0, 0, kWrite, kUsers}})},
       "S-1-5-32-545 may change 'C:\\d'"},
      {"a user may take ownership", "C:\\d\\t", {kAdmins, true, Acl({{0, 0, 0x80000, kSomeUser}})},
       "S-1-5-21-1-2-3-1001 may change 'C:\\d\\t'"},
      {"a conditional grant counts as a grant", "C:\\d\\t",
       {kAdmins, true, Acl({{kAccessAllowedCallbackAce, 0, kWrite, kUsers}})}, "S-1-5-32-545 may change 'C:\\d\\t'"},
      {"inherit-only grants pass on to children only", "C:\\d",
       {kAdmins, true, Acl({{0, kInheritOnlyAce | 0x3, kFull, kUsers}})}, ""},
      {"denials give nothing", "C:\\d\\t", {kAdmins, true, Acl({{kAccessDeniedAce, 0, kFull, kUsers}})}, ""},
      {"an object entry that grants changes", "C:\\d\\t", {kAdmins, true, Acl({{5, 0, kWrite, kUsers}})},
       "the account of an entry of kind 5 may change 'C:\\d\\t'"},
      {"an object entry that only reads", "C:\\d\\t", {kAdmins, true, Acl({{5, 0, kRead, kUsers}})}, ""},
  };
  // Both file and folder are reset to `safe` each round and only c.path is overridden, so each
  // case tests one object while the other passes; the check is always asked about the file, and
  // cases on "C:\\d" show it reads the folder too.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api_->security["C:\\d\\t"] = safe;
    api_->security["C:\\d"] = safe;
    api_->security[c.path] = c.security;
    auto st = CheckAdministratorsOnly(acl_, "C:\\d\\t");
    if (c.wantError.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.wantError);
    }
  }

  // Nothing to read, or bytes that are no list: refused, the cause kept.
  api_->security.erase("C:\\d");
  // The folder is gone, so the reading error is wrapped with its path and keeps code 2.
  auto missing = CheckAdministratorsOnly(acl_, "C:\\d\\t");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "the owner and access list of 'C:\\d' cannot be read: The system cannot find the file specified.");
  EXPECT_TRUE(missing.error().HasCode(2));
  // The header promises 200 bytes and one entry but only its 8 header bytes are there.
  api_->security["C:\\d\\t"] = OwnerAndDacl{kAdmins, true, AclBytes{2, 0, 200, 0, 1, 0, 0, 0}};
  EXPECT_FALSE(CheckAdministratorsOnly(acl_, "C:\\d\\t")) << "a list cut short passes for nothing";
  // Three bytes cannot hold an identifier, so the owner cannot be read.
  api_->security["C:\\d\\t"] = OwnerAndDacl{SidBytes{1, 3, 0}, true, Acl({})};
  EXPECT_FALSE(CheckAdministratorsOnly(acl_, "C:\\d\\t")) << "an owner that is no identifier passes for nothing";
}

TEST_F(AclTest, NewFoldersAndFilesGetTheAdministratorsListFromTheStart) {
  ASSERT_TRUE(acl_.CreateAdministratorsFolder("C:\\ProgramData\\ssh"));
  ASSERT_TRUE(acl_.CreateAdministratorsFile("C:\\ProgramData\\ssh\\k", "ssh-ed25519 AAAA"));
  // Both objects get the two-grant list at creation, and the file's contents arrive through the
  // same call.
  EXPECT_EQ(FakeSecurityApi::Text(api_->files["C:\\ProgramData\\ssh"]), "wk22;wk26");
  EXPECT_EQ(FakeSecurityApi::Text(api_->files["C:\\ProgramData\\ssh\\k"]), "wk22;wk26");
  EXPECT_EQ(api_->created["C:\\ProgramData\\ssh\\k"], "ssh-ed25519 AAAA");
  EXPECT_EQ(api_->log.end()[-1], "CreateFileWithDacl");
  // Never a list set afterwards on the new file.
  EXPECT_EQ(std::count(api_->log.begin(), api_->log.end(), "SetFileDaclProtected"), 0);

  // Failing the second SID stops the file before CreateFileWithDacl, so no file exists without its
  // list.
  api_->failures.emplace("CreateWellKnownSid 26", Error("no sid"));
  auto st = acl_.CreateAdministratorsFile("C:\\x", "k");
  ASSERT_FALSE(st);
  EXPECT_FALSE(api_->created.contains("C:\\x")) << "no file without its list";
}

TEST(FakeAclManagerTest, RecordsAndFails) {
  testing::FakeAclManager fake;
  ASSERT_TRUE(fake.GrantPermission("C:\\x", 0x1F01FF, "S-1-5-18"));
  // The permission is recorded as hex text, 0x1F01FF as "0x1F01FF".
  EXPECT_THAT(fake.Calls()[0].args, ElementsAre("C:\\x", "0x1F01FF", "S-1-5-18"));
  fake.FailOperation("GrantAdministratorsFullAccess", Error("denied"));
  EXPECT_FALSE(fake.GrantAdministratorsFullAccess("C:\\x"));
}

TEST(AdministratorsOnlyTest, OwnerAndEveryEntryThatMayChangeTheObjectAreChecked) {
  // An entry is {allowing, flags, mask, trustee}; false marks a denial.
  const types::AccessEntry system{true, 0, 0x1F01FF, "S-1-5-18"};
  const types::AccessEntry admins{true, 0, 0x1F01FF, "S-1-5-32-544"};
  const types::AccessEntry installer{true, 0, 0x1F01FF, std::string(kTrustedInstallerSid)};
  const types::AccessEntry usersRead{true, 0, 0x1200A9, "S-1-5-32-545"};
  struct Case {
    const char* name;
    types::FileSecurity security;
    const char* why;  // nullptr: trusted
  };
  const Case cases[] = {
      {"administrators own, users read", {"S-1-5-32-544", true, {system, admins, usersRead}}, nullptr},
      {"system owns", {"S-1-5-18", true, {system}}, nullptr},
      {"trusted installer owns", {std::string(kTrustedInstallerSid), true, {installer, usersRead}}, nullptr},
      {"a user owns", {"S-1-5-21-1-2-3-1001", true, {system, admins}},
       "'C:\\d\\f' is owned by S-1-5-21-1-2-3-1001, not by SYSTEM, Administrators or TrustedInstaller"},
      {"no list", {"S-1-5-32-544", false, {}}, "'C:\\d\\f' has no access list, so everybody may change it"},
      {"users may write data", {"S-1-5-32-544", true, {admins, {true, 0, 0x0002, "S-1-5-32-545"}}},
       "S-1-5-32-545 may change 'C:\\d\\f'"},
      {"users may add entries to a folder", {"S-1-5-32-544", true, {admins, {true, 0, 0x0004, "S-1-5-32-545"}}},
       "S-1-5-32-545 may change 'C:\\d\\f'"},
      {"everyone may delete children", {"S-1-5-32-544", true, {{true, 0, 0x0040, "S-1-1-0"}}},
       "S-1-1-0 may change 'C:\\d\\f'"},
      {"generic write", {"S-1-5-32-544", true, {{true, 0, 0x40000000, "S-1-5-11"}}},
       "S-1-5-11 may change 'C:\\d\\f'"},
      {"change of the owner", {"S-1-5-32-544", true, {{true, 0, 0x00080000, "S-1-5-11"}}},
       "S-1-5-11 may change 'C:\\d\\f'"},
      {"a denial grants nothing", {"S-1-5-32-544", true, {admins, {false, 0, 0x1F01FF, "S-1-1-0"}}}, nullptr},
      {"an entry for the children only", {"S-1-5-32-544", true, {admins, {true, kInheritOnlyAce | 0x3, 0x1F01FF, "S-1-3-0"}}},
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Checks the text form only, with no bytes or seam involved; nullopt means the object passes.
    auto why = WhyNotAdministratorsOnly("C:\\d\\f", c.security);
    if (c.why == nullptr) {
      EXPECT_EQ(why, std::nullopt);
    } else {
      EXPECT_EQ(why, std::optional<std::string>(c.why));
    }
  }
}

}  // namespace
}  // namespace morvath::sys::acl
