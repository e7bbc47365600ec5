// The host-name task with the computer's real names under Wine. The rename
// method is not in Wine; the WMI call stays a fake that records it.
// The fakes come before <windows.h>, whose macros (StartService) would
// rename their members.
#include "TestSupport/fake_util.h"

#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Agent/task/hostname/hostname.h"
#include "Common/win/unique_any_win.h"
#include "Sys/user/user.h"

namespace morvath::agent::task::hostname {
namespace {

using morvath::testing::FakeUtil;

Result<TaskStatus> RunTask(FakeUtil& f, HostNameInputs inputs) {
  HostName task(std::move(inputs));
  return task.Execute(f.util, TaskStatus::Pending, Stage::PostReady);
}

TEST(HostNameWinTest, TheComputersOwnNamesDecide) {
  FakeUtil f;
  f.util.User = std::make_shared<morvath::sys::user::StandardProvider>();
  auto dnsName = f.util.User->GetHostName();
  ASSERT_TRUE(dnsName) << dnsName.error().Message();

  auto unchanged = RunTask(f, {*dnsName, true});
  ASSERT_TRUE(unchanged) << unchanged.error().Message();
  EXPECT_EQ(*unchanged, TaskStatus::Success);
  EXPECT_TRUE(f.wmi->Backend().Methods().empty());

  auto renamed = RunTask(f, {"talvern-web-01", true});
  ASSERT_TRUE(renamed) << renamed.error().Message();
  EXPECT_EQ(*renamed, TaskStatus::Running);
  wchar_t netBios[MAX_COMPUTERNAME_LENGTH + 1];
  DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
  ASSERT_TRUE(::GetComputerNameW(netBios, &size));
  auto methods = f.wmi->Backend().Methods();
  ASSERT_EQ(methods.size(), 1u);
  EXPECT_EQ(methods[0].objectPath,
            R"(\\.\root\cimv2:Win32_ComputerSystem.Name=")" + morvath::common::win::Narrow(std::wstring(netBios, size)) + "\"");
}

}  // namespace
}  // namespace morvath::agent::task::hostname
