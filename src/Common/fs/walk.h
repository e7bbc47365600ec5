// The tree walk behind GetFilesInPath, apart from the system's folder listing
// so that its rules hold for every listing: depth first, entries in the order
// the listing gives them (sorted by name), links neither followed nor listed.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "Types/error.h"

namespace morvath::common::fs {

struct WalkEntry {
  std::string Name;
  bool IsDir = false;
  // A symbolic link, junction or mount point (a reparse point on Windows).
  bool IsLink = false;
};

// A folder's entries by name order; the error of a folder that cannot be read.
using ListFolder = std::function<Result<std::vector<WalkEntry>>(const std::string& folder)>;

// Every file under `root` (the root itself when it is a file; nothing when it
// is a link). The first folder that cannot be read ends the walk: the paths
// collected so far come with its error. A link is never followed, so a link
// in the tree can neither pull in files from elsewhere nor make a cycle.
std::pair<std::vector<std::string>, MaybeError> WalkFiles(const std::string& root, const WalkEntry& rootEntry,
                                                          const ListFolder& list);

}  // namespace morvath::common::fs
