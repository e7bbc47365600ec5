// The per-user logon shortcut that runs the agent's `wallpaper` command: one
// "setwallpaper.lnk" in the Startup folder of every user profile, and in the
// default profile's so that profiles made later carry it too.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "Agent/wallpaper/instance_tags.h"
#include "Types/error.h"

namespace morvath::types {
class FileSystem;
class Logger;
}  // namespace morvath::types

namespace morvath::dependencies::util {
struct Util;
}

namespace morvath::agent::wallpaper {

inline constexpr std::string_view kShortcutFileName = "setwallpaper.lnk";
// A profile's Startup folder, below the profile's own folder.
inline constexpr std::string_view kStartupSubPath = "AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Startup";
// The profile that new profiles are copied from, and the old name that
// points at it (which gets no shortcut of its own).
inline constexpr std::string_view kDefaultProfile = "Default";
inline constexpr std::string_view kDefaultUserProfile = "Default User";

// The Startup folder of the profile folder `profile` under the users folder.
std::string StartupFolder(std::string_view profile);

// The entry names of the users folder, as the file system lists them.
Result<std::vector<std::string>> GetUsers(types::FileSystem& fs);

// (file system, shortcut path) -> error or none.
using ShortcutOperation = std::function<Status(types::FileSystem& fs, const std::string& shortcutPath)>;

// Calls `operation` with the shortcut path of every profile but "Default
// User" whose Startup folder exists, in the users folder's order, and goes on
// after a failure; the failures come back as one error, one "%v\n" each. A
// profile whose Startup folder, or a folder on the way to it from the users
// folder, is a symbolic link or junction is skipped with a warning: a
// shortcut goes only into the profile's own folder, never to where a link
// leads.
Status RunFnOnWallpaperShortcutPaths(types::FileSystem& fs, types::Logger& logger, const ShortcutOperation& operation);

// The arguments of the logon shortcut, whose target is the agent program
// itself: wallpaper --path=<picture> --attributes=<a,b> and the tag flag (none
// when no tags are shown), each written by the Windows argument rule, so
// that the command gets the picture path back exactly as given, blanks,
// "&", "%" and "^" included. A picture path holding a NUL is refused: the
// shortcut would keep the arguments only up to it.
Result<std::string> WallpaperShortcutArguments(const std::string& picturePath,
                                               const std::vector<std::string>& attributes,
                                               const WallpaperInstanceTags& tags);

// Writes the logon shortcut into every profile's Startup folder, creating
// the default profile's first when it is missing. Failures of single
// profiles do not stop the others.
Status CreateWallpaperShortcuts(morvath::dependencies::util::Util& util, const std::string& picturePath,
                                const std::vector<std::string>& attributes, bool displayAllTags,
                                const std::vector<std::string>& tagFilter);

}  // namespace morvath::agent::wallpaper
