/*
 * Tests the agent logger from outside by routing its standard streams into in-memory sinks and its
 * files into a fake file system, with a fake clock fixing every time stamp. The LoggerTest fixture
 * builds a streams-only logger in SetUp. Each test then drives it through Initialize, CloseFiles
 * or SetupLogger and compares each destination's text with lines rebuilt from the same clock.
 * Critical lines and start-up failures end the process through stop hooks, which the tests turn
 * into ProcessStopped exceptions. Separate tests cover the levelled logger, its formatter and the
 * start-up helpers on their own.
 */
#include "Dependencies/logger/logger.h"

#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Common/config/paths.h"
#include "Common/json/json.h"
#include "Common/process/stop.h"
#include "Telemetry/private/telemetry_logger.h"
#include "TestSupport/fake_clock.h"
#include "TestSupport/fake_environment.h"
#include "TestSupport/fake_filesystem.h"
#include "TestSupport/fake_logger.h"
#include "TestSupport/test_paths.h"

namespace morvath::dependencies::logger {
namespace {

using testing::FakeClock;
using testing::FakeFileSystem;
using types::LogKind;

// A standard stream that keeps what it was given and can be told to fail.
class SinkWriter : public ByteWriter {
 public:
  Status Write(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    // Checked before appending, so while a failure is set the sink keeps no text and every write
    // reports the error; FailWith(std::nullopt) makes it work again.
    if (fail_) return Fail(*fail_);
    text_ += bytes;
    return Ok();
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    text_.clear();
  }
  void FailWith(MaybeError e) {
    std::lock_guard lock(mu_);
    fail_ = std::move(e);
  }

 private:
  std::mutex mu_;
  std::string text_;
  MaybeError fail_;
};

// A fixed instant: 2024-03-05 06:07:08.9 UTC.
TimePoint Instant() {
  return std::chrono::system_clock::from_time_t(1709618828) + std::chrono::milliseconds(900);
}

// What the line's time stamp must read, worked out with the C library directly.
std::string ExpectedStamp(TimePoint t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  // std::localtime makes the expected stamp follow the machine's time zone, as the logger's
  // local-time stamps must, so the comparison holds in any zone.
  const std::tm* tm = std::localtime(&secs);
  char buf[32];
  // strftime returns the count of characters it wrote, so the string holds exactly the stamp and
  // none of the buffer's unused tail.
  return std::string(buf, std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", tm));
}

class LoggerTest : public ::testing::Test {
 protected:
  morvath::telemetry::private_::ScopedTelemetry telemetry_;
  void SetUp() override {
    // Only the data folder exists at first, so Initialize still has to create the log folder
    // itself.
    fs_.AddDir(paths_.DataDir);
    // The fixture's clock and sinks are handed in through LoggerOptions, so every stamp comes from
    // the fake clock and nothing reaches the real process streams.
    logger_ = InitializeBaseStdoutStderrLogger({&clock_, out_, err_});
  }

  std::string Line(std::string_view word, std::string_view message) {
    // Built from the clock's current time, so it must be called while the clock still reads the
    // instant the line was written; the tests move the clock only between rounds.
    return ExpectedStamp(clock_.Now()) + " " + std::string(word) + ": " + std::string(message) + "\r\n";
  }
  // A missing file reads as "<missing>", so an absent file never equals an expected empty text.
  std::string File(const std::string& path) { return fs_.Contents(path).value_or("<missing>"); }
  // Where each destination's text stands, by name.
  std::map<std::string, std::string> Outputs() {
    // Missing files count as empty here, so the streams-only and closed states can expect "" from
    // every file.
    return {{"stdout", out_->Text()},
            {"stderr", err_->Text()},
            {"agent", fs_.Contents(paths_.AgentLogPath).value_or("")},
            {"bench", fs_.Contents(paths_.BenchLogPath).value_or("")},
            {"console", fs_.Contents(paths_.ConsoleLogPath).value_or("")},
            {"err", fs_.Contents(paths_.ErrLogPath).value_or("")}};
  }
  void ClearOutputs() {
    out_->Clear();
    err_->Clear();
    // Only files that already exist are emptied; AddFile on a missing path would create it and
    // change what a later Initialize finds.
    for (const auto& p : {paths_.AgentLogPath, paths_.BenchLogPath, paths_.ConsoleLogPath, paths_.ErrLogPath})
      if (fs_.Exists(p)) fs_.AddFile(p, "");
  }
  void Log(LogKind kind, const std::string& message) {
    switch (kind) {
      case LogKind::kBench: logger_->Bench(message); break;
      case LogKind::kClientError: logger_->ClientError(message); break;
      case LogKind::kConsole: logger_->Console(message); break;
      case LogKind::kError: logger_->Error(message); break;
      case LogKind::kInfo: logger_->Info(message); break;
      case LogKind::kWarn: logger_->Warn(message); break;
      case LogKind::kCritical: {
        // While these hooks are in scope, the exit a critical line ends with throws ProcessStopped
        // instead of ending the test run; code 1 with panic false marks an Exit rather than a
        // Panic.
        morvath::common::process::ScopedThrowingStopHooks hooks;
        try {
          logger_->Critical(message);
        } catch (const morvath::common::process::ProcessStopped& stop) {
          EXPECT_EQ(stop.code, 1);
          EXPECT_FALSE(stop.panic);
        }
        break;
      }
    }
  }

  morvath::common::config::ScopedPaths scopedPaths_{testing::TestPaths()};
  const morvath::common::config::PathValues& paths_ = *scopedPaths_;
  FakeClock clock_{Instant()};
  FakeFileSystem fs_{&clock_};
  std::shared_ptr<SinkWriter> out_ = std::make_shared<SinkWriter>();
  std::shared_ptr<SinkWriter> err_ = std::make_shared<SinkWriter>();
  std::unique_ptr<StandardLogger> logger_;
};

TEST_F(LoggerTest, LinesReachTheirDestinationsInEveryState) {
  enum class State { kStreams, kFiles, kClosed };
  // Each set names the destinations that must hold exactly one line in that state, and every other
  // destination must stay empty. A bench line has the empty word, so it reads "<stamp> : message".
  struct Case {
    LogKind kind;
    const char* word;
    std::set<std::string> streams, files, closed;
  } cases[] = {
      {LogKind::kInfo, "Info", {"stdout"}, {"stdout", "agent"}, {"stdout"}},
      {LogKind::kWarn, "Warning", {"stdout"}, {"stdout", "agent"}, {"stdout"}},
      {LogKind::kError, "Error", {"stderr"}, {"stderr", "agent", "err"}, {"stdout"}},
      {LogKind::kClientError, "Error", {"stderr"}, {"stderr", "agent", "err"}, {"stdout"}},
      {LogKind::kCritical, "Fatal", {"stderr"}, {"stderr", "agent"}, {"stdout"}},
      {LogKind::kConsole, "Console", {"stdout"}, {"stdout", "agent", "console"}, {"stdout"}},
      {LogKind::kBench, "", {"stdout"}, {"stdout", "bench"}, {"stdout"}},
  };
  // The states run in order on one logger: streams only, then files attached by Initialize, then
  // standard output only after CloseFiles.
  for (State state : {State::kStreams, State::kFiles, State::kClosed}) {
    if (state == State::kFiles) {
      ASSERT_TRUE(logger_->Initialize(fs_, nullptr));
    } else if (state == State::kClosed) {
      ASSERT_TRUE(logger_->CloseFiles(fs_));
    }
    for (const Case& c : cases) {
      ClearOutputs();
      const std::string message = std::string("line of ") + c.word;
      Log(c.kind, message);
      const auto& want = state == State::kStreams ? c.streams : state == State::kFiles ? c.files : c.closed;
      for (const auto& [name, text] : Outputs()) {
        const std::string label = "state " + std::to_string(static_cast<int>(state)) + ", " + message + ", " + name;
        EXPECT_EQ(text, want.contains(name) ? Line(c.word, message) : "") << label;
      }
    }
    // Moving the clock a full minute between states makes a stamp left over from an earlier state
    // fail to match.
    clock_.Advance(std::chrono::seconds(61));
  }
}

TEST_F(LoggerTest, BenchLineHasNoLevelWordAndMessagesAreNotTrimmed) {
  ASSERT_TRUE(logger_->Initialize(fs_, nullptr));
  // Debug lines go to bench.log and not to agent.log, whose hook lists no debug level, so the
  // agent file below holds only the two info lines.
  logger_->Benchf("%s took %d ms", "stage", 12);
  // Embedded and trailing newlines are kept as given and the line still ends with "\r\n"; Info()
  // with no arguments writes an empty message.
  logger_->Info("two\nlines\n");
  logger_->Info();
  const std::string stamp = ExpectedStamp(clock_.Now());
  EXPECT_EQ(File(paths_.BenchLogPath), stamp + " : stage took 12 ms\r\n");
  EXPECT_EQ(File(paths_.AgentLogPath), stamp + " Info: two\nlines\n\r\n" + stamp + " Info: \r\n");
}

TEST_F(LoggerTest, InitializeAppendsToExistingFilesAcrossCalls) {
  const std::string old = "2023-01-01 00:00:00 Info: from an earlier run\r\n";
  // A line already in the file must survive, since the files are only created where missing and
  // are opened for appending.
  fs_.AddFile(paths_.AgentLogPath, old);
  ASSERT_TRUE(logger_->Initialize(fs_, nullptr));
  logger_->Info("first");
  ASSERT_TRUE(logger_->CloseFiles(fs_));
  // Written while no files are attached, so it reaches standard output only and is absent from
  // agent.log below.
  logger_->Info("while closed");
  ASSERT_TRUE(logger_->Initialize(fs_, nullptr));
  logger_->Info("second");
  EXPECT_EQ(File(paths_.AgentLogPath), old + Line("Info", "first") + Line("Info", "second"));
  EXPECT_EQ(File(paths_.ErrLogPath), "");
}

TEST_F(LoggerTest, InitializeCreatesTheLogFolderAndItsMissingParents) {
  FakeFileSystem bare(&clock_);  // not even the data folder exists
  // The bare file system has no folders at all, so this passes only if the log folder is made with
  // every missing parent.
  ASSERT_TRUE(logger_->Initialize(bare, nullptr));
  for (const auto& p : {paths_.AgentLogPath, paths_.BenchLogPath, paths_.ConsoleLogPath, paths_.ErrLogPath})
    EXPECT_EQ(bare.Contents(p), std::optional<std::string>("")) << p;
  EXPECT_TRUE(bare.IsDir(paths_.LogDir));
  ASSERT_TRUE(logger_->CloseFiles(bare));
}

TEST_F(LoggerTest, InitializeFailuresLeaveTheLoggerAsItWas) {
  const Error boom("boom");
  struct Case {
    std::string op;
    std::string path;  // empty: the next call of op, wherever
    std::string message;
  } cases[] = {
      {"MkdirAll", "", "Failed to set up log folder: Failed to create log folder: boom"},
      {"Create", paths_.BenchLogPath,
       "Failed to set up log folder: Failed to create bench log file: Failed to create log file: boom"},
      {"Close", "", "Failed to set up log folder: Failed to create agent log file: Failed to close log file: boom"},
      {"OpenFile", paths_.AgentLogPath, "Failed to open agent log file: boom"},
      {"OpenFile", paths_.ConsoleLogPath, "Failed to open console log file: boom"},
      {"OpenFile", paths_.ErrLogPath, "Failed to open error log file: boom"},
  };
  // A fresh file system per case keeps one case's failure and leftover files out of the next.
  for (const Case& c : cases) {
    FakeFileSystem fs(&clock_);
    fs.AddDir(paths_.DataDir);
    // An unanchored Close failure hits the first Close that Initialize makes, the one after
    // creating agent.log, as the expected message shows.
    if (c.path.empty()) fs.FailNext(c.op, boom);
    else fs.FailOperationOn(c.op, c.path, boom);
    out_->Clear();
    auto s = logger_->Initialize(fs, nullptr);
    ASSERT_FALSE(s) << c.message;
    EXPECT_EQ(s.error().Message(), c.message);
    for (const auto& p : {paths_.AgentLogPath, paths_.BenchLogPath, paths_.ConsoleLogPath, paths_.ErrLogPath})
      EXPECT_EQ(fs.OpenHandles(p), 0) << c.message << " " << p;
    // The logger kept its streams-only set-up, so the line reaches standard output and never
    // agent.log, even where that file was opened.
    logger_->Info("still streams only");
    EXPECT_EQ(out_->Text(), Line("Info", "still streams only"));
    EXPECT_EQ(fs.Contents(paths_.AgentLogPath).value_or(""), "") << c.message;
  }
}

TEST_F(LoggerTest, CloseFilesCollectsEveryFailureAndStillSwitchesToStandardOutput) {
  ASSERT_TRUE(logger_->Initialize(fs_, nullptr));
  fs_.FailOperationOn("Sync", paths_.AgentLogPath, Error("no sync"));
  fs_.FailOperationOn("Close", paths_.ErrLogPath, Error("no close"));
  auto s = logger_->CloseFiles(fs_);
  ASSERT_FALSE(s);
  // Failures are joined with newlines in the order the files are handled, agent first, so the sync
  // failure comes before err.log's close failure.
  EXPECT_EQ(s.error().Message(), "Error syncing agent log: no sync\nError closing err log: no close");
  fs_.ClearFailures();
  // Only the three files whose close succeeded are checked.
  for (const auto& p : {paths_.AgentLogPath, paths_.BenchLogPath, paths_.ConsoleLogPath})
    EXPECT_EQ(fs_.OpenHandles(p), 0) << p;
  // Closing again has no files left to close.
  EXPECT_TRUE(logger_->CloseFiles(fs_));
  ClearOutputs();
  // After CloseFiles every level, error included, goes to standard output, so standard error and
  // err.log stay empty.
  logger_->Errorf("after %s", "close");
  EXPECT_EQ(out_->Text(), Line("Error", "after close"));
  EXPECT_EQ(err_->Text(), "");
  EXPECT_EQ(File(paths_.ErrLogPath), "");
}

TEST_F(LoggerTest, FailingDestinationStopsOnlyThatLinesLaterDestinations) {
  ASSERT_TRUE(logger_->Initialize(fs_, nullptr));
  // agent.log's hook runs before err.log's, so its failed write keeps this line from err.log,
  // while the stderr stream hook, which runs earlier, still gets it.
  fs_.FailOperationOn("WriteString", paths_.AgentLogPath, Error("disk full"));
  logger_->Error("lost after agent.log");
  // The failure appears as a notice on standard error after the line itself.
  EXPECT_EQ(err_->Text(), Line("Error", "lost after agent.log") + "Failed to fire hook: disk full\n");
  EXPECT_EQ(File(paths_.ErrLogPath), "");

  fs_.ClearFailures();
  ClearOutputs();
  // With the failure cleared both files get the line, so a failed write does not detach a file.
  logger_->Error("delivered");
  EXPECT_EQ(File(paths_.AgentLogPath), Line("Error", "delivered"));
  EXPECT_EQ(File(paths_.ErrLogPath), Line("Error", "delivered"));
}

TEST_F(LoggerTest, FailingStandardStreamNeverCostsTheFilesTheirLine) {
  // A service's child can be handed standard handles that fail every write;
  // the files, which are read after a boot, must still get every line, and
  // the failure is told where it can be shown: on a working standard error.
  const std::string out = "broken pipe", err = "invalid handle";
  struct Case {
    bool stdoutFails, stderrFails;
  } cases[] = {{true, false}, {false, true}, {true, true}};
  ASSERT_TRUE(logger_->Initialize(fs_, nullptr));
  for (const Case& c : cases) {
    const std::string label = std::string("stdout ") + (c.stdoutFails ? "fails" : "works") + ", stderr " +
                              (c.stderrFails ? "fails" : "works");
    ClearOutputs();
    out_->FailWith(c.stdoutFails ? MaybeError(Error(out)) : std::nullopt);
    err_->FailWith(c.stderrFails ? MaybeError(Error(err)) : std::nullopt);
    Log(LogKind::kInfo, "info");
    Log(LogKind::kConsole, "console");
    Log(LogKind::kBench, "bench");
    Log(LogKind::kError, "error");
    Log(LogKind::kCritical, "fatal");
    out_->FailWith(std::nullopt);
    err_->FailWith(std::nullopt);

    // The files get every line in each case, however the streams behave.
    EXPECT_EQ(File(paths_.AgentLogPath),
              Line("Info", "info") + Line("Console", "console") + Line("Error", "error") + Line("Fatal", "fatal"))
        << label;
    EXPECT_EQ(File(paths_.ConsoleLogPath), Line("Console", "console")) << label;
    EXPECT_EQ(File(paths_.BenchLogPath), Line("", "bench")) << label;
    EXPECT_EQ(File(paths_.ErrLogPath), Line("Error", "error")) << label;

    // Each of the three stdout-bound lines leaves one notice on a working standard error, before
    // the error and fatal lines, hence the notice three times first.
    const std::string notice = c.stdoutFails ? "Failed to fire hook: " + out + "\n" : "";
    EXPECT_EQ(out_->Text(), c.stdoutFails ? "" : Line("Info", "info") + Line("Console", "console") + Line("", "bench"))
        << label;
    // A failing standard error shows nothing: a notice about it would go to the same stream, and
    // StreamHook skips that case.
    EXPECT_EQ(err_->Text(), c.stderrFails ? "" : notice + notice + notice + Line("Error", "error") + Line("Fatal", "fatal"))
        << label;
  }
}

TEST_F(LoggerTest, ErrorLinesRecordTelemetryWithTheCallersLocation) {
  const std::string telemetryPath = paths_.TelemetryLogPath;
  testing::FakeRuntime runtime;
  fs_.AddDir(paths_.LogDir);
  ASSERT_TRUE(telemetry::private_::InitializeTelemetry(fs_, nullptr, runtime, telemetryPath));
  // Decodes the whole telemetry file as one entry and returns the named event's value, or "<bad
  // record>" when it does not decode.
  auto value = [&](std::string_view name) {
    auto e = morvath::common::json::Decode<telemetry::private_::TelemetryEntry>(File(telemetryPath));
    EXPECT_TRUE(e);
    return e ? e->GetEventValue(name) : std::string("<bad record>");
  };

  logger_->ClientError("client did wrong");
  logger_->Warn("just a warning");
  // ClientError maps to the error level but is neither Error nor Critical, so it records nothing,
  // and neither does a warning.
  EXPECT_EQ(value("AgentCommandErrorCode"), "0");
  EXPECT_EQ(value("AgentErrorLocation"), "");

  // The recorded location must be the line of the Errorf call just below, taken from the
  // source_location passed down to Write.
  const unsigned line = std::source_location::current().line() + 1;
  logger_->Errorf("failed: %v", 3);
  logger_->Error("a later one");
  EXPECT_EQ(value("AgentCommandErrorCode"), "1");
  // The test expects the first error's location to remain after the later Error line.
  EXPECT_EQ(value("AgentErrorLocation"), "logger_test.cpp:" + std::to_string(line));
}

TEST_F(LoggerTest, CriticalWritesItsLineThenEndsTheProcessThroughTheStopHook) {
  const std::string telemetryPath = paths_.TelemetryLogPath;
  testing::FakeRuntime runtime;
  fs_.AddDir(paths_.LogDir);
  ASSERT_TRUE(telemetry::private_::InitializeTelemetry(fs_, nullptr, runtime, telemetryPath));
  ASSERT_TRUE(logger_->Initialize(fs_, nullptr));
  morvath::common::process::ScopedThrowingStopHooks hooks;
  bool after = false;
  unsigned line = 0;
  try {
    line = std::source_location::current().line() + 1;
    logger_->Criticalf("cannot go on: %s", "state lost");
    after = true;
  } catch (const morvath::common::process::ProcessStopped& stop) {
    EXPECT_EQ(stop.code, 1);
  }
  // Exit throws from inside Write after the line is logged, so the statement after Criticalf never
  // runs.
  EXPECT_FALSE(after);
  EXPECT_EQ(err_->Text(), Line("Fatal", "cannot go on: state lost"));
  EXPECT_EQ(File(paths_.AgentLogPath), Line("Fatal", "cannot go on: state lost"));
  // A fatal line goes to agent.log but not to err.log, whose hook lists only the error level.
  EXPECT_EQ(File(paths_.ErrLogPath), "");
  auto e = morvath::common::json::Decode<telemetry::private_::TelemetryEntry>(File(telemetryPath));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->GetEventValue("AgentCommandErrorCode"), "1");
  EXPECT_EQ(e->GetEventValue("AgentErrorLocation"), "logger_test.cpp:" + std::to_string(line));
}

TEST_F(LoggerTest, SetupLoggerUsesTheGivenEntryAndFiles) {
  auto sink = std::make_shared<SinkWriter>();
  auto inner = std::make_shared<LevelledLogger>(clock_);
  inner->SetLevel(Level::kTrace);
  inner->AddHook(std::make_shared<WriterHook>(sink, std::vector{Level::kInfo}, std::make_shared<AgentLogFormat>()));
  fs_.AddFile(R"(C:\x\a.log)", "");
  auto file = fs_.OpenFile(R"(C:\x\a.log)", types::kWriteOnly | types::kAppend, 0644);
  ASSERT_TRUE(file);
  const int callsBefore = static_cast<int>(fs_.Calls().size());
  // The three null handles are stored as given; CloseFiles later skips them and closes only a.log.
  logger_->SetupLogger(inner, *file, nullptr, nullptr, nullptr);
  // An unchanged call count shows that SetupLogger itself makes no file system call.
  EXPECT_EQ(static_cast<int>(fs_.Calls().size()), callsBefore);
  logger_->Info("to the sink");
  // The given entry has a single info hook, so an error line reaches no destination, not even the
  // standard streams.
  logger_->Error("to nobody");
  EXPECT_EQ(sink->Text(), Line("Info", "to the sink"));
  EXPECT_EQ(out_->Text() + err_->Text(), "");
  ASSERT_TRUE(logger_->CloseFiles(fs_));
  EXPECT_EQ(fs_.OpenHandles(R"(C:\x\a.log)"), 0);
}

TEST_F(LoggerTest, LinesFromManyThreadsStayWhole) {
  ASSERT_TRUE(logger_->Initialize(fs_, nullptr));
  constexpr int kThreads = 8, kLines = 200;
  {
    // The jthreads join when the vector leaves this block, so every line is written before the
    // file is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) {
          // Odd i writes an info line, even i a console (trace) line; both levels go to agent.log
          // and to standard output.
          if (i % 2) logger_->Infof("thread %d line %d %s", t, i, std::string(40, 'x'));
          else logger_->Console("thread", t, "line", i);
        }
      });
    }
  }
  const std::string text = File(paths_.AgentLogPath);
  std::map<std::string, int> seen;
  size_t pos = 0, count = 0;
  // The clock never moves here, so all 8 × 200 = 1600 lines carry the same stamp.
  const std::string stamp = ExpectedStamp(clock_.Now());
  while (pos < text.size()) {
    const size_t end = text.find("\r\n", pos);
    ASSERT_NE(end, std::string::npos);
    const std::string line = text.substr(pos, end - pos);
    // A line split by another thread's write would not start with the stamp and a level word and
    // fails here.
    ASSERT_TRUE(line.starts_with(stamp + " Info: thread ") || line.starts_with(stamp + " Console: thread")) << line;
    ++count;
    pos = end + 2;
  }
  EXPECT_EQ(count, size_t{kThreads * kLines});
  // Standard output gets the same lines through the same formatter, so its text must be exactly as
  // long as agent.log's.
  EXPECT_EQ(out_->Text().size(), text.size());
}

TEST(LevelledLoggerTest, MinimumLevelAndMainOutput) {
  FakeClock clock(Instant());
  auto out = std::make_shared<SinkWriter>();
  LevelledLogger l(clock);
  l.SetOutput(out);
  // With warning as the minimum, info and debug are dropped while error and panic pass.
  l.SetLevel(Level::kWarning);
  l.Log(Level::kInfo, "dropped");
  l.Log(Level::kDebug, "dropped");
  l.Log(Level::kError, "kept");
  l.Log(Level::kPanic, "kept too");
  const std::string stamp = ExpectedStamp(Instant());
  EXPECT_EQ(out->Text(), stamp + " Error: kept\r\n" + stamp + " Panic: kept too\r\n");
}

TEST(LevelledLoggerTest, TimeStampIsLocalTimeToTheSecond) {
  for (TimePoint t : {Instant(), std::chrono::system_clock::from_time_t(0) + std::chrono::hours(24 * 366 * 30),
                      std::chrono::system_clock::from_time_t(1735689599)}) {
    // Each instant's stamp must match the C library's local-time formatting.
    EXPECT_EQ(FormatLocalTime(t, kAgentTimestampFormat), ExpectedStamp(t));
  }
}

TEST(LevelledLoggerTest, OneFormatterStampsEachLineWithItsOwnSecond) {
  // The formatter keeps the stamp of the last second it formatted: lines in
  // the same second, the next one, an earlier one and another layout must
  // each show their own time.
  AgentLogFormat format;
  const TimePoint t = Instant();
  struct Case {
    TimePoint at;
    const char* layout;
  } cases[] = {
      {t, "%Y-%m-%d %H:%M:%S"},
      {t + std::chrono::milliseconds(50), "%Y-%m-%d %H:%M:%S"},
      {t + std::chrono::milliseconds(100), "%Y-%m-%d %H:%M:%S"},
      {t + std::chrono::hours(5), "%Y-%m-%d %H:%M:%S"},
      {t - std::chrono::seconds(1), "%Y-%m-%d %H:%M:%S"},
      {t - std::chrono::seconds(1), "%H:%M"},
      {t - std::chrono::seconds(1), "%Y-%m-%d %H:%M:%S"},
  };
  // The layout changes on the same formatter between cases, so a stamp kept from an earlier second
  // or layout would show as a mismatch.
  for (const Case& c : cases) {
    format.TimestampFormat = c.layout;
    auto line = format.Format(Entry{c.at, Level::kInfo, "m", nullptr, {}});
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, FormatLocalTime(c.at, c.layout) + " Info: m\r\n") << c.layout;
  }
  // Back to the agent layout at the first instant, after the earlier cases changed both time and
  // layout.
  EXPECT_EQ(*format.Format(Entry{t, Level::kInfo, "m", nullptr, {}}), ExpectedStamp(t) + " Info: m\r\n");
}

TEST(FileLoggerStart, OpensTheFilesOrEndsTheProcessWithCode2) {
  FakeFileSystem fs;
  testing::FakeLogger logger;
  InitializeFileLogger(logger, fs, nullptr);
  EXPECT_TRUE(logger.FilesOpen());

  testing::FakeLogger broken;
  broken.FailOperation("Initialize", Error("access denied"));
  morvath::common::process::ScopedThrowingStopHooks hooks;
  try {
    // With the throwing stop hooks, the panic arrives as ProcessStopped carrying code 2 and the
    // wrapped message.
    InitializeFileLogger(broken, fs, nullptr);
    FAIL() << "the process went on";
  } catch (const morvath::common::process::ProcessStopped& stopped) {
    EXPECT_EQ(stopped.code, 2);
    EXPECT_EQ(stopped.message, "Failed to initialize the log files: access denied");
  }

  // The form for a command that goes on without its files.
  auto tried = TryInitializeFileLogger(broken, fs, nullptr);
  ASSERT_FALSE(tried);
  EXPECT_EQ(tried.error().Message(), "Failed to initialize the log files: access denied");
  // The %w wrapping keeps the logger's own error as the single cause.
  EXPECT_EQ(tried.error().Causes().size(), 1u);
  EXPECT_TRUE(TryInitializeFileLogger(logger, fs, nullptr));
}

}  // namespace
}  // namespace morvath::dependencies::logger
