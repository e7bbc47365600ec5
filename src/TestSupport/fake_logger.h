// A logger for tests: it records every line (kind, message, caller location)
// instead of writing it, counts Initialize/CloseFiles calls and can be told to
// fail them. Thread-safe, so code under test may log from several threads.
#pragma once

#include <cstddef>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "Types/error.h"
#include "Types/logger.h"

namespace morvath::testing {

// The level word of a kind, for test output ("Info", "Error", "Bench", ...).
std::string_view LogKindName(types::LogKind kind);

struct LoggedLine {
  types::LogKind kind;
  std::string message;
  std::string file;  // source file of the Error/Critical statement; empty otherwise
  unsigned line = 0;
};

class FakeLogger : public types::Logger {
 public:
  void Write(types::LogKind kind, const std::string& message, const std::source_location& where) override;
  Status CloseFiles(types::FileSystem& fs) override;
  Status Initialize(types::FileSystem& fs, types::AclManager* acl) override;

  // Every line so far, in logging order.
  std::vector<LoggedLine> Lines() const;
  // The messages of one kind, in logging order.
  std::vector<std::string> Messages(types::LogKind kind) const;
  // Whether a line of that kind contains the text.
  bool Contains(types::LogKind kind, std::string_view substring) const;
  // Whether a line of any kind contains the text.
  bool ContainsAny(std::string_view substring) const;
  size_t Count(types::LogKind kind) const;
  // All lines as "Kind: message", one per line (for assertion messages).
  std::string Dump() const;
  void Clear();

  int InitializeCalls() const;
  int CloseFilesCalls() const;
  // True after a successful Initialize until a CloseFiles.
  bool FilesOpen() const;

  // The error the next Initialize / CloseFiles calls return (nullopt: succeed).
  // A failing Initialize leaves the files as they were.
  void FailInitialize(MaybeError err);
  void FailCloseFiles(MaybeError err);

 private:
  mutable std::mutex mu_;
  std::vector<LoggedLine> lines_;
  int initializeCalls_ = 0;
  int closeFilesCalls_ = 0;
  bool filesOpen_ = false;
  MaybeError initializeError_;
  MaybeError closeFilesError_;
};

}  // namespace morvath::testing
