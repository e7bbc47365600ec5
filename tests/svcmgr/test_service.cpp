// Stopped is never reported from inside the control handler: Wine's service
// manager drops the control's answer pipe as soon as it sees Stopped, and the
// stop control then fails with "Broken pipe".
//
// A throw-away Windows service for the service-manager tests. Its arguments
// (from the service's binary path) say how it answers a stop:
//   --stop=slow       reports StopPending, then Stopped after 1.5 s (default)
//   --stop=hang       reports StopPending and never stops (the test ends it)
// and how it starts:
//   --start=quick     reports Running at once (default)
//   --start=hang      reports StartPending and never Running (the test ends it)
#include <windows.h>

#include <cstring>
#include <string>

namespace {

SERVICE_STATUS_HANDLE gStatusHandle = nullptr;
HANDLE gStopEvent = nullptr;
std::wstring gMode = L"slow";
std::wstring gStartMode = L"quick";

std::wstring Option(const std::wstring& line, const std::wstring& name, const std::wstring& fallback) {
  const size_t at = line.find(name);
  if (at == std::wstring::npos) return fallback;
  std::wstring value = line.substr(at + name.size());
  return value.substr(0, value.find_first_of(L" \t\""));
}

void Report(DWORD state, DWORD waitHint = 0) {
  SERVICE_STATUS s{};
  s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  s.dwCurrentState = state;
  s.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
  s.dwWaitHint = waitHint;
  s.dwCheckPoint = state == SERVICE_STOP_PENDING ? 1 : 0;
  ::SetServiceStatus(gStatusHandle, &s);
}

DWORD WINAPI Handler(DWORD control, DWORD, LPVOID, LPVOID) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
      Report(SERVICE_STOP_PENDING, 30000);
      if (gMode != L"hang") ::SetEvent(gStopEvent);
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void WINAPI ServiceMain(DWORD, LPWSTR*) {
  gStatusHandle = ::RegisterServiceCtrlHandlerExW(L"", Handler, nullptr);
  if (gStatusHandle == nullptr) return;
  if (gStartMode == L"hang") {
    Report(SERVICE_START_PENDING, 30000);
    ::Sleep(INFINITE);
  }
  Report(SERVICE_RUNNING);
  ::WaitForSingleObject(gStopEvent, INFINITE);
  if (gMode == L"hang") ::Sleep(INFINITE);
  // Well after the handler's answer has gone out.
  ::Sleep(1500);
  Report(SERVICE_STOPPED);
}

}  // namespace

int main() {
  const std::wstring line = ::GetCommandLineW();
  gMode = Option(line, L"--stop=", gMode);
  gStartMode = Option(line, L"--start=", gStartMode);
  gStopEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SERVICE_TABLE_ENTRYW table[] = {{const_cast<LPWSTR>(L""), ServiceMain}, {nullptr, nullptr}};
  return ::StartServiceCtrlDispatcherW(table) ? 0 : 1;
}
