// A logger for tests: it records every line (kind, message, caller location)
// instead of writing it; Initialize and CloseFiles are recorded and take
// scripted failures through CallRecorder. Thread-safe, so code under test may
// log from several threads.
#pragma once

#include <cstddef>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "TestSupport/call_recorder.h"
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

class FakeLogger : public types::Logger, public CallRecorder {
 public:
  void Write(types::LogKind kind, std::string_view message, const std::source_location& where) override;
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
  // The lines of one kind (Count of an operation's name: its calls).
  size_t Count(types::LogKind kind) const;
  using CallRecorder::Count;
  // All lines as "Kind: message", one per line (for assertion messages).
  std::string Dump() const;
  void Clear();

  int InitializeCalls() const;
  int CloseFilesCalls() const;
  // True after a successful Initialize until a CloseFiles. A failing
  // Initialize leaves the files as they were; a failing CloseFiles still
  // releases them, as the real logger does.
  bool FilesOpen() const;

 private:
  mutable std::mutex mu_;
  std::vector<LoggedLine> lines_;
  bool filesOpen_ = false;
};

}  // namespace morvath::testing
