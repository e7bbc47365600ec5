#include "servicehost/service_platform_win.h"

#include <windows.h>

#include <atomic>
#include <exception>
#include <string>

#include "Common/win/unique_any_win.h"

namespace morvath::servicehost {
namespace {

// One service per process: the Windows callbacks carry no context, so the
// portable entry points they forward to are kept here.
std::atomic<void (*)(uint32_t)> g_handler{nullptr};
std::atomic<void (*)()> g_serviceMain{nullptr};

// Nothing may unwind into the Service Control Manager's frames.
void WINAPI HandlerTrampoline(DWORD control) {
  if (auto* handler = g_handler.load()) {
    try {
      handler(control);
    } catch (...) {
    }
  }
}

void WINAPI ServiceMainTrampoline(DWORD /*argc*/, LPSTR* /*argv*/) {
  if (auto* serviceMain = g_serviceMain.load()) {
    try {
      serviceMain();
    } catch (...) {
    }
  }
}

}  // namespace

types::OwnedHandle WindowsServicePlatform::OpenEventSource(std::string_view sourceName) {
  return morvath::common::win::Portable(morvath::common::win::UniqueEventSource(::RegisterEventSourceA(nullptr, std::string(sourceName).c_str())));
}

bool WindowsServicePlatform::WriteEvent(EventSourceHandle source, uint16_t eventType, uint32_t eventId,
                                         std::string_view insertion) {
  const std::string text(insertion);
  LPCSTR strings[1] = {text.c_str()};
  return ::ReportEventA(static_cast<HANDLE>(source), eventType, 0, eventId, nullptr, 1, 0, strings, nullptr) != FALSE;
}

StatusHandle WindowsServicePlatform::RegisterControlHandler(std::string_view serviceName,
                                                                void (*handler)(uint32_t)) {
  g_handler.store(handler);
  // The status handle needs no closing.
  return ::RegisterServiceCtrlHandlerA(std::string(serviceName).c_str(), &HandlerTrampoline);
}

bool WindowsServicePlatform::SetStatus(StatusHandle handle, const ServiceStatus& status) {
  SERVICE_STATUS s{};
  s.dwServiceType = status.ServiceType;
  s.dwCurrentState = status.CurrentState;
  s.dwControlsAccepted = status.ControlsAccepted;
  s.dwWin32ExitCode = status.Win32ExitCode;
  s.dwServiceSpecificExitCode = status.ServiceSpecificExitCode;
  s.dwCheckPoint = status.CheckPoint;
  s.dwWaitHint = status.WaitHint;
  return ::SetServiceStatus(static_cast<SERVICE_STATUS_HANDLE>(handle), &s) != FALSE;
}

uint32_t WindowsServicePlatform::RunDispatcher(std::string_view serviceName, void (*serviceMain)()) {
  g_serviceMain.store(serviceMain);
  std::string name(serviceName);
  SERVICE_TABLE_ENTRYA table[] = {
      {name.data(), &ServiceMainTrampoline},
      {nullptr, nullptr},
  };
  if (::StartServiceCtrlDispatcherA(table)) return 0;
  return ::GetLastError();
}

int WindowsServicePlatform::RunCommandInterpreter(std::string_view commandLine) {
  // The service runs as SYSTEM: the interpreter comes from the system folder,
  // never from COMSPEC or the search path, which others may be able to change.
  wchar_t systemDir[MAX_PATH];
  const UINT n = ::GetSystemDirectoryW(systemDir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return -1;
  const std::wstring interpreter = std::wstring(systemDir, n) + L"\\cmd.exe";
  std::wstring cmdLine = L"\"" + interpreter + L"\" /c " + morvath::common::win::Wide(commandLine);

  // The environment and current folder are the service's own. A service has
  // no standard streams and no console: a console made for the interpreter
  // in the service's window station can be one that refuses every write (so
  // under Wine), and the agent and every program it starts inherit it. They
  // get the null device instead, which takes every write and reads as empty,
  // and a console without a window for the programs that need one.
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  morvath::common::win::UniqueHandle null(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                                                        FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  if (null) {
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = si.hStdOutput = si.hStdError = null.get();
  }
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(interpreter.c_str(), cmdLine.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                        nullptr, &si, &pi)) {
    return -1;
  }
  null.reset();  // the interpreter holds its own copy
  morvath::common::win::UniqueHandle process(pi.hProcess);
  morvath::common::win::UniqueHandle thread(pi.hThread);
  DWORD exitCode = 0;
  if (::WaitForSingleObject(process.get(), INFINITE) != WAIT_OBJECT_0 || !::GetExitCodeProcess(process.get(), &exitCode)) {
    return -1;
  }
  return static_cast<int>(exitCode);
}

}  // namespace morvath::servicehost
