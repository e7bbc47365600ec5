// Writing ZIP archives of files. The archive and its inputs come from the
// caller (a real or an in-memory file system), so the archive logic and the
// ZIP library stay in one portable source file.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Types/clock.h"
#include "Types/error.h"

namespace morvath::common::fs::zip {

struct InputInfo {
  int64_t Size = 0;
  TimePoint ModTime{};
  uint32_t Mode = 0;  // permission bits
};

// An open input file.
class Input {
 public:
  virtual ~Input() = default;
  virtual Result<InputInfo> Info() = 0;
  // Up to n bytes; 0 at the end.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  virtual Status Close() = 0;
};

// The open archive file.
class Output {
 public:
  virtual ~Output() = default;
  virtual Status WriteAt(uint64_t offset, std::string_view bytes) = 0;
  virtual Status Flush() = 0;
  virtual Status Close() = 0;
};

using Opener = std::function<Result<std::unique_ptr<Input>>(const std::string& path)>;

// The entry name of a file: the path after its first separator, with forward
// slashes as the ZIP format requires (C:\ProgramData\x\agent.log gives
// ProgramData/x/agent.log); a path without a separator is its own name.
std::string EntryName(std::string_view path);

// Adds each path as a deflated entry, in order, stopping at the first failure;
// every input stays open until the end. Then closes the inputs (the last
// opened first), finishes the archive and closes out, collecting every failure
// into the result.
MaybeError WriteArchive(Output& out, const std::vector<std::string>& paths, const Opener& open);

}  // namespace morvath::common::fs::zip
