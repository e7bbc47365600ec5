// The account facilities that Wine has for real: the administrator check and
// the current-user lookup. The password change is never called here: under
// Wine NetUserSetInfo ends the process.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Common/win/unique_any_win.h"
#include "Sys/user/user.h"

namespace morvath::sys::user {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(UserWinTest, AdministratorCheckAnswersForThisProcess) {
  // Wine's processes run with an administrator's token.
  auto admin = CheckRunAsAdmin();
  ASSERT_TRUE(admin) << admin.error().Message();
  EXPECT_TRUE(*admin);
}

TEST(UserWinTest, CurrentUserIsThisProcesssAccount) {
  StandardProvider provider;
  auto account = provider.GetCurrentUser();
  ASSERT_TRUE(account) << account.error().Message();
  EXPECT_THAT(account->Uid, StartsWith("S-1-5-"));
  EXPECT_THAT(account->Gid, StartsWith("S-1-5-"));
  EXPECT_THAT(account->Username, HasSubstr("\\"));
  EXPECT_FALSE(account->Name.empty());

  wchar_t name[256];
  DWORD len = 256;
  ASSERT_TRUE(::GetUserNameW(name, &len));
  EXPECT_EQ(account->Username.substr(account->Username.find('\\') + 1), morvath::common::win::Narrow(name));
  DWORD attributes = ::GetFileAttributesW(morvath::common::win::Wide(account->HomeDir).c_str());
  ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES) << account->HomeDir;
  EXPECT_TRUE(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

TEST(UserWinTest, HostNameIsTheComputersDnsNameAndNetBiosNameItsShortForm) {
  StandardProvider provider;
  auto name = provider.GetHostName();
  ASSERT_TRUE(name) << name.error().Message();
  EXPECT_FALSE(name->empty());
  EXPECT_EQ(name->find('\0'), std::string::npos);

  auto netBios = provider.GetNetBiosName();
  ASSERT_TRUE(netBios) << netBios.error().Message();
  wchar_t expected[MAX_COMPUTERNAME_LENGTH + 1];
  DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
  ASSERT_TRUE(::GetComputerNameW(expected, &size));
  EXPECT_EQ(*netBios, morvath::common::win::Narrow(std::wstring(expected, size)));
  EXPECT_LE(netBios->size(), 15u);
}

}  // namespace
}  // namespace morvath::sys::user
