#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "Types/error.h"

namespace morvath::dependencies::desktop {

struct Resolution {
  int Width = 0;
  int Height = 0;
};

class Desktop {
 public:
  virtual ~Desktop() = default;
  virtual Result<Resolution> GetDesktopResolution() = 0;
};

// One system-metrics query: the value and the system error code it reported
// (0 for none), with the system's text for that code.
struct Metric {
  int value = 0;
  uint32_t error = 0;
  std::string errorText;
};
using MetricsFn = std::function<Result<Metric>(int index)>;

// Production: GetSystemMetrics of user32.dll (bound from the system folder).
class StandardDesktop final : public Desktop {
 public:
  StandardDesktop();
  // Tests replace the system call.
  explicit StandardDesktop(MetricsFn metrics) : metrics_(std::move(metrics)) {}
  Result<Resolution> GetDesktopResolution() override;

 private:
  MetricsFn metrics_;
};

// The system call; on platforms without it, an error.
MetricsFn SystemMetrics();

}  // namespace morvath::dependencies::desktop
