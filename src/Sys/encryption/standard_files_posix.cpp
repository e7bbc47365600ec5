// Windows uses standard_files_win.cpp.
#ifndef _WIN32

#include "Sys/encryption/standard_files.h"

namespace morvath::encryption {

types::FileSystem* StandardFileSystem() { return nullptr; }

}  // namespace morvath::encryption

#endif
