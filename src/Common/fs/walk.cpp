/*
 * One recursive lambda carries the walk. It appends paths and records the first listing error in
 * locals shared with WalkFiles.
 */
#include "Common/fs/walk.h"

#include "Common/config/paths.h"

namespace morvath::common::fs {

std::pair<std::vector<std::string>, MaybeError> WalkFiles(const std::string& root, const WalkEntry& rootEntry,
                                                          const ListFolder& list) {
  std::vector<std::string> files;
  if (rootEntry.IsLink) return {files, std::nullopt};
  if (!rootEntry.IsDir) return {{root}, std::nullopt};
  MaybeError failure;
  std::function<bool(const std::string&)> walk = [&](const std::string& dir) {
    auto entries = list(dir);
    if (!entries) {
      failure = entries.error();
      return false;
    }
    for (const auto& e : *entries) {
      if (e.IsLink) continue;
      std::string child = morvath::common::config::JoinPath({dir, e.Name});
      if (e.IsDir) {
        // A failed subfolder returns false through every level, so no later sibling is listed.
        if (!walk(child)) return false;
      } else {
        files.push_back(std::move(child));
      }
    }
    return true;
  };
  walk(root);
  return {files, failure};
}

}  // namespace morvath::common::fs
