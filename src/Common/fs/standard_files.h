// The operating system's file system for the few components that reach files
// directly rather than through the dependency record: the standard one on
// Windows, none elsewhere (those components then fail).
#pragma once

#include "Types/filesystem.h"

namespace morvath::common::fs {

types::FileSystem* StandardFileSystem();

}  // namespace morvath::common::fs
