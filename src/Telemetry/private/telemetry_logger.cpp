/*
 * Keeps one process-wide TelemetryLogger behind a recursive mutex, created by InitializeTelemetry
 * and dropped by FinalizeTelemetry. Each accepted event change rewrites the whole record as one
 * JSON line at the byte offset where the log ended when the run began, then truncates after it, so
 * this run always occupies the file's final line. Public recording calls take the lock, succeed
 * without effect once finalized, and fail before initialisation. SetTelemetryState swaps the
 * writer and the finalized flag together under the same lock for test overrides.
 */
#include "Telemetry/private/telemetry_logger.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Common/errfmt/errfmt.h"
#include "Telemetry/environment/environment.h"
#include "Telemetry/rt/rt.h"
#include "Types/filesystem.h"
#include "Types/format.h"

namespace morvath::telemetry::private_ {
namespace {
constexpr std::string_view kNotInitialized = "global telemetry logger not initialized";
}  // namespace

class TelemetryLogger {
 public:
  TelemetryLogger(types::FileSystem& fs, std::string logPath, int64_t initLogLength)
      : fs_(fs), logPath_(std::move(logPath)), initLogLength_(initLogLength), currentEntry_(TelemetryEntry::New()) {}

  // Checks the name against the allowed list and its type. It then skips the write when the slot
  // already has a value and either replacing is off or the value is unchanged. So a second
  // SendErrorLocation keeps the first location, and sending the same int twice writes once.
  Status Record(std::string_view name, const EventValue& value, std::string_view type, bool replace) {
    const auto& allowed = AllowedTelemetryEvents();
    auto it = allowed.find(name);
    if (it == allowed.end()) return Fail(Errorf("Event '%v' not allowed.", name));
    if (it->second != type) return Fail(Errorf("Event '%v' cannot have type '%v'.", name, type));
    const EventValue current = currentEntry_.GetEventValue(name);
    if (!current.empty() && (!replace || current == value)) return Ok();
    // The result is ignored because every allowed name has a slot in New.
    currentEntry_.SetEvent(Event{std::string(name), value});
    return Flush();
  }

  // Rewrites this run's line at the offset where the file ended when the run
  // began, and cuts anything after it (a shorter line leaves no rest).
  Status Flush() {
    // While disabled, the record still changes in memory, so Close and the console lines see it;
    // only the file is left alone.
    if (disableLogToFile_) return Ok();
    auto file = fs_.OpenFile(logPath_, types::kWriteOnly | types::kCreate, 0644);
    if (!file) {
      return Fail(Errorf("Failed to open the telemetry log file: %w",
                         Errorf("Failed to open the log file: %w", file.error())));
    }
    MaybeError err;
    const std::string line = currentEntry_.ToJson() + "\n";
    // For example, a file that was 120 bytes long at the start of the run, with an 80-byte line,
    // gets bytes 120–199 written and is truncated to 200.
    auto written = fs_.WriteAt(*file, line, initLogLength_);
    if (!written) {
      err = written.error();
    } else if (*written != line.size()) {
      err = Error("short write of the telemetry record");
    } else if (auto cut = fs_.Truncate(logPath_, initLogLength_ + static_cast<int64_t>(*written)); !cut) {
      err = cut.error();
    }
    // Close is attempted even after a write error, and its failure is appended to any earlier
    // error rather than replacing it.
    if (auto closed = fs_.Close(*file); !closed) {
      err = morvath::common::errfmt::AppendToErr(std::move(err), "Failed to close the telemetry log file", closed.error());
    }
    if (err) return Fail(*err);
    return Ok();
  }

  Status Close() {
    // The flag is set before the last flush so the final line on disk carries it.
    currentEntry_.IsProcessed = true;
    return Flush();
  }

  void DisableLogToFile() {
    auto st = fs_.Stat(logPath_);
    // Only a missing file disables writing; any other Stat error, or a file that exists, leaves it
    // on. Once set, it stays set for this logger.
    if (!st && fs_.IsNotExist(st.error())) disableLogToFile_ = true;
  }

  const TelemetryEntry& Entry() const { return currentEntry_; }

 private:
  types::FileSystem& fs_;
  std::string logPath_;
  int64_t initLogLength_;
  TelemetryEntry currentEntry_;
  bool disableLogToFile_ = false;
};

namespace {

// Recursive: the line writer of FinalizeTelemetry may log an error, and an
// error line records telemetry on the same thread.
std::recursive_mutex& Mu() {
  static std::recursive_mutex mu;
  return mu;
}
std::shared_ptr<TelemetryLogger>& Writer() {
  static std::shared_ptr<TelemetryLogger> w;
  return w;
}
// Atomic so TelemetryFinalized can read it without the lock; every write happens under the lock.
std::atomic<bool> gFinalized{false};

Status RecordGated(std::string_view name, const EventValue& value, std::string_view type, bool replace) {
  std::lock_guard lock(Mu());
  // The finalized check comes first: after finalizing, Writer is null, and this order turns a late
  // call into success instead of a not-initialised error.
  if (gFinalized.load()) return Ok();
  if (!Writer()) return Fail(Error(std::string(kNotInitialized)));
  return Writer()->Record(name, value, type, replace);
}

// Opening with create and closing at once makes sure the file exists, so the size can be measured.
// No truncate flag is passed.
Status CreateOrOpen(types::FileSystem& fs, const std::string& path) {
  auto file = fs.OpenFile(path, types::kWriteOnly | types::kCreate, 0644);
  if (!file) return Fail(Errorf("Failed to open the log file: %w", file.error()));
  if (auto closed = fs.Close(*file); !closed) return Fail(Errorf("Failed to close the log file: %w", closed.error()));
  return Ok();
}

std::string BaseName(std::string_view path) {
  // "src/a/b.cpp" and "C:\x\y.cpp" give "b.cpp" and "y.cpp". A path without a separator is
  // returned whole.
  const size_t slash = path.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

Status InitializeTelemetry(types::FileSystem& fs, types::AclManager*, morvath::telemetry::rt::Manager& runtime, const std::string& logPath) {
  std::lock_guard lock(Mu());
  if (Writer()) {
    return Fail(Error("The global telemetry logger is already initialized...call finalize before initializing."));
  }
  if (auto created = CreateOrOpen(fs, logPath); !created) {
    return Fail(Errorf("Failed to create or open a log file: %w", created.error()));
  }
  // The current size becomes the run's offset, so this run's line follows the lines of earlier
  // runs.
  auto size = fs.Size(logPath);
  if (!size) return Fail(size.error());

  auto writer = std::make_shared<TelemetryLogger>(fs, logPath, *size);
  // The first line is written before the writer is installed, so a failed write leaves no writer
  // behind and a later initialisation may try again.
  if (auto flushed = writer->Flush(); !flushed) return Fail(flushed.error());
  Writer() = std::move(writer);

  // Not through the gate: a process that finalized once still names its platform
  // in a new record.
  const std::string osArch = runtime.OsName() + "_" + runtime.ArchName();
  if (auto rec = Writer()->Record("AgentOsArch", osArch, kTypeString, true); !rec) {
    return Fail(Error::Wrap("failed to log telemetry event after logger initialization", rec.error()));
  }
  return Ok();
}

Status SendTelemetryBool(std::string_view name, bool value) {
  return RecordGated(name, value ? "true" : "false", kTypeBool, true);
}

Status SendTelemetryInt(std::string_view name, int64_t value) {
  return RecordGated(name, std::to_string(value), kTypeInt, true);
}

Status SendErrorLocation(const std::source_location& where) {
  std::lock_guard lock(Mu());
  if (gFinalized.load()) return Ok();
  if (!Writer()) return Fail(Error(std::string(kNotInitialized)));
  const char* file = where.file_name();
  if (file == nullptr || *file == '\0' || where.line() == 0) return Fail(Error("Failed to get the error stack frame."));
  const std::string location = BaseName(file) + ":" + std::to_string(where.line());
  return Writer()->Record("AgentErrorLocation", location, kTypeString, false);
}

Status DisableLogToFile() {
  std::lock_guard lock(Mu());
  // Finalized telemetry writes nothing more: there is nothing to disable.
  if (gFinalized.load()) return Ok();
  if (!Writer()) return Fail(Error(std::string(kNotInitialized)));
  Writer()->DisableLogToFile();
  return Ok();
}

Status FinalizeTelemetry(morvath::telemetry::environment::Environment& env, const LineWriter& writeLine) {
  std::lock_guard lock(Mu());
  // Unlike recording, this has no finalized check: Writer is null after finalizing, so a second
  // call fails with the not-initialised error.
  if (!Writer()) return Fail(Error(std::string(kNotInitialized)));

  const std::string setting = env.Getenv(kTelemetryEnvVar);
  std::string enabled;
  // "1"→"true" and "0"→"false". Any other text, for example "yes", is reported as invalid. An
  // unset variable and an empty one both read as empty here and count as unset.
  if (setting == "1") enabled = "true";
  else if (setting == "0") enabled = "false";
  else if (!setting.empty()) enabled = "false (by default due to invalid privacy control value)";
  else enabled = "false (by default due to unset privacy control)";

  std::vector<std::string> lines{ConsoleLine("IsTelemetryEnabled", enabled)};
  // Only an explicit "1" puts the record's lines on the console; every other setting prints the
  // enabled line alone.
  if (setting == "1") {
    for (std::string& l : Writer()->Entry().ToConsoleLog()) lines.push_back(std::move(l));
  }
  for (const std::string& l : lines) {
    // An empty writeLine drops the lines. Because the mutex is recursive, a writeLine that logs an
    // error can record telemetry on this thread, and that record still lands before Close.
    if (writeLine) writeLine(l);
  }

  // Finalizing happens once: even when the last write fails, the lines are out
  // and a second finalizing would only repeat them on the console.
  Status closed = Writer()->Close();
  // Resetting only drops this shared pointer; a TelemetryState held by a test keeps the logger
  // object alive.
  Writer().reset();
  gFinalized.store(true);
  if (!closed) return Fail(Errorf("Failed to close telemetry logger: %w", closed.error()));
  return Ok();
}

bool TelemetryFinalized() { return gFinalized.load(); }

TelemetryState SetTelemetryState(TelemetryState state) {
  std::lock_guard lock(Mu());
  // The old writer and flag are captured before the new flag is stored, all under the lock, so no
  // recording call sees a writer from one state with the flag of another.
  TelemetryState replaced{std::exchange(Writer(), std::move(state.Writer)), gFinalized.load()};
  gFinalized.store(state.Finalized);
  return replaced;
}

}  // namespace morvath::telemetry::private_
