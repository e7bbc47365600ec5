// How much the logger costs over the bare system call it ends in: 100,000
// Info lines through StandardLogger into the real log files, against the same
// number of plain WriteFile calls of lines of the same length, in the same run.
//
//   . scripts/env.sh && cmake --build --preset windows --target bench_logger
//   wine build/windows/bin/bench_logger.exe [lines]
//
// The standard streams are left out of the logger's timing (a discarding
// writer stands in for them): the comparison is about the file path.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Common/config/paths.h"
#include "Common/fs/standard_file.h"
#include "Common/win/unique_any_win.h"
#include "Dependencies/logger/logger.h"

namespace {

using namespace morvath;
using Stopwatch = std::chrono::steady_clock;

class Discard final : public morvath::dependencies::logger::ByteWriter {
 public:
  Status Write(std::string_view) override { return Ok(); }
};

double Ms(Stopwatch::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string ScratchDir() {
  wchar_t base[MAX_PATH + 1];
  const DWORD n = ::GetTempPathW(MAX_PATH + 1, base);
  return morvath::common::config::JoinPath({morvath::common::win::Narrow(std::wstring_view(base, n)),
                           "morvath-bench-logger-" + std::to_string(::GetCurrentProcessId())});
}

}  // namespace

int main(int argc, char** argv) {
  const int lines = argc > 1 ? std::atoi(argv[1]) : 100000;
  if (lines <= 0) {
    std::fprintf(stderr, "usage: bench_logger [lines]\n");
    return 2;
  }
  morvath::common::fs::StandardFile fs;
  const std::string dir = ScratchDir();
  const morvath::common::config::ScopedPaths scoped([&](morvath::common::config::PathValues& p) {
    p.DataDir = dir;
    p.LogDir = morvath::common::config::JoinPath({dir, "log"});
    p.AgentLogPath = morvath::common::config::JoinPath({p.LogDir, "agent.log"});
    p.BenchLogPath = morvath::common::config::JoinPath({p.LogDir, "bench.log"});
    p.ConsoleLogPath = morvath::common::config::JoinPath({p.LogDir, "console.log"});
    p.ErrLogPath = morvath::common::config::JoinPath({p.LogDir, "err.log"});
  });
  const morvath::common::config::PathValues& paths = *scoped;

  auto discard = std::make_shared<Discard>();
  auto log = morvath::dependencies::logger::InitializeBaseStdoutStderrLogger({nullptr, discard, discard});
  if (auto s = log->Initialize(fs, nullptr); !s) {
    std::fprintf(stderr, "Initialize: %s\n", s.error().Message().c_str());
    return 1;
  }
  const std::string message = "Successfully executed task 'setHostName' in stage 'boot' (42)";
  const auto t0 = Stopwatch::now();
  for (int i = 0; i < lines; ++i) log->Info(message);
  const auto loggerTime = Stopwatch::now() - t0;
  (void)log->CloseFiles(fs);  // the measurement is over; a failed close changes nothing

  // The reference: one WriteFile per line of the same length on a file opened
  // for appending, as the logger's agent.log is.
  const std::string line = "2024-03-05 06:07:08 Info: " + message + "\r\n";
  const std::wstring refPath = morvath::common::win::Wide(morvath::common::config::JoinPath({paths.LogDir, "reference.log"}));
  morvath::common::win::UniqueHandle ref(::CreateFileW(refPath.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                      CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!ref) {
    std::fprintf(stderr, "CreateFileW failed: %lu\n", ::GetLastError());
    return 1;
  }
  const auto t1 = Stopwatch::now();
  for (int i = 0; i < lines; ++i) {
    DWORD written = 0;
    if (!::WriteFile(ref.get(), line.data(), static_cast<DWORD>(line.size()), &written, nullptr)) return 1;
  }
  const auto writeTime = Stopwatch::now() - t1;
  ref.reset();

  std::printf("lines: %d\n", lines);
  std::printf("logger (agent.log, Info): %.1f ms (%.2f us/line)\n", Ms(loggerTime), Ms(loggerTime) * 1000 / lines);
  std::printf("plain WriteFile:          %.1f ms (%.2f us/line)\n", Ms(writeTime), Ms(writeTime) * 1000 / lines);
  std::printf("ratio logger/WriteFile:   %.2f\n", Ms(loggerTime) / Ms(writeTime));
  (void)fs.RemoveAll(dir);  // clean-up only
  return 0;
}
