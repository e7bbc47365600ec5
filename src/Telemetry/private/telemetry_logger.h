// The process-wide telemetry writer. It keeps the run's record as the last
// line of the telemetry log, rewritten in place at every change, so the file
// holds one line per run.
//
// Life cycle: InitializeTelemetry at the start of the boot run, recording
// calls while it runs, FinalizeTelemetry once at its end. After finalizing,
// every recording call succeeds without effect for the rest of the process.
// The process-wide state is guarded by one lock, so recording is safe from
// any thread (the logger records error lines from whichever thread logs).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>

#include "Common/scope/scoped_override.h"
#include "Telemetry/private/telemetry_entry.h"
#include "Types/error.h"

namespace morvath::types {
class AclManager;
class FileSystem;
}  // namespace morvath::types
namespace morvath::telemetry::environment {
class Environment;
}
namespace morvath::telemetry::rt {
class Manager;
}

namespace morvath::telemetry::private_ {

inline constexpr std::string_view kTelemetryEnvVar = "MORVATH_TELEMETRY";

// Takes one console line; what it does with it is its own affair.
using LineWriter = std::function<void(const std::string& line)>;

// Creates the process-wide writer over `logPath` and writes this run's first
// line. `fs` must outlive the writer (until FinalizeTelemetry). The access
// manager is accepted for the caller's convenience and not used.
Status InitializeTelemetry(types::FileSystem& fs, types::AclManager* acl, morvath::telemetry::rt::Manager& runtime,
                           const std::string& logPath);

// Records "true"/"false", replacing an earlier value.
Status SendTelemetryBool(std::string_view name, bool value);
// Records the decimal text, replacing an earlier value.
Status SendTelemetryInt(std::string_view name, int64_t value);
// Records "AgentErrorLocation" as "<file base name>:<line>" of `where`,
// keeping a location recorded earlier (the first one wins). A location
// without a file or line gives "Failed to get the error stack frame.".
Status SendErrorLocation(const std::source_location& where = std::source_location::current());
// Stops all further writing of the telemetry log when the file no longer
// exists (the agent was reset while a script ran). After FinalizeTelemetry
// nothing is written any more, and it succeeds without effect.
Status DisableLogToFile();
// Writes the console lines through `writeLine`, marks the record processed,
// writes it a last time and ends telemetry for the rest of the process.
Status FinalizeTelemetry(morvath::telemetry::environment::Environment& env, const LineWriter& writeLine);

// True once FinalizeTelemetry has run.
bool TelemetryFinalized();

// The writer and its finalized flag as a whole, which a test replaces for a
// while (ScopedTelemetry) and gets back when the override ends.
class TelemetryLogger;
struct TelemetryState {
  std::shared_ptr<TelemetryLogger> Writer;
  bool Finalized = false;
};
// Installs the state and returns the one it replaced.
TelemetryState SetTelemetryState(TelemetryState state);

// No writer and not finalized while it lasts (a process that has not started
// telemetry yet); the writer and flag before it come back afterwards.
class [[nodiscard]] ScopedTelemetry : public morvath::common::scope::ScopedOverride<&SetTelemetryState> {
 public:
  ScopedTelemetry() : ScopedOverride(TelemetryState{}) {}
};

}  // namespace morvath::telemetry::private_
