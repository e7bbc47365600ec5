// How much the logger costs over the bare system call it ends in: 100,000
// Info lines through StandardLogger into the real log files, against the same
// number of plain WriteFile calls of lines of the same length, in the same run.
// The lines go in rounds that alternate between the two (and which comes
// first), so a busy machine slows both alike; the ratio is given per round as
// min/median/max.
//
//   . scripts/env.sh && cmake --build --preset windows --target bench_logger
//   wine build/windows/bin/bench_logger.exe [lines] [rounds]
//
// The standard streams are left out of the logger's timing (a discarding
// writer stands in for them): the comparison is about the file path.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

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

// The calling thread's processor time (user and system), in microseconds. The
// system's counter moves in coarse steps; summed over many rounds it still
// tells what the two ways cost the processor while other programs run.
double ThreadCpuUs() {
  FILETIME created, exited, kernel, user;
  if (!::GetThreadTimes(::GetCurrentThread(), &created, &exited, &kernel, &user)) return 0;
  auto us = [](const FILETIME& f) { return ((static_cast<uint64_t>(f.dwHighDateTime) << 32) | f.dwLowDateTime) / 10.0; };
  return us(kernel) + us(user);
}

struct Spread {
  double min, median, max;
};
Spread SpreadOf(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

std::string ScratchDir() {
  wchar_t base[MAX_PATH + 1];
  const DWORD n = ::GetTempPathW(MAX_PATH + 1, base);
  return morvath::common::config::JoinPath({morvath::common::win::Narrow(std::wstring_view(base, n)),
                           "morvath-bench-logger-" + std::to_string(::GetCurrentProcessId())});
}

}  // namespace

int main(int argc, char** argv) {
  const int lines = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 200;
  if (lines <= 0 || rounds <= 0 || lines < rounds) {
    std::fprintf(stderr, "usage: bench_logger [lines] [rounds]\n");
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

  const int perRound = lines / rounds;
  std::vector<double> loggerUs, writeUs, ratios;
  Stopwatch::duration loggerTotal{}, writeTotal{};
  double loggerCpuUs = 0, writeCpuUs = 0;
  for (int r = 0; r < rounds; ++r) {
    Stopwatch::duration tl{}, tw{};
    for (int half = 0; half < 2; ++half) {
      const bool loggerNow = (half == 0) == (r % 2 == 0);
      const double c0 = ThreadCpuUs();
      const auto t0 = Stopwatch::now();
      if (loggerNow) {
        for (int i = 0; i < perRound; ++i) log->Info(message);
        tl = Stopwatch::now() - t0;
        loggerCpuUs += ThreadCpuUs() - c0;
      } else {
        for (int i = 0; i < perRound; ++i) {
          DWORD written = 0;
          if (!::WriteFile(ref.get(), line.data(), static_cast<DWORD>(line.size()), &written, nullptr)) return 1;
        }
        tw = Stopwatch::now() - t0;
        writeCpuUs += ThreadCpuUs() - c0;
      }
    }
    loggerTotal += tl;
    writeTotal += tw;
    loggerUs.push_back(Ms(tl) * 1000 / perRound);
    writeUs.push_back(Ms(tw) * 1000 / perRound);
    ratios.push_back(Ms(tl) / Ms(tw));
  }
  (void)log->CloseFiles(fs);  // the measurement is over; a failed close changes nothing
  ref.reset();

  const Spread l = SpreadOf(loggerUs), w = SpreadOf(writeUs), q = SpreadOf(ratios);
  std::printf("lines: %d in %d rounds\n", perRound * rounds, rounds);
  std::printf("logger (agent.log, Info): %.2f / %.2f / %.2f us/line (min/median/max)\n", l.min, l.median, l.max);
  std::printf("plain WriteFile:          %.2f / %.2f / %.2f us/line\n", w.min, w.median, w.max);
  std::printf("ratio logger/WriteFile:   %.2f / %.2f / %.2f per round; %.2f over all lines\n", q.min, q.median, q.max,
              Ms(loggerTotal) / Ms(writeTotal));
  const int total = perRound * rounds;
  std::printf("processor time:           logger %.2f us/line, WriteFile %.2f us/line, ratio %.2f\n",
              loggerCpuUs / total, writeCpuUs / total, writeCpuUs > 0 ? loggerCpuUs / writeCpuUs : 0.0);
  (void)fs.RemoveAll(dir);  // clean-up only
  return 0;
}
