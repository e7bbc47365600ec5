// Scratch folders and whole-file reads for tests that use the real file
// system under Wine. (Environment variables: process::ScopedEnvVar.)
#pragma once

#include <string>

namespace morvath::testing {

// A fresh empty folder under the temporary folder, and its removal.
std::string MakeScratchFolder(const std::string& prefix);
void RemoveScratchFolder(const std::string& path);

// The whole file, or "<missing>" when it cannot be read.
std::string ReadWholeFile(const std::string& path);

}  // namespace morvath::testing
