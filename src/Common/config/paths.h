// The agent's fixed places and phases. Every path is computed once from the
// process environment and never rebuilt elsewhere.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Common/scope/scoped_override.h"

namespace morvath::common::config {

// Windows path joining: one backslash between non-empty elements, none after a
// bare drive ("C:"), forward slashes become backslashes, and the result is
// cleaned ("." and ".." resolved, no doubled or trailing separators except in
// a drive root such as C:\).
std::string JoinPath(std::initializer_list<std::string_view> elements);
std::string JoinPath(const std::vector<std::string>& elements);
// Lexical cleaning of a Windows path ("" gives ".").
std::string CleanPath(std::string_view path);
// The path without its last element (C:\Program Files gives C:\).
std::string ParentPath(std::string_view path);

// The files of the run's state in a folder: "state.json", "previous-state.json"
// and ".run-once". The one place that names them.
struct StateFilePaths {
  std::string State;
  std::string Previous;
  std::string RunOnce;
};
StateFilePaths StateFilesIn(std::string_view stateDir);
// The last element of the path.
std::string BaseName(std::string_view path);

struct PathValues {
  std::string LocalTempDir;
  std::string WallpaperFontPath;
  std::string VendorProgramFilesDir;
  std::string InstallDir;
  std::string VssManifestPath;
  std::string AgentExePath;
  std::string ToolsDir;
  std::string SpcrReaderPath;
  std::string NvmeIdToolPath;
  std::string EventMessageDllPath;
  std::string ProgramDataDir;
  std::string StartMenuProgramsDir;
  std::string VendorProgramDataDir;
  std::string SharedToolsDir;
  std::string SharedNvmeIdToolPath;
  std::string DataDir;
  std::string ConfigDir;
  std::string AgentConfigPath;
  std::string LogDir;
  std::string AgentLogPath;
  std::string BenchLogPath;
  std::string ConsoleLogPath;
  std::string ErrLogPath;
  std::string TelemetryLogPath;
  std::string StateDir;
  std::string StateFilePath;
  std::string PreviousStateFilePath;
  std::string RunOnceMarkerPath;
  std::string WallpaperDir;
  std::string WallpaperImagePath;
  std::string UnattendPath;
  std::string SystemDriveDir;
  std::string SystemRootDir;
  std::string System32Dir;
  std::string SysprepDir;
  std::string SysprepExePath;
  // Programs started from the system folder.
  std::string RouteExe;
  std::string ShutdownExe;
  std::string NetExe;
  std::string CmdExe;
  std::string PowerShellExe;
  std::string DiskpartExe;
  std::string MountvolExe;
  std::string PowercfgExe;
  std::string WmicExe;
  std::string EventcreateExe;
  std::string MsiexecExe;
  std::string DismExe;
  std::string FormatCom;
  std::string LabelExe;
  std::string ScExe;
  std::string NetshExe;
  std::string W32tmExe;
  std::string NetdomExe;
  std::string SchtasksExe;
  std::vector<std::string> ProtectedRoots;
  std::string PantherDir;
  std::string UsersDir;
  std::string SshDataDir;
  std::string LegacyLaunchDir;
  std::string LegacyLaunchModuleDir;
  std::vector<std::string> LegacyWallpaperPaths;
  std::string LegacyLaunchShortcutPath;
  std::string LegacyConfigServiceDir;
  std::string LegacyConfigDataDir;
  std::string LegacyConfigShortcutPath;
  std::string LegacyConfigCliPath;
};

inline constexpr std::string_view AgentConfigFileName = "agent-config.yml";

// Reads a variable; nullopt (or an empty text) when unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

// The table computed from "LocalAppData", "ProgramFiles", "ProgramData",
// "SystemDrive" and "SystemRoot" (read once each, in that order).
PathValues ComputePaths(const EnvLookup& env);

// The process-wide values, computed from the process environment on first use.
const PathValues& Paths();
// Installs other values and returns those it replaced (ScopedPaths).
PathValues SetPaths(PathValues values);

// Replaces the process-wide values for a test (a scratch folder, a missing
// program); puts back the values it found when it ends. Nested ones restore
// in reverse order. References into a replaced table stay valid.
//   config::ScopedPaths paths(testing::TestPaths({{"ProgramData", dir}}));
//   config::ScopedPaths paths([&](config::PathValues& p) { p.AgentConfigPath = file; });
class ScopedPaths : public morvath::common::scope::ScopedOverride<&SetPaths> {
 public:
  using ScopedOverride::ScopedOverride;
  // The table in place, changed by `edit`.
  explicit ScopedPaths(const std::function<void(PathValues&)>& edit);

  // The table installed.
  const PathValues& operator*() const { return Paths(); }
  const PathValues* operator->() const { return &Paths(); }
};

// The stages of a boot run, in the fixed order of the state file and of the
// stage walk. A stage is text only where it is read or shown: the
// configuration and the user data, the state files, the task ids, the events
// and the messages, as StageText spells it.
enum class Stage : uint8_t {
  SysprepSpecialize,  // "sysprepSpecialize"
  Boot,               // "boot"
  Network,            // "network"
  PreReady,           // "preReady"
  PostReady,          // "postReady"
  PostReadyUserData,  // "postReadyUserData"
};
inline constexpr std::array<Stage, 6> AllStages = {Stage::SysprepSpecialize, Stage::Boot,      Stage::Network,
                                                   Stage::PreReady,          Stage::PostReady, Stage::PostReadyUserData};
// The name of a stage.
std::string_view StageText(Stage stage);
// The stage a name names, in exactly that spelling; none for any other text.
std::optional<Stage> ParseStage(std::string_view text);
// Its name, for streams (a test's message, a failed expectation).
std::ostream& operator<<(std::ostream& out, Stage stage);

// Whether the run waits for a started script.
using ExecutionMode = std::string;
inline constexpr std::string_view Attached = "attached";
inline constexpr std::string_view Detached = "detached";
inline constexpr std::string_view ExecutionModeEnvVar = "Morvath_Execution_Mode";

// True for the two stages after "Windows is Ready to use".
bool IsStageAfterWindowsIsReady(Stage stage);

}  // namespace morvath::common::config
