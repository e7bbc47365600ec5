#include "Common/fs/standard_file.h"
#include "Sys/encryption/standard_files.h"

namespace morvath::encryption {

types::FileSystem* StandardFileSystem() {
  // Stateless, so one instance serves every thread.
  static fs::StandardFile files;
  return &files;
}

}  // namespace morvath::encryption
