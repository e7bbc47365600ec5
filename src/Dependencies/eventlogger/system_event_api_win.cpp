// The event log calls live in advapi32, a Known DLL, so they are imported at
// load time.
#include <windows.h>

#include "Common/syserror/syserror_win.h"
#include "Common/win/unique_any_win.h"
#include "Dependencies/eventlogger/eventlogger.h"

namespace morvath::dependencies::eventlogger {
namespace {

using morvath::common::syserror::LastError;

class SystemApi : public EventApi {
 public:
  Result<types::OwnedHandle> RegisterEventSource(const std::string& source) override {
    // A null server name registers on the local machine; the wrapper owns the handle until
    // Portable turns it into the OwnedHandle that is returned.
    morvath::common::win::UniqueEventSource h(::RegisterEventSourceW(nullptr, morvath::common::win::Wide(source).c_str()));
    // The thread's last error is read right away, before anything else can overwrite it.
    if (!h) return Fail(LastError());
    return morvath::common::win::Portable(std::move(h));
  }

  Status ReportEvent(SourceHandle source, EventType type, uint16_t category, EventId id,
                     const std::string& text) override {
    const std::wstring wtext = morvath::common::win::Wide(text);
    LPCWSTR strings[1] = {wtext.c_str()};
    // One insertion string, zero bytes of raw data, and null for both the user identifier and the
    // data; EventType's values are the Windows type codes, so the cast is direct.
    if (!::ReportEventW(static_cast<HANDLE>(source), static_cast<WORD>(type), category, id, nullptr, 1, 0,
                        strings, nullptr))
      return Fail(LastError());
    return Ok();
  }
};

}  // namespace

std::shared_ptr<EventApi> SystemEventApi() {
  // One function-local static instance, made on the first call and shared by every caller.
  static const auto api = std::make_shared<SystemApi>();
  return api;
}

StandardProvider::StandardProvider() : StandardProvider(SystemEventApi()) {}

}  // namespace morvath::dependencies::eventlogger
