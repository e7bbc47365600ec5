// A throw-away Windows service for the service-manager tests. Its first
// argument (from the service's binary path) says how it answers a stop:
//   --stop=immediate  reports Stopped from the control handler itself
//   --stop=slow       reports StopPending, then Stopped after 1.5 s
//   --stop=hang       reports StopPending and never stops (the test ends it)
#include <windows.h>

#include <cstring>
#include <string>

namespace {

SERVICE_STATUS_HANDLE gStatusHandle = nullptr;
HANDLE gStopEvent = nullptr;
std::wstring gMode = L"immediate";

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
      if (gMode == L"immediate") {
        Report(SERVICE_STOPPED);
        ::SetEvent(gStopEvent);
      } else {
        Report(SERVICE_STOP_PENDING, 30000);
        if (gMode == L"slow") ::SetEvent(gStopEvent);
      }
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
  Report(SERVICE_RUNNING);
  ::WaitForSingleObject(gStopEvent, INFINITE);
  if (gMode == L"slow") {
    ::Sleep(1500);
    Report(SERVICE_STOPPED);
  } else if (gMode == L"hang") {
    ::Sleep(INFINITE);
  }
  // Let the control handler's answer reach the manager before the process ends.
  ::Sleep(500);
}

}  // namespace

int main() {
  const std::wstring line = ::GetCommandLineW();
  if (const size_t at = line.find(L"--stop="); at != std::wstring::npos) {
    gMode = line.substr(at + 7);
    gMode = gMode.substr(0, gMode.find_first_of(L" \t\""));
  }
  gStopEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SERVICE_TABLE_ENTRYW table[] = {{const_cast<LPWSTR>(L""), ServiceMain}, {nullptr, nullptr}};
  return ::StartServiceCtrlDispatcherW(table) ? 0 : 1;
}
