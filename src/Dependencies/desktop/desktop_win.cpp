#include <windows.h>

#include "Common/win/system_library_win.h"
#include "Dependencies/desktop/desktop.h"

namespace morvath::desktop {

MetricsFn SystemMetrics() {
  return [](int index) -> Result<Metric> {
    auto lib = win::SystemLibrary::Load(L"user32.dll");
    if (!lib) return Fail(lib.error());
    auto fn = lib->Get<int WINAPI(int)>("GetSystemMetrics");
    if (!fn) return Fail(fn.error());
    ::SetLastError(0);
    const int v = (*fn)(index);
    return Metric{v, v == 0 ? static_cast<uint32_t>(::GetLastError()) : 0u};
  };
}

}  // namespace morvath::desktop
