// A small levelled logger with per-level destinations (hooks). Every entry
// carries its time (taken once), level and message; each hook that takes the
// entry's level formats it and writes the bytes. The logger's own main output
// is optional: with hooks it is usually discarded.
//
// Nothing here takes a lock: StandardLogger, the one owner of these loggers
// and their formatter, makes every call under its own lock, so lines never
// interleave, and a line's cost stays close to that of the write it ends in.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Types/clock.h"
#include "Types/error.h"

namespace morvath::dependencies::logger {

// Most severe first; a logger passes entries up to and including its minimum level.
enum class Level { kPanic, kFatal, kError, kWarning, kInfo, kDebug, kTrace };
inline constexpr size_t kLevelCount = 7;

class Formatter;

// Lives for one delivery: the message is the caller's.
struct Entry {
  TimePoint time{};
  Level level = Level::kInfo;
  std::string_view message;
  // The line as `formattedBy` made it: the destinations of an entry that share
  // a formatter format it once between them.
  mutable const Formatter* formattedBy = nullptr;
  mutable std::string formatted;
};

// Where formatted bytes go (a standard stream, an open log file, a test sink).
// Write writes all the bytes or fails.
class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  virtual Status Write(std::string_view bytes) = 0;
};

class Formatter {
 public:
  virtual ~Formatter() = default;
  virtual Result<std::string> Format(const Entry& entry) = 0;
  // The same line into `out` (replacing what it held), which keeps its
  // memory from one line to the next.
  virtual Status FormatInto(const Entry& entry, std::string& out) {
    auto line = Format(entry);
    if (!line) return Fail(line.error());
    out = std::move(*line);
    return Ok();
  }
};

// Four-digit year, month and day joined by hyphens, a blank, and hours (00-23),
// minutes and seconds joined by colons, in local time.
inline constexpr std::string_view kAgentTimestampFormat = "%Y-%m-%d %H:%M:%S";

// "<time> <Level>: <message>\r\n"; debug entries have no level word and trace
// entries show "Console".
class AgentLogFormat final : public Formatter {
 public:
  std::string TimestampFormat{kAgentTimestampFormat};
  Result<std::string> Format(const Entry& entry) override;
  Status FormatInto(const Entry& entry, std::string& out) override;

 private:
  // The local-time conversion is most of a line's cost, and a run logs many
  // lines within one second: the stamp of the last second is kept.
  int64_t stampSecond_ = 0;
  std::string stampLayout_;
  std::string stamp_;
};

// The level word of a line ("Panic", "Fatal", "Error", "Warning", "Info", "" for
// debug, "Console" for trace).
std::string_view LevelWord(Level level);
// The time stamp of `t` in local time under a strftime-style layout.
std::string FormatLocalTime(TimePoint t, std::string_view layout);

class Hook {
 public:
  virtual ~Hook() = default;
  virtual std::vector<Level> Levels() const = 0;
  virtual Status Fire(const Entry& entry) = 0;
};

// A destination: formats the entry and writes the bytes to its writer.
class WriterHook final : public Hook {
 public:
  WriterHook(std::shared_ptr<ByteWriter> writer, std::vector<Level> levels,
             std::shared_ptr<morvath::dependencies::logger::Formatter> formatter)
      : Writer(std::move(writer)), LogLevels(std::move(levels)), Formatter(std::move(formatter)) {}

  std::shared_ptr<ByteWriter> Writer;
  std::vector<Level> LogLevels;
  std::shared_ptr<morvath::dependencies::logger::Formatter> Formatter;

  std::vector<Level> Levels() const override { return LogLevels; }
  Status Fire(const Entry& entry) override;
};

// The notice that a destination failed: "Failed to fire hook: <error>" and a
// line feed.
std::string FailedHookNotice(const Error& error);

class LevelledLogger {
 public:
  explicit LevelledLogger(Clock& clock) : clock_(clock) {}

  void SetLevel(Level level);
  void SetFormatter(std::shared_ptr<Formatter> formatter);
  // Null discards the main output.
  void SetOutput(std::shared_ptr<ByteWriter> out);
  // Where the notice of a failing destination goes.
  void SetNoticeOutput(std::shared_ptr<ByteWriter> notices);
  void AddHook(std::shared_ptr<Hook> hook);

  // Delivers one entry to the hooks of its level in the order they were added,
  // then to the main output. A failing hook ends the entry's delivery to the
  // hooks after it and "Failed to fire hook: <error>" goes to the notice output.
  void Log(Level level, std::string_view message);

 private:
  Clock& clock_;
  Level minLevel_ = Level::kInfo;
  std::shared_ptr<Formatter> formatter_ = std::make_shared<AgentLogFormat>();
  std::shared_ptr<ByteWriter> out_;
  std::shared_ptr<ByteWriter> notices_;
  std::array<std::vector<std::shared_ptr<Hook>>, kLevelCount> hooks_;
  std::string line_;  // the formatted line's memory, reused line after line
};

}  // namespace morvath::dependencies::logger
