/*
 * Creates the setWallpaper task from its inputs and runs it. Creation refuses an empty path or one
 * the file service cannot stat. The run passes the path, the attribute strings and the
 * instance-tag choices to CreateWallpaperShortcuts and wraps its error.
 */
#include "Agent/task/wallpaper/wallpaper.h"

#include "Agent/task/decode.h"
#include "Agent/wallpaper/shortcuts.h"
#include "Dependencies/util/util.h"
#include "Types/filesystem.h"
#include "Types/logger.h"

namespace morvath::agent::task::wallpaper {

Result<TaskList> InitializeWallpaper(const TaskInputs& inputs, Util& util) {
  auto task = std::make_shared<Wallpaper>();
  if (auto st = DecodeInputs(inputs, *task); !st) return Fail(st.error());
  // Both path checks happen at creation, so a bad path makes the constructor fail rather than
  // Execute.
  if (task->Path.empty()) return Fail(Error("No wallpaper path provided for setWallpaper task"));
  if (auto info = util.File->Stat(task->Path.str()); !info)
    return Fail(Errorf("Wallpaper path isn't valid: %s", task->Path.str()));
  return TaskList{task};
}

Result<TaskStatus> Wallpaper::Execute(Util& util, const TaskStatus&, const Stage&) {
  util.Logger->Info("Run set wallpaper task.");
  std::vector<std::string> attributes;
  attributes.reserve(Attributes.size());
  // Each attribute is turned into its text form, because the shortcut builder takes plain strings.
  for (const WallpaperAttr& a : Attributes) attributes.push_back(a.str());
  if (auto s = morvath::agent::wallpaper::CreateWallpaperShortcuts(util, Path.str(), attributes,
                                                                   InstanceTags.DisplayAllTags, InstanceTags.TagFilter);
      !s)
    return Fail(Errorf("Error creating wallpaper script shortcut: %w", s.error()));
  return TaskStatus::Success;
}

}  // namespace morvath::agent::task::wallpaper
