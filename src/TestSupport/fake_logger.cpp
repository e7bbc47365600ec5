/*
 * Records each logged line with its kind, text and caller location under one mutex, and answers
 * test queries (lists, counts, substring checks, a text dump) under that same lock. Initialize and
 * CloseFiles pass through CallRecorder first, so a scripted failure returns before any state
 * changes. The one exception is that CloseFiles always marks the files released.
 */
#include "TestSupport/fake_logger.h"

#include <utility>

#include "Common/process/stop.h"

namespace morvath::testing {

using types::LogKind;

std::string_view LogKindName(LogKind kind) {
  switch (kind) {
    case LogKind::kBench: return "Bench";
    case LogKind::kClientError: return "ClientError";
    case LogKind::kConsole: return "Console";
    case LogKind::kCritical: return "Critical";
    case LogKind::kError: return "Error";
    case LogKind::kInfo: return "Info";
    case LogKind::kWarn: return "Warn";
  }
  // Reached only for a value outside the listed kinds.
  return "?";
}

void FakeLogger::Write(LogKind kind, std::string_view message, const std::source_location& where) {
  // A null file name from the location is stored as an empty string.
  LoggedLine l{kind, std::string(message), where.file_name() ? where.file_name() : "", where.line()};
  {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(l));
  }
  // As the real logger: tests that expect it install throwing stop hooks.
  if (kind == LogKind::kCritical) morvath::common::process::Exit(1);
}

Status FakeLogger::CloseFiles(types::FileSystem&) {
  // Recorded before the lock is taken, with the outcome held until the flag is cleared.
  const MaybeError err = Record("CloseFiles");
  std::lock_guard lock(mu_);
  // Like the real logger, the files are released even when closing reports errors.
  filesOpen_ = false;
  if (err) return Fail(*err);
  return Ok();
}

Status FakeLogger::Initialize(types::FileSystem&, types::AclManager*) {
  if (auto err = Record("Initialize")) return Fail(*err);
  std::lock_guard lock(mu_);
  filesOpen_ = true;
  return Ok();
}

std::vector<LoggedLine> FakeLogger::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::vector<std::string> FakeLogger::Messages(LogKind kind) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& l : lines_)
    if (l.kind == kind) out.push_back(l.message);
  return out;
}

bool FakeLogger::Contains(LogKind kind, std::string_view substring) const {
  std::lock_guard lock(mu_);
  for (const auto& l : lines_)
    if (l.kind == kind && l.message.find(substring) != std::string::npos) return true;
  return false;
}

bool FakeLogger::ContainsAny(std::string_view substring) const {
  std::lock_guard lock(mu_);
  for (const auto& l : lines_)
    if (l.message.find(substring) != std::string::npos) return true;
  return false;
}

size_t FakeLogger::Count(LogKind kind) const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& l : lines_)
    if (l.kind == kind) ++n;
  return n;
}

std::string FakeLogger::Dump() const {
  std::lock_guard lock(mu_);
  std::string out;
  for (const auto& l : lines_) {
    // Each line becomes, for example, "Error: disk full" followed by a newline.
    out += LogKindName(l.kind);
    out += ": ";
    out += l.message;
    out += '\n';
  }
  return out;
}

void FakeLogger::Clear() {
  std::lock_guard lock(mu_);
  lines_.clear();
}

// Uses CallRecorder's Count of an operation name, not the per-kind Count of logged lines.
int FakeLogger::InitializeCalls() const { return static_cast<int>(Count("Initialize")); }

int FakeLogger::CloseFilesCalls() const { return static_cast<int>(Count("CloseFiles")); }

bool FakeLogger::FilesOpen() const {
  std::lock_guard lock(mu_);
  return filesOpen_;
}

}  // namespace morvath::testing
