// Builds a key path with every missing level through a registry provider
// (whose CreateSubKey makes one level at a time), for tests that lay out
// system keys under a scratch root.
#pragma once

#include <string>

#include "Sys/registry/registry.h"

namespace morvath::testing {

// Creates HKLM\<path> and any missing parent; existing levels stay as they are.
Status CreateRegistryPath(morvath::sys::registry::Provider& reg, const std::string& path);

}  // namespace morvath::testing
