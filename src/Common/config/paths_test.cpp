/*
 * Tests the Windows path helpers on fixed inputs, the table ComputePaths builds from a map-backed
 * lookup, the nesting and restoring of ScopedPaths, and the exact spelling of every stage.
 */
#include "Common/config/paths.h"

#include <gtest/gtest.h>

#include <map>


namespace morvath::common::config {
namespace {

TEST(JoinPath, Table) {
  struct Case {
    std::vector<std::string> elems;
    std::string want;
  };
  // Each row is joined and compared whole. The rows cover drive roots, bare drives, trailing and
  // doubled separators, forward slashes, empty elements, "." and "..", and a UNC share.
  const Case cases[] = {
      {{"C:", "/Users"}, "C:\\Users"},
      {{"C:", "Users"}, "C:Users"},
      {{"C:\\", "Users"}, "C:\\Users"},
      {{"C:\\", "\\\\Users"}, "C:\\Users"},
      {{"C:\\Program Files", "Talvern"}, "C:\\Program Files\\Talvern"},
      {{"C:/Program Files/", "Talvern/"}, "C:\\Program Files\\Talvern"},
      {{"C:\\ProgramData\\", "Talvern"}, "C:\\ProgramData\\Talvern"},
      {{"C:\\Data", "sysprep/unattend.xml"}, "C:\\Data\\sysprep\\unattend.xml"},
      {{"", "Temp"}, "Temp"},
      {{"", ""}, ""},
      {{"a", "", "b"}, "a\\b"},
      {{"C:\\a\\.\\b", "..", "c"}, "C:\\a\\c"},
      {{"C:\\", ".."}, "C:\\"},
      {{"a", "..", ".."}, ".."},
      {{"..", "a"}, "..\\a"},
      {{"C:\\a\\\\b"}, "C:\\a\\b"},
      {{"C:"}, "C:."},
      {{"\\\\server\\share", "dir"}, "\\\\server\\share\\dir"},
      {{".", "Windows/Fonts/micross.ttf"}, "Windows\\Fonts\\micross.ttf"},
  };
  // The elements are printed with a failure so a broken row can be found.
  for (const auto& c : cases) {
    EXPECT_EQ(JoinPath(c.elems), c.want) << "elements: " << ::testing::PrintToString(c.elems);
  }
}

TEST(ParentAndBase, Table) {
  // ParentPath keeps the root's separator, treats a trailing separator as the last one, and gives
  // "." for a path with no directory.
  EXPECT_EQ(ParentPath("C:\\Program Files"), "C:\\");
  EXPECT_EQ(ParentPath("C:\\a\\b\\"), "C:\\a\\b");
  EXPECT_EQ(ParentPath(""), ".");
  EXPECT_EQ(ParentPath("file.txt"), ".");
  // BaseName ignores a trailing separator.
  EXPECT_EQ(BaseName("C:\\a\\b.txt"), "b.txt");
  EXPECT_EQ(BaseName("C:\\a\\dir\\"), "dir");
}

// A lookup backed by a map; names that are not in it read as unset.
EnvLookup MapEnv(std::map<std::string, std::string> m) {
  // The map is captured by value, so the lookup stays usable after MapEnv returns.
  return [m](std::string_view name) -> std::optional<std::string> {
    auto it = m.find(std::string(name));
    if (it == m.end()) return std::nullopt;
    return it->second;
  };
}

// A typical environment. Each expectation checks a path that goes through a different join rule or
// parent step.
TEST(ComputePaths, FromAStandardEnvironment) {
  const PathValues p = ComputePaths(MapEnv({{"LocalAppData", "C:\\Users\\me\\AppData\\Local"},
                                            {"ProgramFiles", "C:\\Program Files"},
                                            {"ProgramData", "C:\\ProgramData"},
                                            {"SystemDrive", "C:"},
                                            {"SystemRoot", "C:\\Windows"}}));
  EXPECT_EQ(p.LocalTempDir, "C:\\Users\\me\\AppData\\Local\\Temp");
  // This path is built from the parent of ProgramFiles, not from SystemRoot.
  EXPECT_EQ(p.WallpaperFontPath, "C:\\Windows\\Fonts\\micross.ttf");
  EXPECT_EQ(p.AgentExePath, "C:\\Program Files\\Talvern\\Morvath\\Morvath.exe");
  EXPECT_EQ(p.SpcrReaderPath, "C:\\Program Files\\Talvern\\Morvath\\tools\\Tessmar.exe");
  EXPECT_EQ(p.VssManifestPath, "C:\\Program Files\\Talvern\\VelkVssComponents\\deployment-manifest.json");
  EXPECT_EQ(p.DataDir, "C:\\ProgramData\\Talvern\\Morvath");
  EXPECT_EQ(p.AgentConfigPath, "C:\\ProgramData\\Talvern\\Morvath\\config\\agent-config.yml");
  EXPECT_EQ(p.StateFilePath, "C:\\ProgramData\\Talvern\\Morvath\\state\\state.json");
  EXPECT_EQ(p.RunOnceMarkerPath, "C:\\ProgramData\\Talvern\\Morvath\\state\\.run-once");
  EXPECT_EQ(p.UnattendPath, "C:\\ProgramData\\Talvern\\Morvath\\sysprep\\unattend.xml");
  EXPECT_EQ(p.LegacyLaunchDir, "C:\\ProgramData\\Talvern\\Qarn-Windows\\Launch");
  // The bare drive "C:" joined with "/Users" gets its separator from the element itself.
  EXPECT_EQ(p.UsersDir, "C:\\Users");
  EXPECT_EQ(p.SshDataDir, "C:\\ProgramData\\ssh");
  EXPECT_EQ(p.PowerShellExe, "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe");
  EXPECT_EQ(p.WmicExe, "C:\\Windows\\System32\\wbem\\wmic.exe");
  EXPECT_EQ(p.SysprepExePath, "C:\\Windows\\System32\\Sysprep\\Sysprep.exe");
  EXPECT_EQ(p.LegacyConfigShortcutPath,
            "C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\PellixServiceSettings.lnk");
  ASSERT_EQ(p.LegacyWallpaperPaths.size(), 2u);
  EXPECT_EQ(p.LegacyWallpaperPaths[1], "C:\\Users\\me\\AppData\\Local\\QarnWallpaper_Info.jpg");
  // SystemRoot is stored as given, and it is the only protected root.
  EXPECT_EQ(p.ProtectedRoots, std::vector<std::string>{"C:\\Windows"});
}

TEST(ComputePaths, TrailingSeparatorAndUnsetVariables) {
  // A trailing separator in a variable must not change the derived paths, since joining cleans it
  // away.
  const PathValues withSlash = ComputePaths(MapEnv({{"ProgramData", "C:\\ProgramData\\"}}));
  const PathValues without = ComputePaths(MapEnv({{"ProgramData", "C:\\ProgramData"}}));
  EXPECT_EQ(withSlash.DataDir, without.DataDir);

  // With nothing set, every path becomes relative, or rooted without a drive where the element
  // starts with a separator.
  const PathValues empty = ComputePaths(MapEnv({}));
  EXPECT_EQ(empty.LocalTempDir, "Temp");
  EXPECT_EQ(empty.DataDir, "Talvern\\Morvath");
  EXPECT_EQ(empty.UsersDir, "\\Users");
}

// Changes the process-wide table, so it compares against the value read beforehand and restores it
// by leaving scope.
TEST(ScopedPaths, InstallsAndPutsBackInReverseOrder) {
  const std::string before = Paths().AgentConfigPath;
  {
    // The outer override installs a whole table computed from a different ProgramData.
    ScopedPaths outer(ComputePaths(MapEnv({{"ProgramData", R"(D:\Data)"}, {"SystemRoot", R"(C:\Windows)"}})));
    EXPECT_EQ(Paths().AgentConfigPath, R"(D:\Data\Talvern\Morvath\config\agent-config.yml)");
    EXPECT_EQ(outer->SystemRootDir, R"(C:\Windows)");
    // This reference is held across the inner override to check that a replaced table is kept
    // alive.
    const std::string& held = Paths().DataDir;
    {
      // The inner override edits only one field of the table the outer one installed.
      ScopedPaths inner([](PathValues& p) { p.AgentConfigPath = R"(E:\x.yml)"; });
      EXPECT_EQ(Paths().AgentConfigPath, R"(E:\x.yml)");
      EXPECT_EQ(Paths().DataDir, R"(D:\Data\Talvern\Morvath)") << "the rest of the table in place stays";
    }
    EXPECT_EQ(Paths().AgentConfigPath, R"(D:\Data\Talvern\Morvath\config\agent-config.yml)");
    EXPECT_EQ(held, R"(D:\Data\Talvern\Morvath)") << "a reference into a replaced table stays valid";
  }
  // Once both scopes end, the table read at the start is back.
  EXPECT_EQ(Paths().AgentConfigPath, before);
}

// Each stage has one name, in the configuration, the state files, the task
// ids, the events and the messages; only the last two run after the ready
// message.
TEST(Stages, EveryStageReadsAndWritesItsOwnName) {
  const struct {
    Stage stage;
    std::string_view text;
    bool afterReady;
  } cases[] = {
      {Stage::SysprepSpecialize, "sysprepSpecialize", false},
      {Stage::Boot, "boot", false},
      {Stage::Network, "network", false},
      {Stage::PreReady, "preReady", false},
      {Stage::PostReady, "postReady", true},
      {Stage::PostReadyUserData, "postReadyUserData", true},
  };
  // The case table must list every stage, in AllStages order.
  ASSERT_EQ(std::size(cases), AllStages.size());
  for (size_t i = 0; i < AllStages.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.text);
    EXPECT_EQ(AllStages[i], c.stage) << "the walk's order";
    EXPECT_EQ(StageText(c.stage), c.text);
    EXPECT_EQ(ParseStage(c.text), c.stage);
    EXPECT_EQ(IsStageAfterWindowsIsReady(c.stage), c.afterReady);
  }
}

TEST(Stages, NamesMatchExactly) {
  // Wrong case, surrounding spaces, empty text and unknown names are all rejected.
  for (std::string_view text : {"PostReady", "BOOT", " boot", "network ", "", "postready", "sysprepGeneralize"}) {
    EXPECT_EQ(ParseStage(text), std::nullopt) << "\"" << text << "\"";
  }
}

}  // namespace
}  // namespace morvath::common::config
