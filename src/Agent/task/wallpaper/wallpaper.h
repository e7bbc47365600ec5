// "setWallpaper": puts into every user's Startup folder the shortcut that
// runs the agent's `wallpaper` command at logon.
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "Agent/task/task.h"
#include "Agent/wallpaper/instance_tags.h"
#include "Types/error.h"
#include "Types/record.h"

namespace morvath::agent::task::wallpaper {

class Wallpaper : public Task {
 public:
  // The picture, %NAME% expanded when decoded.
  task::Path Path;
  // The instance facts to draw, in their configured order.
  std::vector<WallpaperAttr> Attributes;
  morvath::agent::wallpaper::WallpaperInstanceTags InstanceTags;

  static constexpr auto Fields() {
    return std::tuple{Field{"Path", "path", &Wallpaper::Path}, Field{"Attributes", "attributes", &Wallpaper::Attributes},
                      Field{"InstanceTags", "instanceTags", &Wallpaper::InstanceTags}};
  }

  Result<TaskStatus> Execute(Util& util, const TaskStatus& previous, const Stage& stage) override;
};

// Decodes the inputs and checks the picture when the configuration is
// loaded: an empty path, or one the file system cannot stat, fails the
// loading rather than the task.
Result<TaskList> InitializeWallpaper(const TaskInputs& inputs, Util& util);

}  // namespace morvath::agent::task::wallpaper
