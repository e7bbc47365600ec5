// Holds a file open the way a program that still uses it does (reading
// shared, deleting not), so that deleting it fails with a sharing violation:
//   hold_file.exe <file>
// Writes "held" on standard output once the file is open, then keeps it open
// until its standard input reaches its end.
#include <windows.h>
#include <shellapi.h>

#include <string>

int main() {
  int argc = 0;
  LPWSTR* argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  if (argv == nullptr || argc != 2) return 2;
  HANDLE file = ::CreateFileW(argv[1], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 3;
  DWORD n = 0;
  const std::string held = "held\n";
  ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), held.data(), static_cast<DWORD>(held.size()), &n, nullptr);
  char buffer[64];
  while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &n, nullptr) && n > 0) {
  }
  ::CloseHandle(file);
  return 0;
}
