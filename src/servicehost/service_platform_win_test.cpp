/*
 * Runs WindowsServicePlatform against the real system: the interpreter's exit codes, an
 * interpreter found apart from COMSPEC and PATH, an event source that takes an event and
 * deregisters, and a dispatcher refused outside the service manager.
 */
#include "servicehost/service_platform_win.h"
#include "Common/process/env.h"

#include <windows.h>

#include <gtest/gtest.h>


namespace morvath::servicehost {
namespace {

TEST(WindowsServicePlatformTest, InterpreterExitCodeComesBackSigned) {
  WindowsServicePlatform platform;
  // "exit -5" leaves the DWORD 0xFFFFFFFB, which the cast to int turns back into -5.
  const std::pair<const char*, int> cases[] = {{"exit 0", 0}, {"exit 7", 7}, {"exit 3010", 3010}, {"exit -5", -5}};
  for (const auto& [command, code] : cases) EXPECT_EQ(platform.RunCommandInterpreter(command), code) << command;
}

TEST(WindowsServicePlatformTest, InterpreterIsNeverTakenFromComspecOrThePath) {
  // With both pointing nowhere, exit code 9 can only come back through the system folder's
  // interpreter.
  morvath::common::process::ScopedEnvVar comspec("COMSPEC", R"(C:\nowhere\not-an-interpreter.exe)");
  morvath::common::process::ScopedEnvVar path("PATH", R"(C:\nowhere)");

  WindowsServicePlatform platform;
  EXPECT_EQ(platform.RunCommandInterpreter("exit 9"), 9);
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
