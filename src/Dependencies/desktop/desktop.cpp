/*
 * Asks the metrics function for index 0, then index 1, and builds a Resolution from the two
 * answers. A failed call, a nonzero system error code or a zero value stops at that dimension with
 * its own error.
 */
#include "Dependencies/desktop/desktop.h"

#include "Common/syserror/syserror.h"
#include "Types/format.h"

namespace morvath::dependencies::desktop {

StandardDesktop::StandardDesktop() : metrics_(SystemMetrics()) {}

Result<Resolution> StandardDesktop::GetDesktopResolution() {
  struct Dim {
    int index;
    const char* zeroMessage;
  };
  const Dim dims[] = {{0, "The desktop width is zero."}, {1, "The desktop height is zero."}};
  int values[2] = {0, 0};
  for (int i = 0; i < 2; ++i) {
    auto m = metrics_(dims[i].index);
    if (!m) return Fail(m.error());
    // A nonzero code is checked before the value, so it wins even when the value is zero. When the
    // call gave no text for the code, the standard text is used.
    if (m->error != 0) {
      // The system's own text for the code, as every other system error shows.
      const std::string text = m->errorText.empty() ? morvath::common::syserror::StandardText(m->error) : m->errorText;
      return Fail(Errorf("Failed to get system metrics: %w", morvath::common::syserror::SystemError(m->error, text)));
    }
    if (m->value == 0) return Fail(Error(dims[i].zeroMessage));
    values[i] = m->value;
  }
  return Resolution{values[0], values[1]};
}

}  // namespace morvath::dependencies::desktop
