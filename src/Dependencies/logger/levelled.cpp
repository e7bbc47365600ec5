/*
 * Implements the levelled logger: the agent's line format with a cached time stamp, hooks that
 * format an entry and write it, and Log, which hands an entry to each hook of its level in turn
 * and then to the main output. An entry carries its formatted line and the formatter that made it,
 * so destinations that share a formatter format the line once. Log lends line_'s memory to the
 * entry and takes it back afterwards.
 */
#include "Dependencies/logger/levelled.h"

#include <chrono>
#include <ctime>
#include <optional>

#include "Types/clock.h"
#include "Types/format.h"

namespace morvath::dependencies::logger {

std::string_view LevelWord(Level level) {
  switch (level) {
    case Level::kPanic: return "Panic";
    case Level::kFatal: return "Fatal";
    case Level::kError: return "Error";
    case Level::kWarning: return "Warning";
    case Level::kInfo: return "Info";
    case Level::kDebug: return "";
    case Level::kTrace: return "Console";
  }
  return "";
}

std::string FormatLocalTime(TimePoint t, std::string_view layout) {
  const std::optional<std::tm> local = LocalCalendarTime(t);
  if (!local) return {};
  char buf[128];
  // strftime returns 0 when the stamp does not fit in 128 bytes with its terminator, and the stamp
  // is then empty.
  const size_t n = std::strftime(buf, sizeof buf, std::string(layout).c_str(), &*local);
  return std::string(buf, n);
}

Result<std::string> AgentLogFormat::Format(const Entry& entry) {
  std::string line;
  if (auto st = FormatInto(entry, line); !st) return Fail(st.error());
  return line;
}

Status AgentLogFormat::FormatInto(const Entry& entry, std::string& out) {
  const int64_t second = std::chrono::floor<std::chrono::seconds>(entry.time.time_since_epoch()).count();
  // The stamp is remade only when there is none yet, the second has changed, or the layout has
  // changed; entries at 10:00:00.2 and 10:00:00.9 floor to the same second and share one stamp.
  if (stamp_.empty() || second != stampSecond_ || stampLayout_ != TimestampFormat) {
    stamp_ = FormatLocalTime(entry.time, TimestampFormat);
    stampSecond_ = second;
    stampLayout_ = TimestampFormat;
  }
  out.assign(stamp_);
  const std::string_view word = LevelWord(entry.level);
  // The 5 extra bytes are the blank, ": " and "\r\n".
  out.reserve(out.size() + word.size() + entry.message.size() + 5);
  out += ' ';
  out += word;
  out += ": ";
  out += entry.message;
  out += "\r\n";
  return Ok();
}

namespace {

// The entry's line by `formatter`, made at the first destination that asks.
Result<std::string_view> FormattedBy(Formatter& formatter, const Entry& entry) {
  if (entry.formattedBy != &formatter) {
    // Cleared before formatting, so a failed FormatInto leaves no claim on a half-written line and
    // the next destination formats it again.
    entry.formattedBy = nullptr;
    if (auto st = formatter.FormatInto(entry, entry.formatted); !st) return Fail(st.error());
    entry.formattedBy = &formatter;
  }
  return std::string_view(entry.formatted);
}

}  // namespace

Status WriterHook::Fire(const Entry& entry) {
  if (!Formatter || !Writer) return Fail(Error("destination without formatter or writer"));
  auto bytes = FormattedBy(*Formatter, entry);
  if (!bytes) return Fail(bytes.error());
  return Writer->Write(*bytes);
}

std::string FailedHookNotice(const Error& error) { return Sprintf("Failed to fire hook: %v\n", error); }

void LevelledLogger::SetLevel(Level level) {
  minLevel_ = level;
}

void LevelledLogger::SetFormatter(std::shared_ptr<Formatter> formatter) {
  formatter_ = std::move(formatter);
}

void LevelledLogger::SetOutput(std::shared_ptr<ByteWriter> out) {
  out_ = std::move(out);
}

void LevelledLogger::SetNoticeOutput(std::shared_ptr<ByteWriter> notices) {
  notices_ = std::move(notices);
}

void LevelledLogger::AddHook(std::shared_ptr<Hook> hook) {
  if (!hook) return;
  // The hook is listed once for each level it names; levels index the array by their enum value, 0
  // to 6.
  for (Level l : hook->Levels()) {
    auto& list = hooks_[static_cast<size_t>(l)];
    list.push_back(hook);
  }
}

void LevelledLogger::Log(Level level, std::string_view message) {
  Entry entry{clock_.Now(), level, message, nullptr, {}};
  // A larger value is less severe: with the default kInfo (4), debug (5) and trace (6) entries are
  // dropped.
  if (static_cast<int>(level) > static_cast<int>(minLevel_)) return;
  // Lends line_'s buffer to the entry; Restore swaps it back on every way out.
  entry.formatted.swap(line_);
  // Back into line_ on every way out: the memory serves the next line.
  struct Restore {
    std::string& from;
    std::string& to;
    ~Restore() { to.swap(from); }
  } restore{entry.formatted, line_};
  for (const auto& hook : hooks_[static_cast<size_t>(level)]) {
    if (auto fired = hook->Fire(entry); !fired) {
      // The notice stream is the last resort: if it fails too, nothing is left to tell.
      if (notices_) (void)notices_->Write(FailedHookNotice(fired.error()));
      break;
    }
  }
  if (out_ && formatter_) {
    // The main output has nobody to report to; a failed write there is dropped.
    if (auto bytes = FormattedBy(*formatter_, entry)) (void)out_->Write(*bytes);
  }
}

}  // namespace morvath::dependencies::logger
