// The file system behind the key-file functions that take only a path: the
// standard one on Windows, none elsewhere (those forms then fail).
#pragma once

#include "Types/filesystem.h"

namespace morvath::encryption {

types::FileSystem* StandardFileSystem();

}  // namespace morvath::encryption
