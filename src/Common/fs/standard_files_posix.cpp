// Windows uses standard_files_win.cpp.
#ifndef _WIN32

#include "Common/fs/standard_files.h"

namespace morvath::fs {

types::FileSystem* StandardFileSystem() { return nullptr; }

}  // namespace morvath::fs

#endif
