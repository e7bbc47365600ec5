/*
 * Off Windows, the standard streams are written through C stdio, and each write is flushed before
 * it returns, so a line already written survives the process ending at once. Each stream has one
 * writer, made on first use and shared.
 */
#include "Dependencies/logger/stream_writer.h"

// The Windows build writes through the console/file API (stream_writer_win.cpp).

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace morvath::dependencies::logger {
namespace {

class StdioWriter final : public ByteWriter {
 public:
  explicit StdioWriter(std::FILE* f) : f_(f) {}
  Status Write(std::string_view bytes) override {
    // A short write or a failed flush both fail the line, with errno's text.
    if (std::fwrite(bytes.data(), 1, bytes.size(), f_) != bytes.size() || std::fflush(f_) != 0) {
      return Fail(Error(std::string("write to standard stream: ") + std::strerror(errno)));
    }
    return Ok();
  }

 private:
  std::FILE* f_;
};

}  // namespace

std::shared_ptr<ByteWriter> StdoutWriter() {
  static auto w = std::make_shared<StdioWriter>(stdout);
  return w;
}

std::shared_ptr<ByteWriter> StderrWriter() {
  static auto w = std::make_shared<StdioWriter>(stderr);
  return w;
}

}  // namespace morvath::dependencies::logger
