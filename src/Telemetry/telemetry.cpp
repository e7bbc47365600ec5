#include "Telemetry/telemetry.h"

#include "Telemetry/private/telemetry_logger.h"

namespace morvath::telemetry {

Status SendTelemetryBool(std::string_view name, bool value) { return private_::SendTelemetryBool(name, value); }

Status SendTelemetryInt(std::string_view name, int64_t value) { return private_::SendTelemetryInt(name, value); }

Status SendErrorLocation(const std::source_location& where) { return private_::SendErrorLocation(where); }

Status DisableLogToFile() { return private_::DisableLogToFile(); }

}  // namespace morvath::telemetry
