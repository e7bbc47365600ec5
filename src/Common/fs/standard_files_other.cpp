// Windows uses standard_files_win.cpp.

#include "Common/fs/standard_files.h"

namespace morvath::common::fs {

types::FileSystem* StandardFileSystem() { return nullptr; }

}  // namespace morvath::common::fs
