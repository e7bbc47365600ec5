// The logger over real files and the real standard handles.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "Common/config/paths.h"
#include "Common/fs/standard_file.h"
#include "Common/process/env.h"
#include "Common/win/unique_any_win.h"
#include "Dependencies/logger/logger.h"
#include "Dependencies/logger/stamp_clock.h"
#include "Telemetry/private/telemetry_logger.h"
#include "TestSupport/child_test_win.h"
#include "TestSupport/scratch_folder_win.h"

namespace morvath::dependencies::logger {
namespace {

constexpr std::string_view kChildDirVar = "MORVATH_LOGGER_TEST_CHILD_DIR";
constexpr int kKilledChildLines = 100;

morvath::common::config::PathValues PathsUnder(const std::string& dataDir) {
  morvath::common::config::PathValues p = morvath::common::config::Paths();
  p.DataDir = dataDir;
  p.LogDir = morvath::common::config::JoinPath({dataDir, "log"});
  p.AgentLogPath = morvath::common::config::JoinPath({p.LogDir, "agent.log"});
  p.BenchLogPath = morvath::common::config::JoinPath({p.LogDir, "bench.log"});
  p.ConsoleLogPath = morvath::common::config::JoinPath({p.LogDir, "console.log"});
  p.ErrLogPath = morvath::common::config::JoinPath({p.LogDir, "err.log"});
  p.TelemetryLogPath = morvath::common::config::JoinPath({p.LogDir, "telemetry.log"});
  return p;
}

// Points the standard handle elsewhere for the lifetime of the object.
class ScopedStdHandle {
 public:
  ScopedStdHandle(DWORD which, HANDLE h) : which_(which), old_(::GetStdHandle(which)) { ::SetStdHandle(which, h); }
  ~ScopedStdHandle() { ::SetStdHandle(which_, old_); }

 private:
  DWORD which_;
  HANDLE old_;
};

class LoggerWinTest : public ::testing::Test {
 protected:
  morvath::telemetry::private_::ScopedTelemetry telemetry_;
  void SetUp() override {
    dir_ = morvath::testing::MakeScratchFolder("morvath-logger");
    paths_ = PathsUnder(morvath::common::config::JoinPath({dir_, "Talvern", "Morvath"}));
    scopedPaths_.emplace(paths_);
  }
  void TearDown() override {
    scopedPaths_.reset();
    morvath::testing::RemoveScratchFolder(dir_);  // clean-up only: a leftover folder fails no test
  }
  std::string Read(const std::string& path) {
    auto r = fs_.ReadFile(path);
    return r ? *r : "<" + r.error().Message() + ">";
  }

  morvath::common::fs::StandardFile fs_;
  morvath::common::config::PathValues paths_;
  std::optional<morvath::common::config::ScopedPaths> scopedPaths_;
  std::string dir_;
};

// Only the level word and message part; the time stamp is checked elsewhere.
std::string Strip(const std::string& text) {
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find("\r\n", pos);
    if (end == std::string::npos) end = text.size();
    out += text.substr(std::min(pos + 20, end), end - std::min(pos + 20, end)) + "|";
    pos = end + 2;
  }
  return out;
}

TEST_F(LoggerWinTest, AppendsAcrossInitializeCallsWithCrLfLines) {
  // The data folder does not exist yet: the log folder is created with its parents.
  auto logger = InitializeBaseStdoutStderrLogger();
  ASSERT_TRUE(logger->Initialize(fs_, nullptr));
  logger->Info("first run");
  logger->Console("console line");
  logger->Bench("bench line");
  ASSERT_TRUE(logger->CloseFiles(fs_));
  logger->Info("only on standard output");

  auto second = InitializeBaseStdoutStderrLogger();
  ASSERT_TRUE(second->Initialize(fs_, nullptr));
  second->ClientError("second run");
  // Initialize again while open: the new files take over, the old handles go.
  ASSERT_TRUE(second->Initialize(fs_, nullptr));
  second->Warn("third");
  ASSERT_TRUE(second->CloseFiles(fs_));

  EXPECT_EQ(Strip(Read(paths_.AgentLogPath)), "Info: first run|Console: console line|Error: second run|Warning: third|");
  EXPECT_EQ(Strip(Read(paths_.ConsoleLogPath)), "Console: console line|");
  EXPECT_EQ(Strip(Read(paths_.BenchLogPath)), ": bench line|");
  EXPECT_EQ(Strip(Read(paths_.ErrLogPath)), "Error: second run|");
  const std::string agent = Read(paths_.AgentLogPath);
  EXPECT_EQ(agent.find("\r\r"), std::string::npos);
  EXPECT_TRUE(agent.ends_with("Warning: third\r\n"));
  // The files could be deleted now: nothing holds them open.
  EXPECT_TRUE(fs_.Delete(paths_.AgentLogPath));
}

TEST_F(LoggerWinTest, StandardOutputGetsTheLineBytesUnchanged) {
  ASSERT_TRUE(fs_.MkdirAll(dir_, 0777));
  const std::string outPath = morvath::common::config::JoinPath({dir_, "stdout.txt"});
  {
    morvath::common::win::UniqueHandle out(::CreateFileW(morvath::common::win::Wide(outPath).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                        CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(out);
    ScopedStdHandle redirect(STD_OUTPUT_HANDLE, out.get());
    auto logger = InitializeBaseStdoutStderrLogger();
    logger->Info("raw line");
    logger->Info("déjà vu");
  }
  const std::string text = Read(outPath);
  EXPECT_EQ(Strip(text), "Info: raw line|Info: déjà vu|");
  EXPECT_EQ(text.find("\r\r"), std::string::npos) << text;
}

TEST_F(LoggerWinTest, MissingStandardHandlesDoNotKeepLinesFromTheFiles) {
  auto logger = InitializeBaseStdoutStderrLogger();
  ASSERT_TRUE(logger->Initialize(fs_, nullptr));
  {
    ScopedStdHandle noOut(STD_OUTPUT_HANDLE, nullptr);
    ScopedStdHandle noErr(STD_ERROR_HANDLE, INVALID_HANDLE_VALUE);
    logger->Info("no console");
    logger->ClientError("no console either");
  }
  ASSERT_TRUE(logger->CloseFiles(fs_));
  EXPECT_EQ(Strip(Read(paths_.AgentLogPath)), "Info: no console|Error: no console either|");
  EXPECT_EQ(Strip(Read(paths_.ErrLogPath)), "Error: no console either|");
}

TEST_F(LoggerWinTest, StandardHandlesThatFailEveryWriteDoNotKeepLinesFromTheFiles) {
  // Valid handles that refuse writes, as a service's child can be handed: a
  // file opened for reading and the read end of a pipe. Standard error, when
  // it works, tells that standard output failed.
  ASSERT_TRUE(fs_.MkdirAll(dir_, 0777));
  const std::string readOnlyPath = morvath::common::config::JoinPath({dir_, "read-only.txt"});
  const std::string errPath = morvath::common::config::JoinPath({dir_, "stderr.txt"});
  ASSERT_TRUE(fs_.WriteFile(readOnlyPath, "", 0644));
  morvath::common::win::UniqueHandle readOnly(::CreateFileW(morvath::common::win::Wide(readOnlyPath).c_str(), GENERIC_READ,
                                                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                                              FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(readOnly);
  HANDLE pipeRead = nullptr, pipeWrite = nullptr;
  ASSERT_TRUE(::CreatePipe(&pipeRead, &pipeWrite, nullptr, 0));
  morvath::common::win::UniqueHandle readEnd(pipeRead), writeEnd(pipeWrite);

  for (const bool errWorks : {true, false}) {
    SCOPED_TRACE(errWorks ? "standard error works" : "standard error fails too");
    auto logger = InitializeBaseStdoutStderrLogger();
    ASSERT_TRUE(logger->Initialize(fs_, nullptr));
    {
      morvath::common::win::UniqueHandle errFile;
      if (errWorks) {
        errFile.reset(::CreateFileW(morvath::common::win::Wide(errPath).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                    CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        ASSERT_TRUE(errFile);
      }
      ScopedStdHandle out(STD_OUTPUT_HANDLE, readOnly.get());
      ScopedStdHandle err(STD_ERROR_HANDLE, errWorks ? errFile.get() : readEnd.get());
      logger->Info("info");
      logger->Console("console");
      logger->Bench("bench");
      logger->ClientError("error");
    }
    ASSERT_TRUE(logger->CloseFiles(fs_));
    EXPECT_EQ(Strip(Read(paths_.AgentLogPath)), "Info: info|Console: console|Error: error|");
    EXPECT_EQ(Strip(Read(paths_.ConsoleLogPath)), "Console: console|");
    EXPECT_EQ(Strip(Read(paths_.BenchLogPath)), ": bench|");
    EXPECT_EQ(Strip(Read(paths_.ErrLogPath)), "Error: error|");
    if (errWorks) {
      const std::string err = Read(errPath);
      // One notice for each of the three lines standard output refused, then the error line itself.
      size_t notices = 0;
      for (size_t at = err.find("Failed to fire hook: "); at != std::string::npos; at = err.find("Failed to fire hook: ", at + 1))
        ++notices;
      EXPECT_EQ(notices, 3u) << err;
      EXPECT_TRUE(err.ends_with(" Error: error\r\n")) << err;
    }
    ASSERT_TRUE(fs_.RemoveAll(paths_.LogDir));
  }
  EXPECT_EQ(Read(readOnlyPath), "");
}

// Runs only in a child process (see the next test): logs and ends through Critical.
TEST(LoggerWinChild, DISABLED_LogThenCritical) {
  const auto dir = morvath::common::process::GetEnv(kChildDirVar);
  if (!dir || dir->empty()) GTEST_SKIP() << "runs only as the child of CriticalEndsTheProcessWithoutLosingLines";
  morvath::common::config::ScopedPaths paths(PathsUnder(*dir));
  morvath::common::fs::StandardFile fs;
  auto logger = InitializeBaseStdoutStderrLogger();
  if (!logger->Initialize(fs, nullptr)) std::_Exit(3);
  for (int i = 0; i < 100; ++i) logger->Infof("line %d", i);
  logger->Critical("giving up");
  std::_Exit(4);  // not reached
}

TEST_F(LoggerWinTest, CriticalEndsTheProcessWithoutLosingLines) {
  // No standard streams at all, as for a service's child: the files still get every line.
  auto code = morvath::testing::RunTestInChild("LoggerWinChild.DISABLED_LogThenCritical",
                                               {.env = {{std::string(kChildDirVar), paths_.DataDir}}, .noStdHandles = true});
  ASSERT_TRUE(code) << code.error().Message();
  EXPECT_EQ(*code, 1u);

  const std::string agent = Read(paths_.AgentLogPath);
  std::string want;
  for (int i = 0; i < 100; ++i) want += "Info: line " + std::to_string(i) + "|";
  want += "Fatal: giving up|";
  EXPECT_EQ(Strip(agent), want);
  EXPECT_EQ(Read(paths_.ErrLogPath), "");
}

// Runs only in a child process (see the next test): logs and is killed at once.
TEST(LoggerWinChild, DISABLED_LogThenTerminate) {
  const auto dir = morvath::common::process::GetEnv(kChildDirVar);
  if (!dir || dir->empty()) GTEST_SKIP() << "runs only as the child of NoLineIsLostWhenTheProcessIsKilledAfterTheCall";
  morvath::common::config::ScopedPaths paths(PathsUnder(*dir));
  morvath::common::fs::StandardFile fs;
  auto logger = InitializeBaseStdoutStderrLogger();
  if (!logger->Initialize(fs, nullptr)) std::_Exit(3);
  for (int i = 0; i < kKilledChildLines; ++i) {
    logger->Infof("info %d", i);
    logger->Bench("bench ", i);
    logger->Console("console ", i);
    logger->ClientError("error ", i);
  }
  // Killed right after the last call returned: no exit path, no destructor
  // and no C runtime flush runs.
  ::TerminateProcess(::GetCurrentProcess(), 7);
  std::_Exit(4);  // not reached
}

TEST_F(LoggerWinTest, NoLineIsLostWhenTheProcessIsKilledAfterTheCall) {
  for (const bool streams : {false, true}) {
    SCOPED_TRACE(streams ? "with standard streams" : "without standard streams");
    auto code = morvath::testing::RunTestInChild("LoggerWinChild.DISABLED_LogThenTerminate",
                                                 {.env = {{std::string(kChildDirVar), paths_.DataDir}}, .noStdHandles = !streams});
    ASSERT_TRUE(code) << code.error().Message();
    EXPECT_EQ(*code, 7u);

    std::string agent, bench, console, err;
    for (int i = 0; i < kKilledChildLines; ++i) {
      const std::string n = std::to_string(i);
      agent += "Info: info " + n + "|Console: console " + n + "|Error: error " + n + "|";
      bench += ": bench " + n + "|";
      console += "Console: console " + n + "|";
      err += "Error: error " + n + "|";
    }
    EXPECT_EQ(Strip(Read(paths_.AgentLogPath)), agent);
    EXPECT_EQ(Strip(Read(paths_.BenchLogPath)), bench);
    EXPECT_EQ(Strip(Read(paths_.ConsoleLogPath)), console);
    EXPECT_EQ(Strip(Read(paths_.ErrLogPath)), err);
    ASSERT_TRUE(fs_.RemoveAll(paths_.LogDir));
  }
}

// The stamp clock reads the precise time again whenever the tick count moves:
// over a third of a second its readings keep up with the real time (a clock
// that kept its first reading would fall behind), lag it by no more than a
// tick or two and never run ahead of it or backwards.
TEST(StampClock, KeepsUpWithTheRealTimeWithinATick) {
  StampClock stamps;
  RealClock real;
  const TimePoint start = real.Now();
  TimePoint previous = stamps.Now();
  while (real.Now() - start < std::chrono::milliseconds(350)) {
    const TimePoint before = real.Now();
    const TimePoint stamp = stamps.Now();
    const TimePoint after = real.Now();
    ASSERT_LE(stamp, after);
    ASSERT_GE(stamp, previous);
    // A tick is 10 to 16 ms; a busy machine may hold the thread between two
    // readings, so the bound leaves room for that and still fails a clock
    // that stopped.
    ASSERT_GE(stamp, before - std::chrono::milliseconds(100));
    previous = stamp;
  }
  EXPECT_GE(previous - start, std::chrono::milliseconds(250));
}

}  // namespace
}  // namespace morvath::dependencies::logger
