/*
 * Tests the Startup path helpers, the composed shortcut arguments, and shortcut creation over a
 * fake util. The fake's in-memory file system can be seeded with folders, files, links and one-off
 * failures, and its WMI backend records each shortcut it is asked to write. The Profiles fixture
 * seeds the users folder with a mix of entries, so each test adds only its own case. Each test
 * then compares the recorded shortcut paths, arguments and log lines.
 */
#include "Agent/wallpaper/shortcuts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Common/config/paths.h"
#include "Sys/encryption/base64.h"
#include "TestSupport/fake_util.h"

namespace morvath::agent::wallpaper {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using morvath::testing::FakeUtil;
using morvath::types::LogKind;

namespace config = morvath::common::config;

// Users builds a path under the users folder; Lnk builds a profile's shortcut path the same way
// RunFnOnWallpaperShortcutPaths does.
std::string Users(std::string_view rest) { return config::JoinPath({config::Paths().UsersDir, rest}); }
std::string Lnk(std::string_view profile) { return config::JoinPath({StartupFolder(profile), kShortcutFileName}); }

TEST(WallpaperShortcuts, StartupFolderAndShortcutPath) {
  // The '/'-separated sub path comes back joined with backslashes, so the expected text spells the
  // Windows form.
  EXPECT_EQ(StartupFolder("Alice"),
            config::Paths().UsersDir + "\\Alice\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\Startup");
  EXPECT_EQ(Lnk("Alice"), StartupFolder("Alice") + "\\setwallpaper.lnk");
}

TEST(WallpaperShortcuts, ArgumentsKeepThePicturePathWhole) {
  // Three tag settings: none shown, all tags, and a filter of two tag names.
  const WallpaperInstanceTags none, all{true, {}}, filter{false, {"Name", "env"}};
  const std::vector<std::string> two = {"hostName", "memory"};
  struct Case {
    std::string picture;
    std::vector<std::string> attributes;
    WallpaperInstanceTags tags;
    std::string want;
  };
  // Each case holds a picture path, attributes, tags and the whole expected line. For a tag filter
  // the expected flag is --allowed-tags with the Base64 of the JSON list of names, in quotes. The
  // NUL case builds its string with an explicit length of 11 so the NUL byte is kept.
  const Case cases[] = {
      {R"(C:\W\a.jpg)", two, all, R"(wallpaper --path=C:\W\a.jpg --attributes=hostName,memory --all-tags)"},
      {R"(C:\W\a.jpg)", {}, none, R"(wallpaper --path=C:\W\a.jpg --attributes=)"},
      {R"(C:\W\a.jpg)", {"instanceId"}, filter,
       R"(wallpaper --path=C:\W\a.jpg --attributes=instanceId --allowed-tags=")" +
           morvath::sys::encryption::Base64Encode(R"(["Name","env"])") + "\""},
      // Metacharacters of the command interpreter stay as they are: no
      // interpreter reads this line.
      {R"(C:\My Pictures\a & b %USERNAME% ^x.jpg)", two, none,
       R"(wallpaper "--path=C:\My Pictures\a & b %USERNAME% ^x.jpg" --attributes=hostName,memory)"},
      {R"(C:\W\a&b%PATH%^c.jpg)", {}, none, R"(wallpaper --path=C:\W\a&b%PATH%^c.jpg --attributes=)"},
      // The closing quote does not swallow a trailing backslash.
      {R"(C:\dir with blank\)", {}, none, R"(wallpaper "--path=C:\dir with blank\\" --attributes=)"},
      // A quote is escaped, with the backslashes before it doubled.
      {R"(C:\a"b\"c)", {}, none, R"(wallpaper --path=C:\a\"b\\\"c --attributes=)"},
      // A NUL would end the arguments there.
      {std::string("C:\\W\\a\0.jpg", 11), {}, none, "error: exec: argument contains NUL"},
  };
  for (const auto& c : cases) {
    auto line = WallpaperShortcutArguments(c.picture, c.attributes, c.tags);
    // Turning a failure into 'error: ' plus its message lets one want column cover both results
    // and errors. The picture path is printed with any failing case.
    EXPECT_EQ(line ? *line : "error: " + line.error().Message(), c.want) << c.picture;
  }
}

// Seeds two profiles with a Startup folder, 'Default User' with one, a profile folder without one,
// and a plain file. There is no 'Default' profile, so the code under test has to create it.
struct Profiles {
  FakeUtil f;
  Profiles() {
    f.file->AddDir(StartupFolder("Alice"));
    f.file->AddDir(StartupFolder("Default User"));
    f.file->AddDir(Users("Bob"));  // no Startup folder
    f.file->AddFile(Users("desktop.ini"), "x");
    f.file->AddDir(StartupFolder("Zed"));
  }
  std::vector<std::string> ShortcutPaths() {
    std::vector<std::string> out;
    // Reads back the paths of the shortcuts the fake backend recorded, in the order they were
    // written.
    for (const auto& c : f.wmi->Backend().Shortcuts()) out.push_back(c.path);
    return out;
  }
};

TEST(WallpaperShortcuts, EveryProfileWithAStartupFolderAndTheDefaultOne) {
  Profiles p;
  // Showing all tags with no filter gives the --all-tags flag.
  auto s = CreateWallpaperShortcuts(p.f.util, R"(C:\W\a.jpg)", {"hostName", "memory"}, true, {});
  ASSERT_TRUE(s) << s.error().Message();

  // The default profile's Startup folder was created first, with its parents.
  EXPECT_TRUE(p.f.file->IsDir(StartupFolder("Default")));
  // 'Default' is listed because its folder was created before the users folder was read. 'Default
  // User', the profile without a Startup folder and the plain file get nothing.
  EXPECT_THAT(p.ShortcutPaths(), ElementsAre(Lnk("Alice"), Lnk("Default"), Lnk("Zed")));
  for (const auto& c : p.f.wmi->Backend().Shortcuts()) {
    EXPECT_EQ(c.target, config::Paths().AgentExePath);
    EXPECT_EQ(c.arguments, R"(wallpaper --path=C:\W\a.jpg --attributes=hostName,memory --all-tags)");
    EXPECT_TRUE(c.comInitialized);
  }
  // The attributes and tags lines appear because both are non-empty, and the creation line because
  // the default folder was missing.
  EXPECT_EQ(p.f.logger->Messages(LogKind::kInfo),
            (std::vector<std::string>{"Wallpaper path: C:\\W\\a.jpg", "Wallpaper attributes: hostName,memory",
                                      "Wallpaper instance tags: Display all tags",
                                      "Default user startup folder path: " + StartupFolder("Default"),
                                      "Creating Default user Startup folder"}));
}

TEST(WallpaperShortcuts, ExistingDefaultFolderNoAttributesNoTags) {
  Profiles p;
  // With the default Startup folder already present, nothing is created. Empty attributes and no
  // tags also drop their info lines, leaving two.
  p.f.file->AddDir(StartupFolder("Default"));
  ASSERT_TRUE(CreateWallpaperShortcuts(p.f.util, R"(C:\W\a.jpg)", {}, false, {}));
  EXPECT_THAT(p.ShortcutPaths(), ElementsAre(Lnk("Alice"), Lnk("Default"), Lnk("Zed")));
  EXPECT_EQ(p.f.wmi->Backend().Shortcuts().front().arguments, R"(wallpaper --path=C:\W\a.jpg --attributes=)");
  EXPECT_EQ(p.f.logger->Messages(LogKind::kInfo),
            (std::vector<std::string>{"Wallpaper path: C:\\W\\a.jpg",
                                      "Default user startup folder path: " + StartupFolder("Default")}));
}

// Three profiles, each with a link at a different depth. Each warning names the first link the
// walk meets going down from the profile folder, which need not be the Startup folder.
TEST(WallpaperShortcuts, LinkedFoldersOnTheWayAreSkippedWithAWarning) {
  Profiles p;
  p.f.file->AddDir(StartupFolder("Default"));
  p.f.file->AddDir(StartupFolder("Eve"));
  p.f.file->MarkLink(StartupFolder("Eve"));  // the Startup folder itself
  p.f.file->AddDir(StartupFolder("Mallory"));
  p.f.file->MarkLink(Users("Mallory\\AppData\\Roaming"));  // a folder on the way
  p.f.file->AddDir(StartupFolder("Trent"));
  p.f.file->MarkLink(Users("Trent"));  // the profile folder

  ASSERT_TRUE(CreateWallpaperShortcuts(p.f.util, R"(C:\W\a.jpg)", {}, false, {}));
  EXPECT_THAT(p.ShortcutPaths(), ElementsAre(Lnk("Alice"), Lnk("Default"), Lnk("Zed")));
  EXPECT_EQ(p.f.logger->Messages(LogKind::kWarn),
            (std::vector<std::string>{
                "Skipping the Startup folder of profile 'Eve': '" + StartupFolder("Eve") +
                    "' is a symbolic link or junction.",
                "Skipping the Startup folder of profile 'Mallory': '" + Users("Mallory\\AppData\\Roaming") +
                    "' is a symbolic link or junction.",
                "Skipping the Startup folder of profile 'Trent': '" + Users("Trent") +
                    "' is a symbolic link or junction."}));
}

// A link partway down the default profile's path stops the creation of every folder below it.
TEST(WallpaperShortcuts, NoFoldersAreCreatedThroughALinkedDefaultProfile) {
  Profiles p;
  p.f.file->AddDir(Users("Default\\AppData"));
  p.f.file->MarkLink(Users("Default\\AppData"));
  ASSERT_TRUE(CreateWallpaperShortcuts(p.f.util, R"(C:\W\a.jpg)", {}, false, {}));
  EXPECT_FALSE(p.f.file->Exists(Users("Default\\AppData\\Roaming")));
  // Only one warning: 'Default' is still listed, but having no Startup folder it is skipped
  // without one.
  EXPECT_THAT(p.ShortcutPaths(), ElementsAre(Lnk("Alice"), Lnk("Zed")));
  EXPECT_THAT(p.f.logger->Messages(LogKind::kWarn),
              ElementsAre("Skipping the Startup folder of profile 'Default': '" + Users("Default\\AppData") +
                          "' is a symbolic link or junction."));
}

TEST(WallpaperShortcuts, FailuresOfTheSetUpStopAtOnce) {
  {
    Profiles p;
    // The file system's own message is wrapped once more, with the default Startup path.
    p.f.file->FailNext("IsPathPresent", Error("disk gone"));
    auto s = CreateWallpaperShortcuts(p.f.util, "C:\\a.jpg", {}, false, {});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), "Error checking path '" + StartupFolder("Default") +
                                       "': error checking whether path exists: disk gone");
    // No shortcut is written when a set-up step fails.
    EXPECT_TRUE(p.ShortcutPaths().empty());
  }
  {
    Profiles p;
    p.f.file->FailNext("MkdirAll", Error("access denied"));
    auto s = CreateWallpaperShortcuts(p.f.util, "C:\\a.jpg", {}, false, {});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(),
              "Error creating Default user startup folder path '" + StartupFolder("Default") + "': access denied");
    EXPECT_TRUE(p.ShortcutPaths().empty());
  }
  {
    Profiles p;
    // The listing of the users folder comes after the default folder step, inside
    // RunFnOnWallpaperShortcutPaths, and its failure also fails the whole call.
    p.f.file->FailNext("ReadDir", Error("no users"));
    auto s = CreateWallpaperShortcuts(p.f.util, "C:\\a.jpg", {}, false, {});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), "Error getting list of users under '" + config::Paths().UsersDir + "': no users");
  }
}

TEST(WallpaperShortcuts, ShortcutFailuresAreCollectedOnePerLine) {
  Profiles p;
  // Every shortcut write fails. The three failures come back one per line, and the backend still
  // records all three attempts.
  p.f.wmi->Backend().FailOperation("WriteShortcut", Error("cannot save"));
  auto s = CreateWallpaperShortcuts(p.f.util, "C:\\a.jpg", {}, false, {});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "cannot save\ncannot save\ncannot save\n");
  EXPECT_EQ(p.ShortcutPaths().size(), 3u);
}

TEST(RunFnOnWallpaperShortcutPaths, GoesOnAfterAFailure) {
  // Called directly, so the default folder step does not run and only the two seeded profiles with
  // a Startup folder are visited.
  Profiles p;
  std::vector<std::string> seen;
  auto s = RunFnOnWallpaperShortcutPaths(*p.f.file, *p.f.logger,
                                         [&](types::FileSystem&, const std::string& path) -> Status {
                                           seen.push_back(path);
                                           if (path == Lnk("Alice")) return Fail(Error("first"));
                                           return Ok();
                                         });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "first\n");
  // "Default User" never; Bob has no Startup folder; the file is no profile.
  EXPECT_THAT(seen, ElementsAre(Lnk("Alice"), Lnk("Zed")));
  // The entries left out by the fixture are skipped without any warning.
  EXPECT_TRUE(p.f.logger->Messages(LogKind::kWarn).empty());
}

}  // namespace
}  // namespace morvath::agent::wallpaper
