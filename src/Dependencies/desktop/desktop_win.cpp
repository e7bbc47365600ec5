/*
 * Binds GetSystemMetrics from user32.dll on each query. It returns the value along with any
 * last-error code and that code's system text.
 */
#include <windows.h>

#include "Common/win/system_library_win.h"
#include "Common/syserror/syserror_win.h"
#include "Common/win/unique_any_win.h"
#include "Dependencies/desktop/desktop.h"

namespace morvath::dependencies::desktop {

MetricsFn SystemMetrics() {
  return [](int index) -> Result<Metric> {
    auto fn = morvath::common::win::BindSystemFunction<decltype(::GetSystemMetrics)>("user32.dll", "GetSystemMetrics");
    if (!fn) return Fail(fn.error());
    ::SetLastError(0);
    const int v = (*fn)(index);
    const DWORD code = v == 0 ? ::GetLastError() : 0;
    return Metric{v, static_cast<uint32_t>(code), code != 0 ? morvath::common::syserror::SystemText(code) : std::string()};
  };
}

}  // namespace morvath::dependencies::desktop
