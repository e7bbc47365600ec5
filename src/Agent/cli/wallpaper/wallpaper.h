// The `wallpaper` command: facts about the instance (attributes and tags)
// drawn onto a copy of a picture that becomes the current user's desktop
// wallpaper. Run at every logon by each user's Startup shortcut, so as an
// ordinary user and without the administrator check.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Agent/cli/framework/command.h"
#include "Agent/cli/wallpaper/instance_types.h"
#include "Dependencies/util/util.h"
#include "Types/error.h"

namespace morvath::agent::cli::wallpaper {

// The per-user pictures, in the home folder's "AppData\Local".
inline constexpr const char* kBaseCopyName = "QarnWallpaper.jpg";
inline constexpr const char* kRenderedName = "QarnWallpaper_Info.jpg";

std::unique_ptr<::morvath::agent::cli::framework::Command> ConstructCommand(morvath::dependencies::util::Util& util);

// Opens the four log files; when that fails the command goes on with the
// standard streams only (an ordinary user may not write the agent's log).
void protectedInitializeFileLogger(morvath::dependencies::util::Util& util);

// The command's work after its flag checks: the picture copied into the
// user's folder, the facts drawn onto a second copy, that copy set.
Status setWallpaper(morvath::dependencies::util::Util& util, const std::string& path, const std::vector<std::string>& attributes,
                    bool allTags, const std::vector<std::string>& tagFilter);

// Gathers the lines, copies the base copy to the rendered path, draws them
// and sets the result as the wallpaper.
Status SetWallpaper(morvath::dependencies::util::Util& util, const std::string& baseCopyPath, const std::string& renderedPath,
                    const std::vector<std::string>& attributes, bool allTags,
                    const std::vector<std::string>& tagFilter);

// "Label: value" for each known attribute name, in the order given. A fact
// that cannot be read gives its label with an empty value (memory and network
// of a type the table lacks give no line); nothing here fails.
std::vector<std::string> getAttributesToDisplay(morvath::dependencies::util::Util& util, const std::vector<std::string>& attributes,
                                                const InstanceTypeTable& table = instanceTypeTable());

// "name: value" for every tag, or for the filter's tags that the instance
// has; an error only when the tag names cannot be read.
Result<std::vector<std::string>> getInstanceTagsToDisplay(morvath::dependencies::util::Util& util, bool allTags,
                                                          const std::vector<std::string>& tagFilter);

}  // namespace morvath::agent::cli::wallpaper
