// A recording stand-in for a Windows program that Wine lacks or only stubs
// (format.com, diskpart.exe, dism.exe, netsh.exe) or that is not part of
// this project (the NVMe identification tool). Built once per tool;
// STANDIN_TOOL names which. Each run appends, in %MORVATH_STANDIN_DIR%:
//   <tool>.calls   its arguments, one run per line, split by TAB
//   <tool>.stdin   what it read on standard input, then a line "--" per run
//   <tool>.script  for "/s <file>": that file's text as it was during the run
// and answers by the first line of <tool>.rules whose prefix starts its
// arguments joined by blanks:
//   <exit code> TAB <argument prefix> TAB <file in the same folder to print>
// Without a matching rule it prints nothing and exits 0.
#include <fstream>
#include <sstream>
#include <string>

#include "standin_run.h"

#ifndef STANDIN_TOOL
#error "STANDIN_TOOL must name the tool"
#endif

namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(standin::Wide(path).c_str(), std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Standard input to its end; a console is not read (it would wait for a person).
std::string ReadStdin() {
  HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  if (in == nullptr || in == INVALID_HANDLE_VALUE) return "<none>";
  DWORD mode = 0;
  if (::GetConsoleMode(in, &mode)) return "<console>";
  std::string text;
  char buf[4096];
  DWORD n = 0;
  while (::ReadFile(in, buf, sizeof(buf), &n, nullptr) && n > 0) text.append(buf, n);
  return text;
}

}  // namespace

int main() {
  const standin::Run run = standin::Start(STANDIN_TOOL);
  if (run.dir.empty()) return 3;
  standin::Append(run.base + ".stdin", ReadStdin() + "\n--\n");
  if (run.args.size() == 2 && run.args[0] == "/s") standin::Append(run.base + ".script", ReadAll(run.args[1]));

  // <exit code> TAB <argument prefix> TAB <file to print>
  auto rule = standin::FirstRule(run, 1);
  if (!rule) return 0;
  if (!(*rule)[2].empty()) {
    const std::string text = ReadAll(run.dir + "\\" + (*rule)[2]);
    DWORD n = 0;
    ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
  }
  return std::stoi((*rule)[0]);
}
