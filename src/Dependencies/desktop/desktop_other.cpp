/*
 * On platforms other than Windows, every metrics query fails, so GetDesktopResolution fails at its
 * first dimension.
 */
#include "Dependencies/desktop/desktop.h"

namespace morvath::dependencies::desktop {

MetricsFn SystemMetrics() {
  return [](int) -> Result<Metric> { return Fail(Error("system metrics are only available on Windows")); };
}

}  // namespace morvath::dependencies::desktop
