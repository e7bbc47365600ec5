/*
 * Implements the WMI backend double. A query goes first to an optional test handler, then through
 * CallRecorder's scripted failures keyed by namespace|class, then to rows stored per key. Method
 * calls, shortcut writes and task listings are logged, each with whether COM was initialized at
 * the time. One mutex guards all scripted state and logs, and every CallRecorder call is made
 * before that lock is taken.
 */
#include "TestSupport/fake_wmi.h"

#include <cctype>

#include "Common/text/ascii.h"

namespace morvath::testing {

namespace {

// Only these four ASCII characters count as white space; any other byte, such as a vertical tab,
// stays part of a word.
bool IsWqlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The class name after FROM in a WQL text (any white space separates words).
std::string ClassOf(std::string_view wql) {
  // FROM is searched for in a lower-cased copy so it matches in any case, but the name is cut from
  // the original text and keeps its case. The indexes line up because ASCII lowering keeps each
  // byte in place.
  std::string lower = morvath::common::text::ToLowerAscii(wql);
  for (char& c : lower)
    if (IsWqlSpace(c)) c = ' ';
  // Example: in "SELECT * FROM Win32_Disk WHERE x", " from " is found at 8, so pos becomes 14 and
  // the name is "Win32_Disk". A text with no FROM between white space gives an empty name.
  std::size_t pos = lower.find(" from ");
  if (pos == std::string::npos) return {};
  // Steps past the six characters of " from "; any further white space is skipped by the loop
  // below.
  pos += 6;
  while (pos < wql.size() && IsWqlSpace(wql[pos])) ++pos;
  std::size_t end = pos;
  while (end < wql.size() && !IsWqlSpace(wql[end])) ++end;
  return std::string(wql.substr(pos, end - pos));
}

}  // namespace

// Namespaces compare case-blind and with either slash. QueryKey("Win32_Disk", "ROOT/CIMV2") gives
// "root\cimv2|win32_disk", and the default namespace gives "|win32_disk".
std::string FakeWmiBackend::QueryKey(std::string_view className, std::string_view ns) {
  std::string n = morvath::common::text::ToLowerAscii(ns);
  for (char& c : n)
    if (c == '/') c = '\\';
  return n + "|" + morvath::common::text::ToLowerAscii(className);
}

void FakeWmiBackend::SetRows(std::string_view className, std::vector<Value> rows, std::string_view ns) {
  const std::string key = QueryKey(className, ns);
  // Clears any failure that FailQuery scripted for this key, so the next query sees these rows.
  FailOperationOn("Query", key, std::nullopt);
  std::lock_guard lock(mu_);
  answers_[key] = std::move(rows);
}

void FakeWmiBackend::FailQuery(std::string_view className, Error err, std::string_view ns) {
  FailOperationOn("Query", QueryKey(className, ns), std::move(err));
}

std::vector<FakeWmiBackend::QueryCall> FakeWmiBackend::Queries() const {
  std::lock_guard lock(mu_);
  return queries_;
}

void FakeWmiBackend::SetComInit(morvath::sys::wmi::ComInit init) {
  std::lock_guard lock(mu_);
  init_ = std::move(init);
}

int FakeWmiBackend::InitializeCalls() const {
  std::lock_guard lock(mu_);
  return initCalls_;
}

int FakeWmiBackend::UninitializeCalls() const {
  std::lock_guard lock(mu_);
  return uninitCalls_;
}

void FakeWmiBackend::SetMethodResult(Value result) {
  std::lock_guard lock(mu_);
  methodResult_ = std::move(result);
}

std::vector<FakeWmiBackend::MethodCall> FakeWmiBackend::Methods() const {
  std::lock_guard lock(mu_);
  return methods_;
}

std::vector<FakeWmiBackend::ShortcutCall> FakeWmiBackend::Shortcuts() const {
  std::lock_guard lock(mu_);
  return shortcuts_;
}

void FakeWmiBackend::SetTaskPaths(std::string folder, std::vector<std::string> paths) {
  std::lock_guard lock(mu_);
  taskPaths_[std::move(folder)] = std::move(paths);
}

std::vector<std::string> FakeWmiBackend::TaskFolders() const {
  std::lock_guard lock(mu_);
  return taskFolders_;
}

void FakeWmiBackend::SetQueryHandler(QueryHandler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

Result<std::vector<Value>> FakeWmiBackend::Query(const std::string& wql, const std::vector<std::string>& connectArgs) {
  // The namespace is the second connection argument. With fewer than two arguments it is "", which
  // matches the default key of SetRows.
  const std::string ns = connectArgs.size() >= 2 ? connectArgs[1] : "";
  QueryHandler handler;
  {
    std::lock_guard lock(mu_);
    queries_.push_back({wql, connectArgs});
    // The handler is copied under the lock and called after the lock is released. A handler can
    // therefore call back into the fake, for example SetRows or Queries, without deadlocking on
    // the non-recursive mutex.
    handler = handler_;
  }
  if (handler) {
    // A handler answer returns before Record. The query still appears in Queries(), but scripted
    // failures for its class are neither checked nor recorded.
    if (auto answer = handler(wql, ns)) return *answer;
  }
  const std::string key = QueryKey(ClassOf(wql), ns);
  // The key is recorded as the first argument so that FailQuery's per-key failure matches; the WQL
  // text comes second.
  if (auto err = Record("Query", {key, wql})) return Fail(*err);
  std::lock_guard lock(mu_);
  auto it = answers_.find(key);
  // An unscripted class gives an empty row list, not an error.
  if (it == answers_.end()) return std::vector<Value>{};
  return it->second;
}

morvath::sys::wmi::ComInit FakeWmiBackend::InitializeCom() {
  std::lock_guard lock(mu_);
  ++initCalls_;
  // A failed start-up still counts as a call but does not raise the depth, so calls made after it
  // are logged as without COM.
  if (init_.state != morvath::sys::wmi::ComInit::State::kFailed) ++comDepth_;
  return init_;
}

void FakeWmiBackend::UninitializeCom() {
  std::lock_guard lock(mu_);
  ++uninitCalls_;
  // Each uninitialize lowers the depth by one; the flags logged by CallMethod and WriteShortcut
  // test for a depth above zero.
  --comDepth_;
}

Result<Value> FakeWmiBackend::CallMethod(const std::string& objectPath, const std::string& method,
                                         const std::vector<Value>& args) {
  // Recorded before the lock is taken, then logged even when failing, so Methods() lists failed
  // calls too.
  const MaybeError err = Record("CallMethod", {objectPath, method});
  std::lock_guard lock(mu_);
  methods_.push_back({objectPath, method, args, comDepth_ > 0});
  if (err) return Fail(*err);
  return methodResult_;
}

Status FakeWmiBackend::WriteShortcut(const std::string& shortcutPath, const std::string& targetPath,
                                     const std::string& arguments) {
  const MaybeError err = Record("WriteShortcut", {shortcutPath, targetPath, arguments});
  std::lock_guard lock(mu_);
  shortcuts_.push_back({shortcutPath, targetPath, arguments, comDepth_ > 0});
  if (err) return Fail(*err);
  return Ok();
}

Result<std::vector<std::string>> FakeWmiBackend::ListScheduledTaskPaths(const std::string& folderPath) {
  const MaybeError err = Record("ListScheduledTaskPaths", {folderPath});
  std::lock_guard lock(mu_);
  // The folder is logged before the failure check, so failing listings appear in TaskFolders(). An
  // unscripted folder lists nothing.
  taskFolders_.push_back(folderPath);
  if (err) return Fail(*err);
  auto it = taskPaths_.find(folderPath);
  return it == taskPaths_.end() ? std::vector<std::string>{} : it->second;
}

}  // namespace morvath::testing
