// format.com, diskpart.exe and the NVMe identification tool of the boot
// harness's simulated machine (%MORVATH_HARNESS_DISKS%, see
// TestSupport/disk_machine.h): each acts on the machine's disks and volumes
// and says what the real tool would. Built once per tool; STANDIN_TOOL
// ("format", "diskpart" or "kelbnvme") names which. Every run is recorded as
// the other stand-ins record theirs (standin_run.h), and diskpart's script
// text as it was during the run in <tool>.script.
#include <cstdlib>
#include <memory>
#include <string>

#include "Common/fs/standard_files.h"
#include "TestSupport/disk_machine.h"
#include "Types/filesystem.h"

// After the machine's header: <windows.h> renames the volume calls it declares.
#include "standin_run.h"

#ifndef STANDIN_TOOL
#error "STANDIN_TOOL must name the tool"
#endif

namespace {

void Print(DWORD which, const std::string& text) {
  DWORD n = 0;
  ::WriteFile(::GetStdHandle(which), text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
}

}  // namespace

int main() {
  const standin::Run run = standin::Start(STANDIN_TOOL);
  const char* path = std::getenv("MORVATH_HARNESS_DISKS");
  morvath::types::FileSystem* files = morvath::common::fs::StandardFileSystem();
  if (path == nullptr || files == nullptr) {
    Print(STD_ERROR_HANDLE, "MORVATH_HARNESS_DISKS names no simulated machine\r\n");
    return 3;
  }
  morvath::testing::DiskMachine machine(*files, path);
  const std::string tool = STANDIN_TOOL;
  morvath::testing::ToolRun result;
  if (tool == "format") {
    result = morvath::testing::RunFormat(machine, run.args);
  } else if (tool == "diskpart") {
    if (run.args.size() != 2 || run.args[0] != "/s") {
      Print(STD_ERROR_HANDLE, "diskpart runs only with /s <script>\r\n");
      return 1;
    }
    auto script = files->ReadFile(run.args[1]);
    if (!script) {
      Print(STD_OUTPUT_HANDLE, "The script file cannot be read: " + script.error().Message() + "\r\n");
      return 1;
    }
    if (!run.dir.empty()) standin::Append(run.base + ".script", *script);
    result = morvath::testing::RunDiskpart(machine, *script);
  } else {
    auto state = machine.Read();
    if (!state) {
      Print(STD_ERROR_HANDLE, state.error().Message() + "\r\n");
      return 1;
    }
    result.Output = morvath::testing::KelbNvmeIdOutput(*state);
  }
  Print(STD_OUTPUT_HANDLE, result.Output);
  return result.ExitCode;
}
