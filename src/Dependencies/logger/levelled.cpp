#include "Dependencies/logger/levelled.h"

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
  const size_t n = std::strftime(buf, sizeof buf, std::string(layout).c_str(), &*local);
  return std::string(buf, n);
}

Result<std::string> AgentLogFormat::Format(const Entry& entry) {
  std::string line = FormatLocalTime(entry.time, TimestampFormat);
  line.reserve(line.size() + entry.message.size() + 16);
  line += ' ';
  line += LevelWord(entry.level);
  line += ": ";
  line += entry.message;
  line += "\r\n";
  return line;
}

Status WriterHook::Fire(const Entry& entry) {
  if (!Formatter || !Writer) return Fail(Error("destination without formatter or writer"));
  auto bytes = Formatter->Format(entry);
  if (!bytes) return Fail(bytes.error());
  return Writer->Write(*bytes);
}

void LevelledLogger::SetLevel(Level level) {
  std::lock_guard lock(mu_);
  minLevel_ = level;
}

void LevelledLogger::SetFormatter(std::shared_ptr<Formatter> formatter) {
  std::lock_guard lock(mu_);
  formatter_ = std::move(formatter);
}

void LevelledLogger::SetOutput(std::shared_ptr<ByteWriter> out) {
  std::lock_guard lock(mu_);
  out_ = std::move(out);
}

void LevelledLogger::SetNoticeOutput(std::shared_ptr<ByteWriter> notices) {
  std::lock_guard lock(mu_);
  notices_ = std::move(notices);
}

void LevelledLogger::AddHook(std::shared_ptr<Hook> hook) {
  if (!hook) return;
  std::lock_guard lock(mu_);
  for (Level l : hook->Levels()) {
    auto& list = hooks_[static_cast<size_t>(l)];
    list.push_back(hook);
  }
}

void LevelledLogger::Log(Level level, std::string_view message) {
  Entry entry{clock_.Now(), level, std::string(message)};
  std::lock_guard lock(mu_);
  if (static_cast<int>(level) > static_cast<int>(minLevel_)) return;
  for (const auto& hook : hooks_[static_cast<size_t>(level)]) {
    if (auto fired = hook->Fire(entry); !fired) {
      // The notice stream is the last resort: if it fails too, nothing is left to tell.
      if (notices_) (void)notices_->Write(Sprintf("Failed to fire hook: %v\n", fired.error()));
      break;
    }
  }
  if (out_ && formatter_) {
    // The main output has nobody to report to; a failed write there is dropped.
    if (auto bytes = formatter_->Format(entry)) (void)out_->Write(*bytes);
  }
}

}  // namespace morvath::dependencies::logger
