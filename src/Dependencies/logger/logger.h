// The agent's logger: every line goes to a standard stream and, once the log
// files are attached, to "agent.log", "bench.log", "console.log" and "err.log"
// by its level. Lines are "<local time> <Level>: <message>\r\n".
//
// States: streams only (at program start) -> with files (Initialize) ->
// standard output only (CloseFiles) -> with files again (Initialize).
// Safe to call from several threads: one lock covers a line's destinations.
#pragma once

#include <memory>
#include <mutex>
#include <source_location>
#include <string>

#include "Dependencies/logger/levelled.h"
#include "Dependencies/logger/stamp_clock.h"
#include "Types/clock.h"
#include "Types/filesystem.h"
#include "Types/logger.h"

namespace morvath::dependencies::logger {

// What the logger writes to besides the files; tests inject their own.
struct LoggerOptions {
  Clock* clock = nullptr;                    // default: the real time (a StampClock)
  std::shared_ptr<ByteWriter> stdoutWriter;  // default: the process's standard output
  std::shared_ptr<ByteWriter> stderrWriter;  // default: the process's standard error
};

// Maps the interface's line kinds to levels (Bench: debug, Console: trace,
// ClientError/Error: error, Critical: fatal).
Level LevelOf(types::LogKind kind);

class StandardLogger final : public types::Logger {
 public:
  explicit StandardLogger(LoggerOptions options = {});

  // Error and Critical lines record "AgentCommandErrorCode" = 1 and the
  // caller's location in telemetry first (failures ignored).
  void Write(types::LogKind kind, std::string_view message, const std::source_location& where) override;
  // Syncs and closes the four files (every failure collected, one per line);
  // afterwards every level goes to standard output only.
  Status CloseFiles(types::FileSystem& fs) override;
  // Creates the log folder (with any missing parents) and the four files where
  // missing, opens them for appending and attaches them. On failure the logger
  // stays as it was. `fs` must outlive the attached files. The access manager
  // is not used.
  Status Initialize(types::FileSystem& fs, types::AclManager* acl) override;

  // Makes `inner` the logger's entry and stores the four files unchanged;
  // touches no folder or file.
  void SetupLogger(std::shared_ptr<LevelledLogger> inner, types::FileHandle agentLog, types::FileHandle benchLog,
                   types::FileHandle consoleLog, types::FileHandle errLog);

  // A levelled logger of the base set-up: minimum level trace, the agent line
  // format, main output discarded, standard output for warning, info, debug
  // and trace and standard error for panic, fatal and error. A stream that
  // fails a write never keeps the line from the destinations after it.
  std::shared_ptr<LevelledLogger> NewBaseLogger() const;

 private:
  StampClock ownClock_;
  Clock& clock_;
  std::shared_ptr<ByteWriter> stdout_;
  std::shared_ptr<ByteWriter> stderr_;
  std::shared_ptr<AgentLogFormat> format_;

  std::mutex mu_;
  std::shared_ptr<LevelledLogger> inner_;
  types::FileHandle agentLog_;
  types::FileHandle benchLog_;
  types::FileHandle consoleLog_;
  types::FileHandle errLog_;
};

// The logger of program start: standard streams only.
// Creates and opens the four log files. A command cannot work without them:
// on failure the process ends with exit code 2 and "Failed to initialize the
// log files: <cause>" on standard error.
void InitializeFileLogger(types::Logger& logger, types::FileSystem& fs, types::AclManager* acl);
// The same for a command that goes on without its log files (the wallpaper
// command, which an ordinary user runs): the failure is returned instead.
Status TryInitializeFileLogger(types::Logger& logger, types::FileSystem& fs, types::AclManager* acl);

std::unique_ptr<StandardLogger> InitializeBaseStdoutStderrLogger(LoggerOptions options = {});

}  // namespace morvath::dependencies::logger
