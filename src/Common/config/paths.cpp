/*
 * Builds the agent's fixed file and folder table from five environment variables, keeps one
 * process-wide copy of it, and gives the boot stages their text form. The path helpers work on
 * text only: VolumeNameLen splits off a drive or UNC prefix, CleanPath resolves separators, "."
 * and ".." in the rest, and JoinPath glues elements together and then cleans them. That is why
 * every ComputePaths entry comes out with backslashes and no doubled separators. Paths builds the
 * table lazily under a mutex, and SetPaths swaps in another table while keeping each replaced one
 * alive, so references handed out earlier stay valid.
 */
#include "Common/config/paths.h"

#include <memory>
#include <mutex>
#include <ostream>

#include "Common/algorithm/algorithm.h"
#include "Common/process/env.h"

namespace morvath::common::config {
namespace {

bool IsSep(char c) { return c == '\\' || c == '/'; }

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Length of the volume name: "C:" or a UNC "\\host\share".
size_t VolumeNameLen(std::string_view p) {
  // A drive letter followed by a colon gives 2, whatever follows it.
  if (p.size() >= 2 && p[1] == ':' && IsLetter(p[0])) return 2;
  // The UNC form needs two separators and then a host that does not start with a separator or '.',
  // so "\\.\" device paths give 0. For "\\server\share\dir" the host scan stops at 8 and the share
  // scan at 14, which is the length of "\\server\share". A host with no share after it gives 0.
  if (p.size() >= 5 && IsSep(p[0]) && IsSep(p[1]) && !IsSep(p[2]) && p[2] != '.') {
    size_t n = 3;
    while (n < p.size() && !IsSep(p[n])) ++n;  // host
    if (n + 1 < p.size() && !IsSep(p[n + 1])) {
      ++n;
      while (n < p.size() && !IsSep(p[n])) ++n;  // share
      return n;
    }
  }
  return 0;
}

// Turns every forward slash into a backslash. It is applied last, so callers may mix both kinds of
// slash.
std::string FromSlash(std::string s) {
  for (char& c : s)
    if (c == '/') c = '\\';
  return s;
}

}  // namespace

// Works in one pass over the part after the volume: r reads, out collects, and dotdot marks how
// far back a ".." may pop. This way a leading ".." kept in a relative path is never removed by a
// later one.
std::string CleanPath(std::string_view original) {
  const size_t volLen = VolumeNameLen(original);
  std::string_view vol = original.substr(0, volLen);
  std::string_view path = original.substr(volLen);
  // A bare UNC volume is returned as it is, with backslashes. Anything else gets "." appended, so
  // "C:" becomes "C:." and "" becomes ".".
  if (path.empty()) {
    if (volLen > 1 && IsSep(original[0]) && IsSep(original[1])) return FromSlash(std::string(original));
    return std::string(original) + ".";
  }
  const bool rooted = IsSep(path[0]);
  const size_t n = path.size();
  std::string out;
  size_t r = 0, dotdot = 0;
  // A rooted path keeps its single leading separator, and no ".." can climb above it.
  if (rooted) {
    out += '\\';
    r = dotdot = 1;
  }
  while (r < n) {
    if (IsSep(path[r])) {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || IsSep(path[r + 1]))) {
      // A lone "." element is dropped.
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || IsSep(path[r + 2]))) {
      r += 2;
      // Pops the last element and the separator before it, unless that separator is the root. For
      // example, "\a\b" then ".." gives "\a", and "\a" then ".." gives "\".
      if (out.size() > dotdot) {
        out.pop_back();
        while (out.size() > dotdot && !IsSep(out.back())) out.pop_back();
        if (out.size() > dotdot && IsSep(out.back()) && !(rooted && out.size() == 1)) out.pop_back();
      } else if (!rooted) {
        // In a relative path with nothing left to pop, the ".." is kept, so "a\..\.." gives "..".
        // In a rooted path it is dropped at the root.
        if (!out.empty()) out += '\\';
        out += "..";
        dotdot = out.size();
      }
    } else {
      // A separator goes before each new element, except the first one after the root or at the
      // start.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '\\';
      for (; r < n && !IsSep(path[r]); ++r) out += path[r];
    }
  }
  // Not `out = "."`: GCC 12 at -O2 warns there of an overlapping copy that cannot happen.
  if (out.empty()) out.assign(1, '.');
  // The volume is joined back without cleaning; FromSlash then converts the slashes in it as well.
  return FromSlash(std::string(vol) + out);
}

// Joins the non-empty elements and cleans the result. An empty input, or one made only of empty
// elements, gives "" rather than CleanPath's ".".
std::string JoinPath(const std::vector<std::string>& elements) {
  std::string b;
  // last holds the final character written so far, and it decides which separator goes before the
  // next element.
  char last = 0;
  for (std::string_view e : elements) {
    if (e.empty()) continue;
    // The first element goes in as it stands. After a separator, the next element's leading
    // separators are stripped, so "C:\" and "\\Users" give "C:\Users". After a bare drive nothing
    // is added, so "C:" and "Users" give the drive-relative "C:Users".
    if (b.empty()) {
      // the first non-empty element goes in unchanged
    } else if (IsSep(last)) {
      while (!e.empty() && IsSep(e.front())) e.remove_prefix(1);
    } else if (last == ':') {
      // a bare drive stays drive-relative: no separator
    } else {
      b += '\\';
      last = '\\';
    }
    // An element made only of separators is stripped to nothing and leaves last as it was.
    if (!e.empty()) {
      b += e;
      last = e.back();
    }
  }
  if (b.empty()) return "";
  return CleanPath(b);
}

// Copies the views into strings so that both overloads share one joining path.
std::string JoinPath(std::initializer_list<std::string_view> elements) {
  std::vector<std::string> v;
  v.reserve(elements.size());
  for (auto e : elements) v.emplace_back(e);
  return JoinPath(v);
}

// Keeps everything up to and including the last separator after the volume, and cleans only that
// part. So "C:\Program Files" gives "C:" plus "\", and "C:\a\b\" gives "C:\a\b", because its
// trailing separator is the last one.
std::string ParentPath(std::string_view path) {
  const size_t volLen = VolumeNameLen(path);
  size_t i = path.size();
  while (i > volLen && !IsSep(path[i - 1])) --i;
  std::string dir = CleanPath(path.substr(volLen, i - volLen));
  // For a UNC volume with no directory after it, the cleaned "." is dropped, so "\\server\share"
  // gives itself. A drive keeps the ".", so "C:file" gives "C:.".
  if (dir == "." && volLen > 2) return std::string(path.substr(0, volLen));
  return std::string(path.substr(0, volLen)) + dir;
}

// Joins the state folder with the three fixed file names, cleaned like every other path.
StateFilePaths StateFilesIn(std::string_view stateDir) {
  return {JoinPath({stateDir, "state.json"}), JoinPath({stateDir, "previous-state.json"}),
          JoinPath({stateDir, ".run-once"})};
}

// An empty path gives ".". Trailing separators are ignored, so "C:\a\dir\" gives "dir".
std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && IsSep(path.back())) path.remove_suffix(1);
  // The volume is stripped before the search for the last separator, so a drive or share is never
  // returned.
  path.remove_prefix(VolumeNameLen(path));
  size_t i = path.size();
  while (i > 0 && !IsSep(path[i - 1])) --i;
  path.remove_prefix(i);
  // Nothing left means the path was only a root or separators; for example, "C:\" gives "\".
  if (path.empty()) return "\\";
  return std::string(path);
}

// Each entry is built from an earlier one, so changing a folder name here moves everything under
// it.
PathValues ComputePaths(const EnvLookup& env) {
  // An unset variable reads as "". JoinPath skips it, which leaves relative paths such as
  // "Talvern\Morvath".
  auto get = [&](std::string_view name) { return env(name).value_or(""); };
  const std::string localAppData = get("LocalAppData");
  const std::string programFiles = get("ProgramFiles");
  const std::string programData = get("ProgramData");
  const std::string systemDrive = get("SystemDrive");
  const std::string systemRoot = get("SystemRoot");

  PathValues p;
  p.LocalTempDir = JoinPath({localAppData, "Temp"});
  // The fonts folder is found under the parent of ProgramFiles: "C:\Program Files" gives "C:\",
  // and the leading '/' of the second element is stripped after that separator.
  p.WallpaperFontPath = JoinPath({ParentPath(programFiles), "/Windows/Fonts/micross.ttf"});
  p.VendorProgramFilesDir = JoinPath({programFiles, "Talvern"});
  p.InstallDir = JoinPath({p.VendorProgramFilesDir, "Morvath"});
  p.VssManifestPath = JoinPath({p.VendorProgramFilesDir, "VelkVssComponents/deployment-manifest.json"});
  p.AgentExePath = JoinPath({p.InstallDir, "Morvath.exe"});
  p.ToolsDir = JoinPath({p.InstallDir, "tools"});
  p.SpcrReaderPath = JoinPath({p.ToolsDir, "Tessmar.exe"});
  p.NvmeIdToolPath = JoinPath({p.ToolsDir, "kelbnvme-id.exe"});
  p.EventMessageDllPath = JoinPath({p.ToolsDir, "MorvathEventMessage.dll"});
  // ProgramData, SystemDrive and SystemRoot are stored as read, without cleaning; only the paths
  // joined from them are cleaned.
  p.ProgramDataDir = programData;
  p.StartMenuProgramsDir = JoinPath({p.ProgramDataDir, "Microsoft\\Windows\\Start Menu\\Programs"});
  p.VendorProgramDataDir = JoinPath({p.ProgramDataDir, "Talvern"});
  p.SharedToolsDir = JoinPath({p.VendorProgramDataDir, "tools"});
  p.SharedNvmeIdToolPath = JoinPath({p.SharedToolsDir, "kelbnvme-id.exe"});
  p.DataDir = JoinPath({p.VendorProgramDataDir, "Morvath"});
  p.ConfigDir = JoinPath({p.DataDir, "config"});
  p.AgentConfigPath = JoinPath({p.ConfigDir, AgentConfigFileName});
  p.LogDir = JoinPath({p.DataDir, "log"});
  p.AgentLogPath = JoinPath({p.LogDir, "agent.log"});
  p.BenchLogPath = JoinPath({p.LogDir, "bench.log"});
  p.ConsoleLogPath = JoinPath({p.LogDir, "console.log"});
  p.ErrLogPath = JoinPath({p.LogDir, "err.log"});
  p.TelemetryLogPath = JoinPath({p.LogDir, "telemetry.log"});
  p.StateDir = JoinPath({p.DataDir, "state"});
  // The state file names come from StateFilesIn, the one place that spells them.
  StateFilePaths state = StateFilesIn(p.StateDir);
  p.StateFilePath = std::move(state.State);
  p.PreviousStateFilePath = std::move(state.Previous);
  p.RunOnceMarkerPath = std::move(state.RunOnce);
  p.WallpaperDir = JoinPath({p.DataDir, "wallpaper"});
  p.WallpaperImagePath = JoinPath({p.WallpaperDir, "QarnWallpaper.jpg"});
  p.UnattendPath = JoinPath({p.DataDir, "sysprep/unattend.xml"});
  p.SystemDriveDir = systemDrive;
  p.SystemRootDir = systemRoot;
  p.System32Dir = JoinPath({p.SystemRootDir, "System32"});
  p.SysprepDir = JoinPath({p.System32Dir, "Sysprep"});
  p.SysprepExePath = JoinPath({p.SysprepDir, "Sysprep.exe"});
  const std::string& s32 = p.System32Dir;
  p.RouteExe = JoinPath({s32, "route.exe"});
  p.ShutdownExe = JoinPath({s32, "shutdown.exe"});
  p.NetExe = JoinPath({s32, "net.exe"});
  p.CmdExe = JoinPath({s32, "cmd.exe"});
  p.PowerShellExe = JoinPath({s32, "WindowsPowerShell", "v1.0", "powershell.exe"});
  p.DiskpartExe = JoinPath({s32, "diskpart.exe"});
  p.MountvolExe = JoinPath({s32, "mountvol.exe"});
  p.PowercfgExe = JoinPath({s32, "powercfg.exe"});
  p.WmicExe = JoinPath({s32, "wbem", "wmic.exe"});
  p.EventcreateExe = JoinPath({s32, "eventcreate.exe"});
  p.MsiexecExe = JoinPath({s32, "msiexec.exe"});
  p.DismExe = JoinPath({s32, "dism.exe"});
  p.FormatCom = JoinPath({s32, "format.com"});
  p.LabelExe = JoinPath({s32, "label.exe"});
  p.ScExe = JoinPath({s32, "sc.exe"});
  p.NetshExe = JoinPath({s32, "netsh.exe"});
  p.W32tmExe = JoinPath({s32, "w32tm.exe"});
  p.NetdomExe = JoinPath({s32, "netdom.exe"});
  p.SchtasksExe = JoinPath({s32, "schtasks.exe"});
  p.ProtectedRoots = {p.SystemRootDir};
  p.PantherDir = JoinPath({p.SystemRootDir, "Panther"});
  // SystemDrive is a bare drive such as "C:", so the element carries its own '/'. The join adds no
  // separator after a colon, and "C:/Users" cleans to "C:\Users".
  p.UsersDir = JoinPath({p.SystemDriveDir, "/Users"});
  p.SshDataDir = JoinPath({p.ProgramDataDir, "/ssh"});
  p.LegacyLaunchDir = JoinPath({p.VendorProgramDataDir, "Qarn-Windows/Launch"});
  p.LegacyLaunchModuleDir = JoinPath({p.LegacyLaunchDir, "Module"});
  p.LegacyWallpaperPaths = {JoinPath({localAppData, "QarnWallpaper.jpg"}),
                            JoinPath({localAppData, "QarnWallpaper_Info.jpg"})};
  p.LegacyLaunchShortcutPath = JoinPath({p.StartMenuProgramsDir, "MorvathSettings.lnk"});
  p.LegacyConfigServiceDir = JoinPath({p.VendorProgramFilesDir, "PellixService"});
  p.LegacyConfigDataDir = JoinPath({p.VendorProgramDataDir, "Pellix"});
  p.LegacyConfigShortcutPath = JoinPath({p.StartMenuProgramsDir, "PellixServiceSettings.lnk"});
  p.LegacyConfigCliPath = JoinPath({p.LegacyConfigServiceDir, "pellix-cli.exe"});
  return p;
}

namespace {
// The installed table. It is a shared_ptr to const, so the object stays fixed while readers hold
// references into it.
std::mutex g_pathsMutex;
std::shared_ptr<const PathValues> g_paths;
}  // namespace

// Builds the table from the process environment on the first call. The mutex makes sure concurrent
// first calls build it only once.
const PathValues& Paths() {
  std::lock_guard lock(g_pathsMutex);
  if (!g_paths) g_paths = std::make_shared<const PathValues>(ComputePaths(&morvath::common::process::GetEnv));
  return *g_paths;
}

// Copies the current table through Paths first, which also builds it if none exists yet, and then
// installs the new one.
PathValues SetPaths(PathValues values) {
  PathValues old = Paths();
  std::lock_guard lock(g_pathsMutex);
  // The old table stays alive: callers may still hold references into it.
  static std::vector<std::shared_ptr<const PathValues>> retired;
  // Replaced tables go into a list that is never cleared. Each one lives until the process ends,
  // so earlier references into it stay valid.
  if (g_paths) retired.push_back(g_paths);
  g_paths = std::make_shared<const PathValues>(std::move(values));
  return old;
}

namespace {

// Starts from a copy of the table in place, so an edit changes only the fields it sets.
PathValues Edited(const std::function<void(PathValues&)>& edit) {
  PathValues values = Paths();
  edit(values);
  return values;
}

}  // namespace

// The edited copy is installed through the base constructor that takes whole values.
ScopedPaths::ScopedPaths(const std::function<void(PathValues&)>& edit) : ScopedOverride(Edited(edit)) {}

namespace {

// Gives one spelling per stage. StageText and ParseStage both go through this table, so reading
// and writing cannot disagree.
constexpr morvath::common::algorithm::EnumTexts<Stage, 6> kStageTexts = {{{
    {Stage::SysprepSpecialize, "sysprepSpecialize"},
    {Stage::Boot, "boot"},
    {Stage::Network, "network"},
    {Stage::PreReady, "preReady"},
    {Stage::PostReady, "postReady"},
    {Stage::PostReadyUserData, "postReadyUserData"},
}}};

}  // namespace

std::string_view StageText(Stage stage) { return kStageTexts.Text(stage); }

std::optional<Stage> ParseStage(std::string_view text) { return kStageTexts.Parse(text); }

std::ostream& operator<<(std::ostream& out, Stage stage) { return out << StageText(stage); }

// Only the two post-ready stages count; every other stage gives false.
bool IsStageAfterWindowsIsReady(Stage stage) { return stage == Stage::PostReady || stage == Stage::PostReadyUserData; }

}  // namespace morvath::common::config
