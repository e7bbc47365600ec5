// A process environment variable set for the life of the object and put
// back as it was (unset when it was unset) afterwards. Child processes the
// test starts inherit it; that is how test doubles learn their answers.
#pragma once

#include <optional>
#include <string>

namespace morvath::testing {

class ScopedEnvironmentVariable {
 public:
  ScopedEnvironmentVariable(std::string name, const std::string& value);
  ~ScopedEnvironmentVariable();
  ScopedEnvironmentVariable(const ScopedEnvironmentVariable&) = delete;
  ScopedEnvironmentVariable& operator=(const ScopedEnvironmentVariable&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

// A fresh empty folder under the temporary folder, and its removal.
std::string MakeScratchFolder(const std::string& prefix);
void RemoveScratchFolder(const std::string& path);

// The whole file, or "<missing>" when it cannot be read.
std::string ReadWholeFile(const std::string& path);

}  // namespace morvath::testing
