// A stand-in for powercfg.exe, which Wine lacks. It changes nothing; it
// appends its arguments, joined by blanks, as one line to the file named by
// MORVATH_POWERCFG_RECORD, writes MORVATH_POWERCFG_STDOUT and _STDERR to the
// two streams and ends with the exit code MORVATH_POWERCFG_EXIT (0 unset).
#include <windows.h>

#include <cstdlib>
#include <string>

#include "Common/win/unique_any_win.h"

namespace {

std::string Env(const char* name) {
  char buf[4096];
  const DWORD n = ::GetEnvironmentVariableA(name, buf, sizeof buf);
  return n > 0 && n < sizeof buf ? std::string(buf, n) : std::string();
}

void Write(DWORD which, const std::string& text) {
  DWORD n = 0;
  if (!text.empty()) ::WriteFile(::GetStdHandle(which), text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  if (const std::string record = Env("MORVATH_POWERCFG_RECORD"); !record.empty()) {
    std::string line;
    for (int i = 1; i < argc; ++i) line += (i > 1 ? " " : "") + std::string(argv[i]);
    line += "\n";
    morvath::common::win::UniqueHandle f(::CreateFileA(record.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                                               FILE_ATTRIBUTE_NORMAL, nullptr));
    DWORD n = 0;
    if (!f || !::WriteFile(f.get(), line.data(), static_cast<DWORD>(line.size()), &n, nullptr)) return 97;
  }
  Write(STD_OUTPUT_HANDLE, Env("MORVATH_POWERCFG_STDOUT"));
  Write(STD_ERROR_HANDLE, Env("MORVATH_POWERCFG_STDERR"));
  return std::atoi(Env("MORVATH_POWERCFG_EXIT").c_str());
}
