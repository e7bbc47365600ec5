#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string>

#include "Common/text/utf.h"
#include "Common/syserror/syserror_win.h"
#include "Common/win/unique_any_win.h"
#include "Dependencies/logger/stream_writer.h"

namespace morvath::dependencies::logger {
namespace {

// Writes raw bytes to the process's standard handle: the C runtime's text mode
// would turn the line's CR LF into CR CR LF. A console gets UTF-16 so that
// non-ASCII text shows as written.
class StdHandleWriter final : public ByteWriter {
 public:
  StdHandleWriter(DWORD which, std::FILE* crt) : which_(which), crt_(crt) {}

  Status Write(std::string_view bytes) override {
    // Text printed through the C runtime earlier must come out first.
    std::fflush(crt_);
    HANDLE h = ::GetStdHandle(which_);
    // A process started without this stream (a service's child, for one) has
    // nowhere to show it; that must not keep the line from the log files.
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return Ok();
    if (IsConsole(h)) {
      if (auto st = WriteConsole(h, bytes); st || ConsoleStill(h)) return st;
    }
    while (!bytes.empty()) {
      DWORD written = 0;
      const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 30));
      if (!::WriteFile(h, bytes.data(), chunk, &written, nullptr))
        return Fail(morvath::common::syserror::LastSyscallError("write to standard stream"));
      if (written == 0) return Fail(Error("write to standard stream: nothing written"));
      bytes.remove_prefix(written);
    }
    return Ok();
  }

 private:
  static Status WriteConsole(HANDLE h, std::string_view bytes) {
    std::u16string wide = morvath::common::text::Utf8ToUtf16Lossy(bytes);
    const char16_t* p = wide.data();
    size_t left = wide.size();
    while (left > 0) {
      DWORD written = 0;
      const DWORD chunk = static_cast<DWORD>(std::min<size_t>(left, 16 * 1024));
      if (!::WriteConsoleW(h, reinterpret_cast<const wchar_t*>(p), chunk, &written, nullptr))
        return Fail(morvath::common::syserror::LastSyscallError("write to console"));
      if (written == 0) return Fail(Error("write to console: nothing written"));
      p += written;
      left -= written;
    }
    return Ok();
  }

  // Asking costs a round trip to the system for every line: the answer is
  // kept for as long as the stream is the same handle.
  bool IsConsole(HANDLE h) {
    std::lock_guard lock(mu_);
    if (h != checked_) {
      DWORD mode = 0;
      console_ = ::GetConsoleMode(h, &mode) != FALSE;
      checked_ = h;
    }
    return console_;
  }
  // After a failed console write: whether the handle still is a console (a
  // handle value reused for a file is written as a file from now on).
  bool ConsoleStill(HANDLE h) {
    std::lock_guard lock(mu_);
    DWORD mode = 0;
    console_ = ::GetConsoleMode(h, &mode) != FALSE;
    checked_ = h;
    return console_;
  }

  DWORD which_;
  std::FILE* crt_;
  std::mutex mu_;
  HANDLE checked_ = nullptr;
  bool console_ = false;
};

}  // namespace

std::shared_ptr<ByteWriter> StdoutWriter() {
  static auto w = std::make_shared<StdHandleWriter>(STD_OUTPUT_HANDLE, stdout);
  return w;
}

std::shared_ptr<ByteWriter> StderrWriter() {
  static auto w = std::make_shared<StdHandleWriter>(STD_ERROR_HANDLE, stderr);
  return w;
}

}  // namespace morvath::dependencies::logger
