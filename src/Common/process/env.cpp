#include "Common/process/env.h"

#include <cstdlib>
#include <string>
#ifndef _WIN32
#include <unistd.h>
#endif

#include "Common/text/utf.h"

namespace morvath::process {

#ifdef _WIN32
namespace {
std::wstring Wide(std::string_view s) {
  std::u16string u = text::Utf8ToUtf16Lossy(s);
  return std::wstring(u.begin(), u.end());
}
}  // namespace

std::optional<std::string> GetEnv(std::string_view name) {
  const wchar_t* v = ::_wgetenv(Wide(name).c_str());
  if (!v) return std::nullopt;
  std::wstring_view w(v);
  return text::Utf16ToUtf8Lossy(std::u16string_view(reinterpret_cast<const char16_t*>(w.data()), w.size()));
}

void SetEnv(std::string_view name, const std::optional<std::string>& value) {
  // "NAME=" removes the variable in the C runtime's environment and the process's.
  std::wstring assignment = Wide(name) + L"=" + (value ? Wide(*value) : std::wstring());
  ::_wputenv(assignment.c_str());
}
#else
std::vector<std::string> EnvironmentEntries() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

std::optional<std::string> GetEnv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

void SetEnv(std::string_view name, const std::optional<std::string>& value) {
  if (value) ::setenv(std::string(name).c_str(), value->c_str(), 1);
  else ::unsetenv(std::string(name).c_str());
}
#endif

}  // namespace morvath::process
