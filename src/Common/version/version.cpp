/*
 * Keeps the reported version in one function-local string, set from the build constant.
 */
#include "Common/version/version.h"

namespace morvath::common::version {

std::string& VersionSlot() {
  static std::string v = kBuildVersion;
  return v;
}

const std::string& Version() { return VersionSlot(); }

}  // namespace morvath::common::version
