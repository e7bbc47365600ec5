/*
 * Turns host paths into the Z: form a Windows program sees. It also owns a scratch folder that
 * MORVATH_STANDIN_DIR names while the StandinFolder lives, where tests write answers and read what
 * each tool recorded.
 */
#include "TestSupport/standin_win.h"

#include <cstdlib>
#include <fstream>

#include "Common/win/unique_any_win.h"

namespace morvath::testing {

std::string TestDoubleWinPath(std::string_view hostPath) {
  // For example /tmp/x becomes Z:\tmp\x.
  std::string p = "Z:" + std::string(hostPath);
  for (char& c : p)
    if (c == '/') c = '\\';
  return p;
}

std::string TestDoubleWinPathFromEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return "";
  return TestDoubleWinPath(v);
}

StandinFolder::StandinFolder() : dir_(MakeScratchFolder("morvath-standin")) {
  env_ = std::make_unique<morvath::common::process::ScopedEnvVar>("MORVATH_STANDIN_DIR", dir_);
}

StandinFolder::~StandinFolder() {
  // The variable is restored before the folder is removed, so it never names a folder that is
  // gone.
  env_.reset();
  RemoveScratchFolder(dir_);
}

void StandinFolder::Write(const std::string& name, const std::string& text) const {
  std::ofstream out(morvath::common::win::Wide(Path(name)).c_str(), std::ios::binary);
  out << text;
}

std::vector<std::vector<std::string>> StandinFolder::Calls(const std::string& tool) const {
  std::vector<std::vector<std::string>> out;
  const std::string text = ReadWholeFile(Path(tool + ".calls"));
  // A missing calls file means no recorded runs. Each newline-ended line is one run with
  // tab-separated arguments, so "a\tb\n\n" gives {a, b} and {""}. Text after the last newline is
  // not returned.
  if (text == "<missing>") return out;
  std::string line;
  for (char c : text) {
    if (c != '\n') {
      line += c;
      continue;
    }
    std::vector<std::string> args;
    std::size_t start = 0;
    for (std::size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
      args.push_back(line.substr(start, tab - start));
    args.push_back(line.substr(start));
    out.push_back(args);
    line.clear();
  }
  return out;
}

std::string StandinFolder::Record(const std::string& tool, const std::string& what) const {
  return ReadWholeFile(Path(tool + "." + what));
}

}  // namespace morvath::testing
