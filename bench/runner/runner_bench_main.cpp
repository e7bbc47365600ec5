// What the agent's command runner adds around a child program: K runs of
// bench_child.exe through RealRunner (Run: both outputs captured in memory;
// and RunCommandAndOutputToFile: both outputs into files, as the script and
// program tasks use it), each against bench_launcher.exe, which starts the
// same child K times the same way straight on the system calls and times only
// its loop. Rounds alternate between the four, so a busy machine slows them
// alike.
//
//   wine build/windows/bin/bench_runner.exe [children] [rounds]
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Common/config/paths.h"
#include "Common/fs/standard_file.h"
#include "Common/runner/real_runner.h"
#include "Common/win/unique_any_win.h"

namespace {

using Stopwatch = std::chrono::steady_clock;

// Fractional milliseconds, so that a round's time divided by the child count keeps its fraction.
double Ms(Stopwatch::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The folder of the running executable, cut at the last backslash. bench_child.exe and
// bench_launcher.exe are looked for beside it.
std::string Here() {
  wchar_t path[MAX_PATH + 1];
  const DWORD n = ::GetModuleFileNameW(nullptr, path, MAX_PATH + 1);
  std::wstring p(path, n);
  return morvath::common::win::Narrow(p.substr(0, p.find_last_of(L'\\')));
}

struct Spread {
  double min, median, max;
};
// Sorts its own copy. The median is the upper middle value for an even count, for example index 2
// of 4. Every vector passed here holds exactly `rounds` entries.
Spread SpreadOf(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

}  // namespace

int main(int argc, char** argv) {
  const int children = argc > 1 ? std::atoi(argv[1]) : 10;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  // Each of the four vectors gets one entry per round, so a positive round count keeps SpreadOf
  // off empty input. A positive child count keeps the divisions by children defined.
  if (children <= 0 || rounds <= 0) {
    std::fprintf(stderr, "usage: bench_runner [children] [rounds]\n");
    return 2;
  }
  const std::string child = morvath::common::config::JoinPath({Here(), "bench_child.exe"});
  wchar_t tmp[MAX_PATH + 1];
  const DWORD tn = ::GetTempPathW(MAX_PATH + 1, tmp);
  // The process id in the name keeps runs that overlap from sharing output files.
  const std::string dir = morvath::common::config::JoinPath(
      {morvath::common::win::Narrow(std::wstring_view(tmp, tn)), "morvath-bench-runner-" + std::to_string(::GetCurrentProcessId())});
  morvath::common::fs::StandardFile fs;
  // The folder must exist before the launcher's files mode or the out.txt and err.txt opens use
  // it.
  if (auto st = fs.MkdirAll(dir, 0777); !st) {
    std::fprintf(stderr, "%s\n", st.error().Message().c_str());
    return 1;
  }
  const std::string launcher = morvath::common::config::JoinPath({Here(), "bench_launcher.exe"});
  morvath::common::runner::RealRunner runner;
  // The launcher's own figure: its start is left out, as the runner's is.
  auto viaLauncher = [&](const char* mode) -> double {
    // The arguments match bench_launcher's usage: mode, count, child path and folder.
    auto c = morvath::types::Command::New(launcher, {mode, std::to_string(children), child, dir});
    auto out = runner.Output(c);
    if (out.Err) {
      std::fprintf(stderr, "bench_launcher %s: %s\n", mode, out.Err->Message().c_str());
      std::exit(1);
    }
    // The launcher's stdout is a single number, its milliseconds per child. atof yields 0 for text
    // that is not a number.
    return std::atof(out.Output.c_str());
  };
  std::vector<double> launcherRun, viaRun, launcherFiles, viaFiles;
  for (int r = 0; r < rounds; ++r) {
    for (int step = 0; step < 4; ++step) {
      // The start rotates each round: round 0 runs 0,1,2,3 and round 1 runs 1,2,3,0, so each way
      // comes first once in four rounds.
      const int which = (step + r) % 4;
      if (which == 0) {
        launcherRun.push_back(viaLauncher("memory"));
        continue;
      }
      if (which == 2) {
        launcherFiles.push_back(viaLauncher("files"));
        continue;
      }
      // The stopwatch starts only for the two runner ways. In the files way it also covers the two
      // file opens per child.
      const auto t0 = Stopwatch::now();
      if (which == 1) {
        for (int i = 0; i < children; ++i) {
          auto c = morvath::types::Command::New(child);
          if (auto out = runner.Run(c); out.Err) {
            std::fprintf(stderr, "Run: %s\n", out.Err->Message().c_str());
            return 1;
          }
        }
        viaRun.push_back(Ms(Stopwatch::now() - t0) / children);
      } else {
        for (int i = 0; i < children; ++i) {
          // Both files are opened for appending before each child, as the launcher's files mode
          // does, so both sides pay the opening. The output piles up across children and rounds
          // until the folder is removed.
          auto out = fs.OpenFile(dir + "\\out.txt", morvath::types::kWriteOnly | morvath::types::kCreate | morvath::types::kAppend, 0644);
          auto err = fs.OpenFile(dir + "\\err.txt", morvath::types::kWriteOnly | morvath::types::kCreate | morvath::types::kAppend, 0644);
          if (!out || !err) return 1;
          if (auto st = runner.RunCommandAndOutputToFile(child, {}, {}, *out, *err); !st) {
            std::fprintf(stderr, "RunCommandAndOutputToFile: %s\n", st.error().Message().c_str());
            return 1;
          }
        }
        viaFiles.push_back(Ms(Stopwatch::now() - t0) / children);
      }
    }
  }
  // The printed extras are the runner's figure minus the launcher's, once for the medians and once
  // for the minimums.
  const Spread lr = SpreadOf(launcherRun), a = SpreadOf(viaRun), lf = SpreadOf(launcherFiles), f = SpreadOf(viaFiles);
  std::printf("children per round: %d, rounds: %d (ms per child, min/median/max)\n", children, rounds);
  std::printf("outputs in memory:  bench_launcher             %.1f / %.1f / %.1f\n", lr.min, lr.median, lr.max);
  std::printf("                    runner (Run)               %.1f / %.1f / %.1f  -> +%.1f ms a child (medians), +%.1f (minimums)\n",
              a.min, a.median, a.max, a.median - lr.median, a.min - lr.min);
  std::printf("outputs into files: bench_launcher             %.1f / %.1f / %.1f\n", lf.min, lf.median, lf.max);
  std::printf("                    runner (...OutputToFile)   %.1f / %.1f / %.1f  -> +%.1f ms a child (medians), +%.1f (minimums)\n",
              f.min, f.median, f.max, f.median - lf.median, f.min - lf.min);
  (void)fs.RemoveAll(dir);  // clean-up only
  return 0;
}
