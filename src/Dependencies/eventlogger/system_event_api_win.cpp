// The event log calls live in advapi32, a Known DLL, so they are imported at
// load time.
#include <windows.h>

#include "Common/win/unique_any_win.h"
#include "Dependencies/eventlogger/eventlogger.h"

namespace morvath::eventlogger {
namespace {

morvath::Error LastError() {
  const DWORD code = ::GetLastError();
  return morvath::Error::WithCode(win::ErrorText(code), code).SetKind("syscall.Errno");
}

class SystemApi : public EventApi {
 public:
  Result<SourceHandle> RegisterEventSource(const std::string& source) override {
    HANDLE h = ::RegisterEventSourceW(nullptr, win::Wide(source).c_str());
    if (!h) return Fail(LastError());
    return reinterpret_cast<SourceHandle>(h);
  }

  Status ReportEvent(SourceHandle source, EventType type, uint16_t category, EventId id,
                     const std::string& text) override {
    const std::wstring wtext = win::Wide(text);
    LPCWSTR strings[1] = {wtext.c_str()};
    if (!::ReportEventW(reinterpret_cast<HANDLE>(source), static_cast<WORD>(type), category, id, nullptr, 1, 0,
                        strings, nullptr))
      return Fail(LastError());
    return Ok();
  }

  Status DeregisterEventSource(SourceHandle source) override {
    if (!::DeregisterEventSource(reinterpret_cast<HANDLE>(source))) return Fail(LastError());
    return Ok();
  }
};

}  // namespace

std::shared_ptr<EventApi> SystemEventApi() {
  static const auto api = std::make_shared<SystemApi>();
  return api;
}

StandardProvider::StandardProvider() : StandardProvider(SystemEventApi()) {}

}  // namespace morvath::eventlogger
