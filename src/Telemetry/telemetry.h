// The two recording calls most components need, without the writer's details.
#pragma once

#include <cstdint>
#include <source_location>
#include <string_view>

#include "Types/error.h"

namespace morvath::telemetry {

// Records "true" or "false" under `name`, replacing an earlier value.
Status SendTelemetryBool(std::string_view name, bool value);
// Records the decimal text of `value` under `name`, replacing an earlier value.
Status SendTelemetryInt(std::string_view name, int64_t value);
// Records where an error arose ("<file>:<line>"), keeping the first location.
Status SendErrorLocation(const std::source_location& where = std::source_location::current());
// Stops all further rewriting of the telemetry record once its file is gone
// (a script reset the agent while the run waited for it).
Status DisableLogToFile();

}  // namespace morvath::telemetry
