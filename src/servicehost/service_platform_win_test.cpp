#include "servicehost/service_platform_win.h"

#include <windows.h>

#include <gtest/gtest.h>

namespace morvath::servicehost {
namespace {

TEST(WindowsServicePlatformTest, InterpreterExitCodeComesBackSigned) {
  WindowsServicePlatform platform;
  const std::pair<const char*, int> cases[] = {{"exit 0", 0}, {"exit 7", 7}, {"exit 3010", 3010}, {"exit -5", -5}};
  for (const auto& [command, code] : cases) EXPECT_EQ(platform.RunCommandInterpreter(command), code) << command;
}

TEST(WindowsServicePlatformTest, InterpreterIsNeverTakenFromComspecOrThePath) {
  wchar_t oldComspec[MAX_PATH] = L"";
  const bool hadComspec = ::GetEnvironmentVariableW(L"COMSPEC", oldComspec, MAX_PATH) > 0;
  ASSERT_TRUE(::SetEnvironmentVariableW(L"COMSPEC", LR"(C:\nowhere\not-an-interpreter.exe)"));
  wchar_t oldPath[32767] = L"";
  const bool hadPath = ::GetEnvironmentVariableW(L"PATH", oldPath, 32767) > 0;
  ASSERT_TRUE(::SetEnvironmentVariableW(L"PATH", LR"(C:\nowhere)"));

  WindowsServicePlatform platform;
  EXPECT_EQ(platform.RunCommandInterpreter("exit 9"), 9);

  ::SetEnvironmentVariableW(L"COMSPEC", hadComspec ? oldComspec : nullptr);
  ::SetEnvironmentVariableW(L"PATH", hadPath ? oldPath : nullptr);
}

TEST(WindowsServicePlatformTest, EventSourceTakesEvents) {
  WindowsServicePlatform platform;
  types::OwnedHandle source = platform.OpenEventSource("Talvern Morvath");
  ASSERT_TRUE(source);
  EXPECT_TRUE(platform.WriteEvent(source.get(), 4, 1, "Service: test event"));
  EXPECT_TRUE(source.Close()) << "deregistered";
}

TEST(WindowsServicePlatformTest, DispatcherOutsideTheServiceManagerFails) {
  WindowsServicePlatform platform;
  EXPECT_EQ(platform.RunDispatcher("Talvern Morvath", [] {}), static_cast<uint32_t>(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT));
}

}  // namespace
}  // namespace morvath::servicehost
