#include "Dependencies/logger/logger.h"

#include <array>
#include <utility>

#include "Common/config/paths.h"
#include "Common/process/stop.h"
#include "Dependencies/logger/stream_writer.h"
#include "Telemetry/telemetry.h"
#include "Types/format.h"

namespace morvath::dependencies::logger {
namespace {

using types::FileHandle;
using types::FileSystem;
using types::LogKind;

// Appends each whole line to an open log file, looping over short writes so a
// line is never left half written while the write calls succeed.
class FileWriter final : public ByteWriter {
 public:
  FileWriter(FileSystem& fs, FileHandle file) : fs_(fs), file_(std::move(file)) {}
  Status Write(std::string_view bytes) override {
    while (!bytes.empty()) {
      auto n = fs_.WriteString(file_, bytes);
      if (!n) return Fail(n.error());
      if (*n == 0 || *n > bytes.size()) return Fail(Error("write " + fs_.Name(file_) + ": short write"));
      bytes.remove_prefix(*n);
    }
    return Ok();
  }

 private:
  FileSystem& fs_;
  FileHandle file_;
};

// The standard streams are a courtesy; the log files are what an
// administrator reads after a boot. A stream that fails (a service's child can
// be handed handles that fail every write) says so on standard error, unless
// that is the failing stream, and lets the line go on to the files. A failing
// file still keeps its line from the destinations after it.
class StreamHook final : public Hook {
 public:
  StreamHook(std::shared_ptr<ByteWriter> stream, std::vector<Level> levels, std::shared_ptr<Formatter> formatter,
             std::shared_ptr<ByteWriter> notices)
      : inner_(std::move(stream), std::move(levels), std::move(formatter)), notices_(std::move(notices)) {}

  std::vector<Level> Levels() const override { return inner_.Levels(); }
  Status Fire(const Entry& entry) override {
    if (auto fired = inner_.Fire(entry); !fired && notices_ && notices_ != inner_.Writer) {
      (void)notices_->Write(FailedHookNotice(fired.error()));
    }
    return Ok();
  }

 private:
  WriterHook inner_;
  std::shared_ptr<ByteWriter> notices_;
};

struct LogFileSpec {
  std::string path;
  std::string_view createFailed;
  std::string_view openFailed;
};

// In the order the files are set up and opened.
std::array<LogFileSpec, 4> LogFiles() {
  const auto& p = morvath::common::config::Paths();
  return {
      LogFileSpec{p.AgentLogPath, "Failed to create agent log file: %w", "Failed to open agent log file: %w"},
      LogFileSpec{p.BenchLogPath, "Failed to create bench log file: %w", "Failed to open bench log file: %w"},
      LogFileSpec{p.ConsoleLogPath, "Failed to create console log file: %w", "Failed to open console log file: %w"},
      LogFileSpec{p.ErrLogPath, "Failed to create error log file: %w", "Failed to open error log file: %w"},
  };
}

Status CreateIfMissing(FileSystem& fs, const std::string& path) {
  auto st = fs.Stat(path);
  if (st || !fs.IsNotExist(st.error())) return Ok();
  auto file = fs.Create(path);
  if (!file) return Fail(Errorf("Failed to create log file: %w", file.error()));
  if (auto closed = fs.Close(*file); !closed) return Fail(Errorf("Failed to close log file: %w", closed.error()));
  return Ok();
}

Status SetUpLogFolder(FileSystem& fs, const std::array<LogFileSpec, 4>& files) {
  const std::string& dir = morvath::common::config::Paths().LogDir;
  if (auto st = fs.Stat(dir); !st && fs.IsNotExist(st.error())) {
    // All parents too: on a fresh machine the data folder does not exist yet,
    // and the start-up that would create it runs only after the logs are open.
    if (auto made = fs.MkdirAll(dir, 0777); !made) return Fail(Errorf("Failed to create log folder: %w", made.error()));
  }
  for (const auto& f : files) {
    if (auto made = CreateIfMissing(fs, f.path); !made) {
      return Fail(Errorf(f.createFailed, made.error()));
    }
  }
  return Ok();
}

}  // namespace

Level LevelOf(LogKind kind) {
  switch (kind) {
    case LogKind::kBench: return Level::kDebug;
    case LogKind::kClientError: return Level::kError;
    case LogKind::kConsole: return Level::kTrace;
    case LogKind::kCritical: return Level::kFatal;
    case LogKind::kError: return Level::kError;
    case LogKind::kInfo: return Level::kInfo;
    case LogKind::kWarn: return Level::kWarning;
  }
  return Level::kInfo;
}

StandardLogger::StandardLogger(LoggerOptions options)
    : clock_(options.clock ? *options.clock : ownClock_),
      stdout_(options.stdoutWriter ? std::move(options.stdoutWriter) : StdoutWriter()),
      stderr_(options.stderrWriter ? std::move(options.stderrWriter) : StderrWriter()),
      format_(std::make_shared<AgentLogFormat>()),
      inner_(NewBaseLogger()) {}

std::shared_ptr<LevelledLogger> StandardLogger::NewBaseLogger() const {
  auto l = std::make_shared<LevelledLogger>(clock_);
  l->SetLevel(Level::kTrace);
  l->SetFormatter(format_);
  l->SetOutput(nullptr);
  l->SetNoticeOutput(stderr_);
  l->AddHook(std::make_shared<StreamHook>(
      stdout_, std::vector{Level::kWarning, Level::kInfo, Level::kDebug, Level::kTrace}, format_, stderr_));
  l->AddHook(
      std::make_shared<StreamHook>(stderr_, std::vector{Level::kPanic, Level::kFatal, Level::kError}, format_, stderr_));
  return l;
}

void StandardLogger::Write(LogKind kind, std::string_view message, const std::source_location& where) {
  if (kind == LogKind::kError || kind == LogKind::kCritical) {
    // Telemetry is a side note of the line: when it cannot be recorded the
    // line is still written, and logging that failure would come back here.
    (void)telemetry::SendTelemetryInt("AgentCommandErrorCode", 1);
    (void)telemetry::SendErrorLocation(where);
  }
  {
    std::lock_guard lock(mu_);
    inner_->Log(LevelOf(kind), message);
  }
  if (kind == LogKind::kCritical) morvath::common::process::Exit(1);
}

Status StandardLogger::Initialize(FileSystem& fs, types::AclManager*) {
  const auto files = LogFiles();
  if (auto setUp = SetUpLogFolder(fs, files); !setUp) {
    return Fail(morvath::Errorf("Failed to set up log folder: %w", setUp.error()));
  }

  std::array<FileHandle, 4> open;
  for (size_t i = 0; i < files.size(); ++i) {
    auto f = fs.OpenFile(files[i].path, types::kWriteOnly | types::kAppend, 0644);
    if (!f) {
      // Nothing is attached; release what was opened so far. The open
      // failure is what the caller needs to hear, not a close after it.
      for (size_t j = 0; j < i; ++j) (void)fs.Close(open[j]);
      return Fail(morvath::Errorf(files[i].openFailed, f.error()));
    }
    open[i] = *f;
  }
  auto& [agent, bench, console, err] = open;

  // One formatter for the streams and the files, so a line is formatted once.
  auto l = NewBaseLogger();
  const auto& format = format_;
  l->AddHook(std::make_shared<WriterHook>(std::make_shared<FileWriter>(fs, bench), std::vector{Level::kDebug}, format));
  l->AddHook(std::make_shared<WriterHook>(
      std::make_shared<FileWriter>(fs, agent),
      std::vector{Level::kFatal, Level::kError, Level::kWarning, Level::kInfo, Level::kTrace}, format));
  l->AddHook(std::make_shared<WriterHook>(std::make_shared<FileWriter>(fs, console), std::vector{Level::kTrace}, format));
  l->AddHook(std::make_shared<WriterHook>(std::make_shared<FileWriter>(fs, err), std::vector{Level::kError}, format));

  SetupLogger(std::move(l), agent, bench, console, err);
  return Ok();
}

void StandardLogger::SetupLogger(std::shared_ptr<LevelledLogger> inner, FileHandle agentLog, FileHandle benchLog,
                                 FileHandle consoleLog, FileHandle errLog) {
  std::lock_guard lock(mu_);
  inner_ = std::move(inner);
  agentLog_ = std::move(agentLog);
  benchLog_ = std::move(benchLog);
  consoleLog_ = std::move(consoleLog);
  errLog_ = std::move(errLog);
}

Status StandardLogger::CloseFiles(FileSystem& fs) {
  std::lock_guard lock(mu_);
  const std::pair<const char*, FileHandle*> files[] = {
      {"agent", &agentLog_}, {"bench", &benchLog_}, {"console", &consoleLog_}, {"err", &errLog_}};
  std::vector<morvath::Error> failures;
  for (const auto& [name, file] : files) {
    if (!*file) continue;
    if (auto synced = fs.Sync(*file); !synced) failures.push_back(morvath::Errorf("Error syncing %s log: %w", name, synced.error()));
    if (auto closed = fs.Close(*file); !closed) failures.push_back(morvath::Errorf("Error closing %s log: %w", name, closed.error()));
    file->reset();
  }

  auto l = std::make_shared<LevelledLogger>(clock_);
  l->SetLevel(Level::kTrace);
  l->SetFormatter(format_);
  l->SetNoticeOutput(stderr_);
  l->SetOutput(stdout_);
  inner_ = std::move(l);

  if (failures.empty()) return Ok();
  std::string joined;
  for (const morvath::Error& e : failures) {
    if (!joined.empty()) joined += '\n';
    joined += e.Message();
  }
  morvath::Error out(std::move(joined));
  out.SetKind("*errors.joinError");
  for (const morvath::Error& e : failures) out.AddCause(e);
  return Fail(std::move(out));
}

std::unique_ptr<StandardLogger> InitializeBaseStdoutStderrLogger(LoggerOptions options) {
  return std::make_unique<StandardLogger>(std::move(options));
}

Status TryInitializeFileLogger(types::Logger& logger, types::FileSystem& fs, types::AclManager* acl) {
  if (auto opened = logger.Initialize(fs, acl); !opened) {
    return Fail(Errorf("Failed to initialize the log files: %w", opened.error()));
  }
  return Ok();
}

void InitializeFileLogger(types::Logger& logger, types::FileSystem& fs, types::AclManager* acl) {
  if (auto opened = TryInitializeFileLogger(logger, fs, acl); !opened) {
    morvath::common::process::Panic(opened.error().Message());
  }
}

}  // namespace morvath::dependencies::logger
