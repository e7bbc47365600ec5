// The Win32 side of the access manager under Wine: the list it builds is read
// back entry by entry. Wine neither keeps nor enforces a file's list, so
// nothing here tests who may open the file.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Common/win/unique_any_win.h"
#include "Sys/acl/acl.h"

namespace morvath::sys::acl {
namespace {

struct Ace {
  BYTE type = 0, flags = 0;
  ACCESS_MASK mask = 0;
  std::string sid;
};

// Reads a binary list back through GetAce; empty bytes give no entries, and the loop stops at the
// first entry GetAce cannot return.
std::vector<Ace> Entries(const AclBytes& bytes) {
  std::vector<Ace> out;
  if (bytes.empty()) return out;
  auto* acl = reinterpret_cast<ACL*>(const_cast<uint8_t*>(bytes.data()));
  for (DWORD i = 0; i < acl->AceCount; ++i) {
    void* raw = nullptr;
    if (!::GetAce(acl, i, &raw)) break;
    // Every entry is read with the allowed-entry layout, whose SID begins at SidStart; that is the
    // layout of the entries these tests expect.
    auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(raw);
    wchar_t* text = nullptr;
    ::ConvertSidToStringSidW(reinterpret_cast<PSID>(&ace->SidStart), &text);
    // Frees the converted text with LocalFree when the loop iteration ends; a failed conversion
    // leaves text null and the SID empty.
    morvath::common::win::UniqueLocal owner(text);
    out.push_back({ace->Header.AceType, ace->Header.AceFlags, ace->Mask, text ? morvath::common::win::Narrow(text) : ""});
  }
  return out;
}

TEST(AclWinTest, TheAdministratorsListHasTheTwoInheritableFullGrants) {
  auto api = NewSystemSecurityApi();
  auto system = api->CreateWellKnownSid(kWinLocalSystemSid);
  auto admins = api->CreateWellKnownSid(kWinBuiltinAdministratorsSid);
  ASSERT_TRUE(system && admins);
  // The real SetEntriesInAcl with an empty old list, so the result holds only these two entries,
  // in this order.
  auto dacl = api->SetEntriesInAcl({{kGenericAll, kGrantAccess, kSubContainersAndObjectsInherit, *system},
                                    {kGenericAll, kGrantAccess, kSubContainersAndObjectsInherit, *admins}},
                                   {});
  ASSERT_TRUE(dacl) << dacl.error().Message();
  const auto entries = Entries(*dacl);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].sid, "S-1-5-18");
  EXPECT_EQ(entries[1].sid, "S-1-5-32-544");
  for (const auto& e : entries) {
    EXPECT_EQ(e.type, ACCESS_ALLOWED_ACE_TYPE);
    // Inheritance for sub-folders and files is stored as the object- and container-inherit flags
    // of each entry.
    EXPECT_EQ(e.flags, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
    EXPECT_EQ(e.mask, static_cast<ACCESS_MASK>(GENERIC_ALL));
  }
}

TEST(AclWinTest, GrantsReachTheFolder) {
  wchar_t temp[MAX_PATH];
  ASSERT_GT(::GetTempPathW(MAX_PATH, temp), 0u);
  // The process id in the name keeps parallel runs from sharing a folder.
  const std::string dir = morvath::common::win::Narrow(temp) + "morvath-acl-" + std::to_string(::GetCurrentProcessId());
  ASSERT_TRUE(::CreateDirectoryW(morvath::common::win::Wide(dir).c_str(), nullptr));

  Management manager;
  auto granted = manager.GrantAdministratorsFullAccess(dir);
  EXPECT_TRUE(granted) << granted.error().Message();
  // Reads the folder's current list and merges the read grant into it.
  auto added = manager.GrantPermission(dir, FILE_GENERIC_READ, "S-1-5-32-545");
  EXPECT_TRUE(added) << added.error().Message();
  auto bad = manager.GrantPermission(dir, FILE_GENERIC_READ, "not-a-sid");
  ASSERT_FALSE(bad);
  // The real StringToSid error code must come back unchanged.
  EXPECT_TRUE(bad.error().HasCode(ERROR_INVALID_SID));

  // Wine keeps only what the folder's Unix permissions can say, so the list
  // read back is not ours; that it reads at all is what can be checked.
  auto dacl = NewSystemSecurityApi()->GetFileDacl(dir);
  ASSERT_TRUE(dacl) << dacl.error().Message();
  EXPECT_FALSE(Entries(*dacl).empty());
  ::RemoveDirectoryW(morvath::common::win::Wide(dir).c_str());
}

TEST(AclWinTest, AFileThisProcessMadeIsReadAndRefused) {
  wchar_t temp[MAX_PATH];
  ASSERT_GT(::GetTempPathW(MAX_PATH, temp), 0u);
  const std::string file =
      morvath::common::win::Narrow(temp) + "morvath-acl-owner-" + std::to_string(::GetCurrentProcessId()) + ".exe";
  {
    morvath::common::win::UniqueHandle h(::CreateFileW(morvath::common::win::Wide(file).c_str(), GENERIC_WRITE, 0,
                                                       nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(h) << ::GetLastError();
  }
  Management manager;
  auto security = manager.ReadFileSecurity(file);
  ASSERT_TRUE(security) << security.error().Message();
  // Wine reports the user it runs as, and a list made from the Unix mode.
  EXPECT_THAT(security->Owner, ::testing::StartsWith("S-1-5-21-"));
  EXPECT_TRUE(security->HasDacl);
  ASSERT_FALSE(security->Entries.empty());
  for (const auto& e : security->Entries) EXPECT_THAT(e.Trustee, ::testing::StartsWith("S-1-"));

  // The file is owned by the running user, so the owner test fails first and names that owner.
  auto st = CheckAdministratorsOnly(manager, file);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "'" + file + "' is owned by " + security->Owner +
                                      ", not by SYSTEM, Administrators or TrustedInstaller");
  ::DeleteFileW(morvath::common::win::Wide(file).c_str());

  // After deletion the reading error must keep its system code.
  auto missing = CheckAdministratorsOnly(manager, file);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().HasCode(ERROR_FILE_NOT_FOUND)) << missing.error().Message();
}

}  // namespace
}  // namespace morvath::sys::acl
