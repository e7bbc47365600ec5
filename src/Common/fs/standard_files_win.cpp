#include "Common/fs/standard_files.h"

#include "Common/fs/standard_file.h"

namespace morvath::common::fs {

types::FileSystem* StandardFileSystem() {
  // Stateless, so one instance serves every thread.
  static StandardFile files;
  return &files;
}

}  // namespace morvath::common::fs
