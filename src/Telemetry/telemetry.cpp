#include "Telemetry/telemetry.h"

#include "Telemetry/private/telemetry_logger.h"

namespace morvath::telemetry {

Status SendTelemetryInt(std::string_view name, int64_t value) { return private_::SendTelemetryInt(name, value); }

Status SendErrorLocation(const std::source_location& where) { return private_::SendErrorLocation(where); }

Status DisableLogToFile() { return private_::DisableLogToFile(); }

}  // namespace morvath::telemetry
