// Stands in for the agent at its fixed path. It records how it was started in
// "standin-record.txt" beside itself (its id, arguments, and whether a line
// written to its standard output and error arrived: "stdout=written",
// "stdout=none" without the stream, "stdout=refused <error>") and behaves as
// "standin-control.txt" (also beside itself) says, one "key=value" a line:
//   exit=N      the exit code (default 0)
//   hold=1      stay until "standin-release" appears beside it (at most 120 s)
#include <windows.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

std::string OwnFolder() {
  char path[MAX_PATH];
  const DWORD n = ::GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string p(path, n);
  return p.substr(0, p.find_last_of('\\'));
}

void Record(const std::string& file, const std::string& line) {
  if (FILE* f = std::fopen(file.c_str(), "ab")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

std::string TryWrite(DWORD which) {
  HANDLE h = ::GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return "none";
  static constexpr char kLine[] = "agent stand-in\r\n";
  const DWORD size = sizeof kLine - 1;
  DWORD mode = 0, written = 0;
  const BOOL ok = ::GetConsoleMode(h, &mode) ? ::WriteConsoleA(h, kLine, size, &written, nullptr)
                                              : ::WriteFile(h, kLine, size, &written, nullptr);
  if (ok && written == size) return "written";
  return "refused " + std::to_string(::GetLastError());
}

}  // namespace

int main(int argc, char** argv) {
  const std::string folder = OwnFolder();
  const std::string record = folder + "\\standin-record.txt";

  int exitCode = 0;
  bool hold = false;
  std::ifstream control(folder + "\\standin-control.txt");
  for (std::string line; std::getline(control, line);) {
    if (line.rfind("exit=", 0) == 0) exitCode = std::stoi(line.substr(5));
    if (line == "hold=1") hold = true;
  }

  Record(record, "pid=" + std::to_string(::GetCurrentProcessId()));
  Record(record, "argc=" + std::to_string(argc));
  for (int i = 1; i < argc; ++i) Record(record, "arg=" + std::string(argv[i]));
  Record(record, "stdout=" + TryWrite(STD_OUTPUT_HANDLE));
  Record(record, "stderr=" + TryWrite(STD_ERROR_HANDLE));
  Record(record, "started");

  if (hold) {
    const std::string release = folder + "\\standin-release";
    for (int i = 0; i < 2400 && ::GetFileAttributesA(release.c_str()) == INVALID_FILE_ATTRIBUTES; ++i) ::Sleep(50);
  }
  Record(record, "finished");
  return exitCode;
}
