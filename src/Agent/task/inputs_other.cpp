// Off Windows there is no file system to resolve Windows paths against and no
// Windows version: paths are only cleaned as text, the version query fails.

#include "Agent/task/inputs.h"
#include "Common/config/paths.h"

namespace morvath::agent::task {

Result<std::string> NormalizePathForCheck(std::string_view path) {
  auto stripped = StripDevicePrefix(path);
  if (!stripped) return Fail(stripped.error());
  return morvath::common::config::CleanPath(*stripped);
}

Result<std::string> QueryWindowsVersion() { return Fail(Error("the Windows version is not available on this platform")); }

}  // namespace morvath::agent::task
