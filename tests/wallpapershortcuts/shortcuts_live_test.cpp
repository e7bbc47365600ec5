// The logon shortcuts with the production file system and shell automation
// object, in the test profiles that shortcuts_test.sh made (its users folder
// in MORVATH_TEST_USERS_DIR).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "Agent/wallpaper/shortcuts.h"
#include "Common/config/paths.h"
#include "Common/fs/standard_file.h"
#include "Sys/encryption/base64.h"
#include "Sys/wmi/provider.h"
#include "TestSupport/fake_util.h"
#include "TestSupport/shell_link_win.h"

namespace morvath::agent::wallpaper {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using morvath::types::LogKind;
namespace config = morvath::common::config;

// Equals the Win32 show command SW_SHOWMINNOACTIVE: the started program opens minimized without
// taking focus.
constexpr int kShowMinNoActive = 7;

// Runs the real file system and WMI provider against the profile tree the script made; ScopedPaths
// overrides the users folder and agent path until TearDown.
class ShortcutsLiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* users = std::getenv("MORVATH_TEST_USERS_DIR");
    ASSERT_TRUE(users != nullptr && *users != '\0') << "run through shortcuts_test.sh";
    paths_ = std::make_unique<config::ScopedPaths>([&](config::PathValues& p) {
      p.UsersDir = users;
      // A fixed agent path, so the shortcut's target can be compared as an exact string.
      p.AgentExePath = R"(C:\Program Files\Talvern\Morvath\Morvath.exe)";
    });
    f_.util.File = std::make_shared<morvath::common::fs::StandardFile>();
    f_.util.Wmi = std::make_shared<morvath::sys::wmi::StandardProvider>();
  }
  // Resetting ends the path override before the next test builds its own.
  void TearDown() override { paths_.reset(); }

  std::string Lnk(std::string_view profile) { return config::JoinPath({StartupFolder(profile), kShortcutFileName}); }

  std::unique_ptr<config::ScopedPaths> paths_;
  morvath::testing::FakeUtil f_;
};

TEST_F(ShortcutsLiveTest, WritesRealShortcutsOnlyIntoRealStartupFolders) {
  // Spaces, &, %, ^ and ! would all be changed by a command interpreter, so an exact round trip
  // shows that none is involved.
  const std::string picture = R"(C:\My Pictures\a & b %USERNAME% ^x!.jpg)";
  const std::vector<std::string> tags = {"Name", "key:value"};
  // With false, the allowed tags are passed as base64 of their JSON array, which keeps the colon
  // and quotes out of the command line.
  auto s = CreateWallpaperShortcuts(f_.util, picture, {"hostName", "memory"}, false, tags);
  ASSERT_TRUE(s) << s.error().Message();

  for (std::string_view profile : {"Alice", "Default", "Zed"}) {
    SCOPED_TRACE(std::string(profile));
    morvath::testing::ShellLinkContents link = morvath::testing::ReadShellLink(Lnk(profile));
    ASSERT_TRUE(link.loaded);
    EXPECT_EQ(link.target, R"(C:\Program Files\Talvern\Morvath\Morvath.exe)");
    EXPECT_EQ(link.showCmd, kShowMinNoActive);
    // The program gets the picture path back exactly: no interpreter reads
    // the line, and the quoting is the one its argument splitter undoes.
    EXPECT_THAT(morvath::testing::SplitCommandLine(link.arguments),
                ElementsAre("wallpaper", "--path=" + picture, "--attributes=hostName,memory",
                            "--allowed-tags=" + morvath::sys::encryption::Base64Encode(R"(["Name","key:value"])")));
  }
  // None of these profiles may receive a link; IsPathPresent must succeed, and its value must be
  // false.
  for (std::string_view profile : {"Default User", "Bob", "Trent", "Eve"}) {
    auto present = f_.util.File->IsPathPresent(Lnk(profile));
    ASSERT_TRUE(present);
    EXPECT_FALSE(*present) << profile;
  }
  // Exactly two warnings, Eve first: Eve's Startup folder itself is a link, while for Trent the
  // profile folder is.
  const auto warnings = f_.logger->Messages(LogKind::kWarn);
  ASSERT_EQ(warnings.size(), 2u) << f_.logger->Dump();
  EXPECT_EQ(warnings[0], "Skipping the Startup folder of profile 'Eve': '" + StartupFolder("Eve") +
                             "' is a symbolic link or junction.");
  EXPECT_EQ(warnings[1], "Skipping the Startup folder of profile 'Trent': '" +
                             config::JoinPath({config::Paths().UsersDir, "Trent"}) +
                             "' is a symbolic link or junction.");

  // A second run replaces the shortcuts with the new choice.
  ASSERT_TRUE(CreateWallpaperShortcuts(f_.util, picture, {}, true, {}));
  // With no attributes the flag stays but is empty, and all-tags mode replaces the encoded list
  // with --all-tags.
  EXPECT_THAT(morvath::testing::SplitCommandLine(morvath::testing::ReadShellLink(Lnk("Alice")).arguments),
              ElementsAre("wallpaper", "--path=" + picture, "--attributes=", "--all-tags"));
}

}  // namespace
}  // namespace morvath::agent::wallpaper
