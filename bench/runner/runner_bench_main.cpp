// What the agent's command runner adds around a child program, against the
// command interpreter starting the same child: K runs of bench_child.exe
// through RealRunner (Run: both outputs captured in memory; and
// RunCommandAndOutputToFile: both outputs into files, as the script and
// program tasks use it), against one cmd.exe that starts it K times with its
// output redirected into a file. Rounds alternate between the three, so a
// busy machine slows them alike.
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

double Ms(Stopwatch::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string Here() {
  wchar_t path[MAX_PATH + 1];
  const DWORD n = ::GetModuleFileNameW(nullptr, path, MAX_PATH + 1);
  std::wstring p(path, n);
  return morvath::common::win::Narrow(p.substr(0, p.find_last_of(L'\\')));
}

struct Spread {
  double min, median, max;
};
Spread SpreadOf(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

}  // namespace

int main(int argc, char** argv) {
  const int children = argc > 1 ? std::atoi(argv[1]) : 10;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  if (children <= 0 || rounds <= 0) {
    std::fprintf(stderr, "usage: bench_runner [children] [rounds]\n");
    return 2;
  }
  const std::string child = morvath::common::config::JoinPath({Here(), "bench_child.exe"});
  const std::string cmd = morvath::common::config::JoinPath({morvath::common::config::Paths().System32Dir, "cmd.exe"});
  wchar_t tmp[MAX_PATH + 1];
  const DWORD tn = ::GetTempPathW(MAX_PATH + 1, tmp);
  const std::string dir = morvath::common::config::JoinPath(
      {morvath::common::win::Narrow(std::wstring_view(tmp, tn)), "morvath-bench-runner-" + std::to_string(::GetCurrentProcessId())});
  morvath::common::fs::StandardFile fs;
  if (auto st = fs.MkdirAll(dir, 0777); !st) {
    std::fprintf(stderr, "%s\n", st.error().Message().c_str());
    return 1;
  }
  // cmd.exe's side: the same child, K times, output into a file.
  const std::string script = morvath::common::config::JoinPath({dir, "children.cmd"});
  std::string text = "@echo off\r\n";
  for (int i = 0; i < children; ++i) text += "\"" + child + "\" >>\"" + dir + "\\cmd-out.txt\"\r\n";
  if (auto st = fs.WriteFile(script, text, 0644); !st) {
    std::fprintf(stderr, "%s\n", st.error().Message().c_str());
    return 1;
  }

  morvath::common::runner::RealRunner runner;
  std::vector<double> viaCmd, viaRun, viaFiles;
  for (int r = 0; r < rounds; ++r) {
    for (int step = 0; step < 3; ++step) {
      const int which = (step + r) % 3;
      const auto t0 = Stopwatch::now();
      if (which == 0) {
        auto c = morvath::types::Command::New(cmd, {cmd, "/c", script});
        if (auto out = runner.Run(c); out.Err) {
          std::fprintf(stderr, "cmd.exe: %s\n", out.Err->Message().c_str());
          return 1;
        }
        viaCmd.push_back(Ms(Stopwatch::now() - t0) / children);
      } else if (which == 1) {
        for (int i = 0; i < children; ++i) {
          auto c = morvath::types::Command::New(child, {child});
          if (auto out = runner.Run(c); out.Err) {
            std::fprintf(stderr, "Run: %s\n", out.Err->Message().c_str());
            return 1;
          }
        }
        viaRun.push_back(Ms(Stopwatch::now() - t0) / children);
      } else {
        for (int i = 0; i < children; ++i) {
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
  // cmd.exe's own start is part of its figure: counted once per K children.
  const Spread c = SpreadOf(viaCmd), a = SpreadOf(viaRun), f = SpreadOf(viaFiles);
  std::printf("children per round: %d, rounds: %d (ms per child, min/median/max)\n", children, rounds);
  std::printf("cmd.exe starts them:              %.1f / %.1f / %.1f\n", c.min, c.median, c.max);
  std::printf("runner, outputs in memory (Run):  %.1f / %.1f / %.1f  -> +%.1f ms a child\n", a.min, a.median, a.max,
              a.median - c.median);
  std::printf("runner, outputs into files:       %.1f / %.1f / %.1f  -> +%.1f ms a child\n", f.min, f.median, f.max,
              f.median - c.median);
  (void)fs.RemoveAll(dir);  // clean-up only
  return 0;
}
