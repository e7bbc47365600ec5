/*
 * Reads a shortcut file back in two ways: through the shell link COM object for its target and
 * arguments, and from the raw file header for the show command. SplitCommandLine gives the
 * argument list a program would receive from a command line.
 */
#include "TestSupport/shell_link_win.h"

#include <windows.h>
#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>

#include <filesystem>
#include <fstream>

#include "Common/win/unique_any_win.h"

namespace morvath::testing {

ShellLinkContents ReadShellLink(const std::string& path) {
  ShellLinkContents out;
  const std::wstring wide = morvath::common::win::Wide(path);
  // When COM cannot be initialised the result stays empty, header value included. The inner scope
  // releases both COM pointers before CoUninitialize runs.
  if (FAILED(::CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return out;
  {
    morvath::common::win::ComPtr<IShellLinkW> link;
    if (SUCCEEDED(::CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                     reinterpret_cast<void**>(link.put())))) {
      morvath::common::win::ComPtr<IPersistFile> file;
      if (SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(file.put()))) &&
          SUCCEEDED(file->Load(wide.c_str(), STGM_READ))) {
        out.loaded = true;
        wchar_t target[MAX_PATH] = {};
        if (SUCCEEDED(link->GetPath(target, MAX_PATH, nullptr, 0))) out.target = morvath::common::win::Narrow(target);
        wchar_t args[INFOTIPSIZE] = {};
        if (SUCCEEDED(link->GetArguments(args, INFOTIPSIZE))) out.arguments = morvath::common::win::Narrow(args);
      }
    }
  }
  ::CoUninitialize();
  // The show command is the little-endian 32-bit value in bytes 60 to 63. A file shorter than 64
  // bytes leaves showCmd at 0.
  std::ifstream in(std::filesystem::path(wide), std::ios::binary);
  unsigned char header[64] = {};
  if (in.read(reinterpret_cast<char*>(header), sizeof header))
    out.showCmd = header[60] | header[61] << 8 | header[62] << 16 | header[63] << 24;
  return out;
}

std::vector<std::string> SplitCommandLine(const std::string& line) {
  std::vector<std::string> out;
  // CommandLineToArgvW takes the first word as the program by other rules.
  const std::wstring wide = L"program.exe " + morvath::common::win::Wide(line);
  int count = 0;
  LPWSTR* argv = ::CommandLineToArgvW(wide.c_str(), &count);
  if (argv == nullptr) return out;
  // Index 0 is the program name prepended above, so only the words of the given line are returned.
  for (int i = 1; i < count; ++i) out.push_back(morvath::common::win::Narrow(argv[i]));
  ::LocalFree(argv);
  return out;
}

}  // namespace morvath::testing
