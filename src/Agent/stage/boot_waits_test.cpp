/*
 * Tests the boot waits and the bench lines against fakes. A FakeUtil record supplies registry,
 * serial, WMI, metadata, event log, logger and port fakes. A FakeClock replaces the record's
 * Clock, so sleeps advance time without waiting, and its onSleep hook lets a test change a fake
 * after a given sleep. Each test then checks the texts sent to the console port, the event entries
 * rendered as "Type id: text", the logged lines by kind, the sleep counts and the two bench lines
 * each wait writes. Event ids are the step's base plus 0 done, 1 reminder, 2 warning or 3 failure,
 * so 102 is a serial-port warning.
 */
#include "Agent/stage/boot_waits.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "Common/config/paths.h"
#include "Common/process/stop.h"
#include "Agent/stage/bench.h"
#include "TestSupport/fake_util.h"

namespace morvath::agent::stage {
namespace {

using morvath::dependencies::eventlogger::EventType;
using types::LogKind;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr Duration kSecond = std::chrono::seconds(1);

// A memory bench line: `prefix`, a number ("1.5", "-2e+06"), "KB".
MATCHER_P(IsMemoryBenchLine, prefix, "") {
  const std::string& line = arg;
  if (!line.starts_with(prefix) || !line.ends_with("KB")) return false;
  // Strips the prefix and the two-character "KB" suffix.
  const std::string number = line.substr(std::string(prefix).size(), line.size() - std::string(prefix).size() - 2);
  // The allowed characters cover sign, decimal point and exponent, the forms the formatter may
  // print for millions of kilobytes.
  if (number.empty() || number.find_first_not_of("0123456789.-+e") != std::string::npos) return false;
  char* end = nullptr;
  std::strtod(number.c_str(), &end);
  // strtod must stop at the terminator, so the whole text is one number.
  return *end == '\0';
}

class BootWaitsTest : public ::testing::Test {
 protected:
  // Puts the fixture's own clock in the record, so every wait sleeps on it and ElapsedSeconds
  // reads the same time.
  BootWaitsTest() { f.util.Clock = clock; }

  // The entries written, as "Type id: text".
  std::vector<std::string> Events() const {
    std::vector<std::string> out;
    for (const auto& e : f.evtlog->Events()) {
      // Same rendering as the expectations below: type name, id, colon, text.
      out.push_back(testing::EventTypeName(e.type) + " " + std::to_string(e.id) + ": " + e.text);
    }
    return out;
  }
  std::vector<std::string> Logged(LogKind kind) const { return f.logger->Messages(kind); }
  // Counts exact-text occurrences, for reminders that repeat many times.
  size_t CountOf(LogKind kind, const std::string& text) const {
    const auto all = Logged(kind);
    return static_cast<size_t>(std::count(all.begin(), all.end(), text));
  }
  size_t EventCount(const std::string& line) const {
    const auto all = Events();
    return static_cast<size_t>(std::count(all.begin(), all.end(), line));
  }
  // The two bench lines of one wait, with the seconds it took.
  void ExpectBench(const std::string& name, const std::string& seconds) const {
    // Exactly two bench lines, memory first and time second. Seconds compare as printed, so a
    // whole number reads "66", not "66.0".
    EXPECT_THAT(Logged(LogKind::kBench),
                ElementsAre(IsMemoryBenchLine("Function memory: " + name + ": "),
                            "Function: " + name + ": " + seconds + "s"))
        << f.logger->Dump();
  }
  double ElapsedSeconds() const { return std::chrono::duration<double>(clock->Elapsed()).count(); }

  testing::FakeUtil f;
  // Shared, so the record and the fixture see the same clock.
  std::shared_ptr<testing::FakeClock> clock = std::make_shared<testing::FakeClock>();
};

// ------------------------------------------------------------ bench lines

TEST(BenchTest, LinesGiveSecondsAndKilobytesInTheirShortestForm) {
  // This uses FakeUtil's own clock, not a fixture, because only the bench functions run.
  testing::FakeUtil f;
  const TimePoint start = f.clock->Now();
  // 1500 ms prints as "1.5", and later 2000 ms as "2", the shortest forms.
  f.clock->Advance(std::chrono::milliseconds(1500));
  BenchmarkTask(start, "preReady-setTpm-0", f.util);
  BenchmarkFunction(start, "WaitMetadata", f.util);
  f.clock->Advance(std::chrono::milliseconds(500));
  // Same start as before, so 1500 + 500 ms = 2 s.
  BenchmarkFunction(start, "WaitSysprep", f.util);
  // Growth against a start far above or below what is allocated now: the
  // sign follows, and a kilobyte is 1000 bytes.
  const int64_t now = HeapAllocatedBytes();
  // A start 2e9 bytes above the current reading gives about -2,000,000 KB, so a minus sign follows
  // the prefix directly.
  BenchmarkMemory(now + 2'000'000'000, "boot-setWallpaper-0", f.util);
  // A start 3e9 bytes below gives about +3,000,000 KB. The matcher accepts any number form here,
  // since allocations between the readings shift the exact value.
  BenchmarkMemoryFunction(now - 3'000'000'000, "WaitSerialPort", f.util);
  EXPECT_THAT(f.logger->Messages(LogKind::kBench),
              ElementsAre("Task: preReady-setTpm-0: 1.5s", "Function: WaitMetadata: 1.5s",
                          "Function: WaitSysprep: 2s", IsMemoryBenchLine("Task memory: boot-setWallpaper-0: -"),
                          IsMemoryBenchLine("Function memory: WaitSerialPort: ")));
  // Bench lines are nothing but bench lines.
  EXPECT_EQ(f.logger->Count(LogKind::kBench), f.logger->Lines().size());
}

TEST(BenchTest, HeapAllocatedBytesFollowsAllocations) {
  const int64_t before = HeapAllocatedBytes();
  EXPECT_GT(before, 0);
  // Allocates and fills 64 MiB, so the pages are committed.
  std::vector<char> big(64 << 20, 'x');
  const int64_t during = HeapAllocatedBytes();
  // Only half of the allocation must show, which leaves room for how the platform counts.
  EXPECT_GE(during - before, int64_t{32} << 20) << "64 MiB allocated and touched";
  // Reading an element keeps the vector in use until after the second reading.
  EXPECT_EQ(big[12345], 'x');
}

// ------------------------------------------------------------ serial port

TEST_F(BootWaitsTest, SerialPortOpenAtOnce) {
  // The default port opens on the first attempt: one search, no sleep, and done event 100.
  ASSERT_TRUE(WaitSerialPort(f.util));
  EXPECT_EQ(f.util.Sp, f.serial->DefaultPort());
  EXPECT_TRUE(f.util.Sp->IsOpen());
  EXPECT_THAT(Events(), ElementsAre("Information 100: Serial port is available"));
  EXPECT_THAT(Logged(LogKind::kInfo), ElementsAre("Serial port is available"));
  ASSERT_EQ(f.serial->Calls().size(), 1u);
  // The search is given the configured path of the SPCR reader tool.
  EXPECT_EQ(f.serial->Calls()[0].ToolPath, morvath::common::config::Paths().SpcrReaderPath);
  EXPECT_EQ(clock->SleepCount(), 0);
  // No time passed, printed as "0".
  ExpectBench("WaitSerialPort", "0");
}

TEST_F(BootWaitsTest, SerialPortInUseFor65Seconds) {
  auto port = std::make_shared<testing::FakeSerialPort>("COM3");
  f.serial->SetDefaultPort(port);
  // Every open fails until the hook clears the failure.
  port->FailOperation("OpenPort", Error("Access is denied."));
  // Attempts at 0, 2, ..., 64 s find it busy; the one at 66 s opens it.
  clock->onSleep = [&](int n) {
    // After the 33rd sleep (66 s), attempt 33 opens the port.
    if (n == 33) port->FailOperation("OpenPort", std::nullopt);
  };
  ASSERT_TRUE(WaitSerialPort(f.util));
  EXPECT_TRUE(port->IsOpen());
  // Warnings go out as information entries with the warning offset, hence "Information 102". The
  // first comes at attempt 0 and the reminder at attempt 30 (60 s).
  EXPECT_THAT(Events(), ElementsAre("Information 102: Serial port is in use. Waiting for Serial Port...",
                                    "Information 102: Serial port is still in use. Waiting for Serial Port...",
                                    "Information 100: Serial port is available"));
  EXPECT_THAT(Logged(LogKind::kInfo), ElementsAre("Serial port is in use. Waiting for Serial Port...",
                                                  "Serial port is still in use. Waiting for Serial Port...",
                                                  "Serial port is available"));
  // 34 attempts (0 to 33), one open each, of which the first 33 fail.
  EXPECT_EQ(port->OpenCalls(), 34);
  // GetComPort returns early once util.Sp is set, so the search runs only once.
  EXPECT_EQ(f.serial->Calls().size(), 1u) << "the port is stored once";
  // The interval stays at 2 s throughout, with no growth between attempts.
  for (Duration d : clock->Sleeps()) EXPECT_EQ(d, 2 * kSecond);
  // 33 sleeps of 2 s = 66 s.
  ExpectBench("WaitSerialPort", "66");
}

TEST_F(BootWaitsTest, SerialPortFoundOnceThoughTheDeviceAndThePortTakeTheirTime) {
  // Attempts 0 to 2 get "not ready", and attempt 3 gets the queued port.
  for (int i = 0; i < 3; ++i) f.serial->EnqueueRetryLater(Error("UART not ready"));
  auto port = std::make_shared<testing::FakeSerialPort>("COM2");
  f.serial->EnqueuePort(port);
  auto other = std::make_shared<testing::FakeSerialPort>("COM9");
  // The default port would answer only if the search ran again, which it must not.
  f.serial->SetDefaultPort(other);
  port->FailOperation("OpenPort", Error("busy"));
  clock->onSleep = [&](int n) {
    // Attempts 3 and 4 find the port busy, and attempt 5, after the fifth sleep, opens it.
    if (n == 5) port->FailOperation("OpenPort", std::nullopt);
  };
  ASSERT_TRUE(WaitSerialPort(f.util));
  EXPECT_EQ(f.util.Sp, port);
  // Four searches: three not ready, then the port.
  EXPECT_EQ(f.serial->Calls().size(), 4u);
  // Opened at attempts 3, 4 and 5.
  EXPECT_EQ(port->OpenCalls(), 3);
  EXPECT_EQ(other->OpenCalls(), 0);
  // "Waiting for UART" is logged at attempt 0 only; attempts 1 and 2 are neither 0 nor a multiple
  // of 30.
  EXPECT_THAT(Logged(LogKind::kInfo), ElementsAre("Waiting for UART device to be ready...",
                                                  "Serial port is available"));
  // The busy port was first seen at attempt 3: no "in use" message then.
  EXPECT_THAT(Events(), ElementsAre("Information 100: Serial port is available"));
}

TEST_F(BootWaitsTest, SerialPortWaitKeepsAPortAlreadyInTheRecord) {
  // A port already in util.Sp skips the search, so the wait only opens it.
  f.util.Sp = f.sp;
  ASSERT_TRUE(WaitSerialPort(f.util));
  EXPECT_TRUE(f.serial->Calls().empty());
  EXPECT_TRUE(f.sp->IsOpen());
}

TEST_F(BootWaitsTest, UartDeviceNeverReadyTimesOutAfter901AttemptsWithAnError) {
  // More not-ready answers are queued than the 901 attempts can take.
  for (int i = 0; i < 1000; ++i) f.serial->EnqueueRetryLater(Error("UART not ready"));
  auto waited = WaitSerialPort(f.util);
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().Message(), "Timed out waiting for serial port.");
  EXPECT_EQ(f.util.Sp, nullptr);
  // Attempts at 0, 2, ..., 1800 s: 901 searches with 900 sleeps between them.
  EXPECT_EQ(f.serial->Calls().size(), 901u);
  EXPECT_EQ(clock->SleepCount(), 900);
  EXPECT_EQ(ElapsedSeconds(), 1800);
  EXPECT_EQ(CountOf(LogKind::kInfo, "Waiting for UART device to be ready..."), 1u);
  // Reminders at attempts 30, 60, ..., 900, which is 30 of them.
  EXPECT_EQ(CountOf(LogKind::kInfo, "Still waiting for UART device to be ready..."), 30u);
  // With no device, the timeout is an error line and a returned failure. The event keeps the
  // information type with failure offset 103.
  EXPECT_THAT(Logged(LogKind::kError), ElementsAre("Timed out waiting for serial port."));
  EXPECT_THAT(Events(), ElementsAre("Information 103: Timed out waiting for serial port."));
  // Console-level logging is used only when the port is busy.
  EXPECT_TRUE(Logged(LogKind::kConsole).empty());
  ExpectBench("WaitSerialPort", "1800");
}

TEST_F(BootWaitsTest, PortBusyForHalfAnHourLetsTheRunGoOnWithThePortClosed) {
  // Found but never openable: every attempt stores nothing new and fails its open.
  f.sp->FailOperation("OpenPort", Error("Access is denied."));
  f.serial->SetDefaultPort(f.sp);
  ASSERT_TRUE(WaitSerialPort(f.util));
  EXPECT_EQ(f.util.Sp, f.sp);
  EXPECT_FALSE(f.sp->IsOpen());
  // One open per attempt, 901 in all.
  EXPECT_EQ(f.sp->OpenCalls(), 901);
  EXPECT_EQ(f.serial->Calls().size(), 1u);
  EXPECT_EQ(ElapsedSeconds(), 1800);
  EXPECT_EQ(EventCount("Information 102: Serial port is in use. Waiting for Serial Port..."), 1u);
  EXPECT_EQ(EventCount("Information 102: Serial port is still in use. Waiting for Serial Port..."), 30u);
  EXPECT_EQ(Events().back(), "Information 103: Timed out waiting for serial port.");
  // 1 first warning + 30 reminders + 1 timeout = 32 events.
  EXPECT_EQ(Events().size(), 32u);
  // The busy timeout goes to the console level and the wait succeeds. LogSerialPortEvent skips the
  // info log for the failure offset, so no info line has it.
  EXPECT_THAT(Logged(LogKind::kConsole), ElementsAre("Timed out waiting for serial port."));
  EXPECT_TRUE(Logged(LogKind::kError).empty());
  EXPECT_EQ(CountOf(LogKind::kInfo, "Timed out waiting for serial port."), 0u);
  // Reminders once a minute: attempts 30, 60, ... are 60 s apart.
  ExpectBench("WaitSerialPort", "1800");
}

TEST_F(BootWaitsTest, SerialPortProviderFailureEndsTheWaitAtOnce) {
  f.serial->EnqueueRetryLater(Error("UART not ready"));
  // Attempt 0 is not ready, and attempt 1 gets a search failure.
  f.serial->EnqueueFailure(Error("Failed to run Tessmar: access denied"));
  auto waited = WaitSerialPort(f.util);
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().Message(), "Failed to run Tessmar: access denied");
  // Two searches and one sleep: the failure ends the retry without another sleep.
  EXPECT_EQ(f.serial->Calls().size(), 2u);
  EXPECT_EQ(clock->SleepCount(), 1);
  // No event or error line, since the failure is only returned to the caller.
  EXPECT_TRUE(Events().empty());
  EXPECT_TRUE(Logged(LogKind::kError).empty());
  // One 2 s sleep.
  ExpectBench("WaitSerialPort", "2");
}

// ------------------------------------------------------------ sysprep

TEST_F(BootWaitsTest, SysprepAlreadyComplete) {
  // Complete on the first read: only the done line, on the port and as event 200.
  f.reg->SetString(std::string(kSetupStateKey), "ImageState", "IMAGE_STATE_COMPLETE");
  f.util.Sp = f.sp;
  ASSERT_TRUE(f.sp->OpenPort());
  WaitSysprep(f.util);
  EXPECT_THAT(f.sp->SentTexts(), ElementsAre("Windows sysprep configuration complete."));
  EXPECT_THAT(Events(), ElementsAre("Information 200: Windows sysprep configuration complete."));
  EXPECT_EQ(clock->SleepCount(), 0);
  ExpectBench("WaitSysprep", "0");
}

TEST_F(BootWaitsTest, SysprepWaitsWithRemindersUntilComplete) {
  struct Case {
    std::string name;
    std::function<void(testing::FakeRegistry&)> setUp;
    std::string stateText;
    bool errorLine;
  };
  const std::string key(kSetupStateKey);
  // One case per SysprepState text: an incomplete value, a missing key, a key without the value,
  // and a lower-case value that the case-sensitive comparison treats as incomplete.
  const std::vector<Case> cases = {
      {"value not complete",
       [&](testing::FakeRegistry& r) { r.SetString(key, "ImageState", "IMAGE_STATE_SPECIALIZE_RESEAL_TO_OOBE"); },
       "SysprepState=IMAGE_STATE_SPECIALIZE_RESEAL_TO_OOBE", false},
      {"key missing", [](testing::FakeRegistry&) {}, "registry key not present", false},
      {"value missing", [&](testing::FakeRegistry& r) { r.AddKey(key); }, "error reading registry key value", true},
      {"value of another case",
       [&](testing::FakeRegistry& r) { r.SetString(key, "ImageState", "image_state_complete"); },
       "SysprepState=image_state_complete", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh record and clock per case, so counts do not carry over between cases.
    testing::FakeUtil g;
    auto steps = std::make_shared<testing::FakeClock>();
    g.util.Clock = steps;
    g.util.Sp = g.sp;
    ASSERT_TRUE(g.sp->OpenPort());
    c.setUp(*g.reg);
    steps->onSleep = [&](int n) {
      // After the 61st sleep the value becomes complete, so attempts 0 to 60 see the case's state.
      if (n == 61) g.reg->SetString(key, "ImageState", "IMAGE_STATE_COMPLETE");
    };
    WaitSysprep(g.util);
    // 61 sleeps: attempt 61 reads complete and stops.
    EXPECT_EQ(steps->SleepCount(), 61);
    // Only the first message and the done line reach the console port, since reminders go to the
    // info log.
    EXPECT_THAT(g.sp->SentTexts(), ElementsAre("Windows is being configured. '" + c.stateText + "'",
                                               "Windows sysprep configuration complete."));
    std::vector<std::string> events;
    for (const auto& e : g.evtlog->Events()) {
      events.push_back(testing::EventTypeName(e.type) + " " + std::to_string(e.id) + ": " + e.text);
    }
    EXPECT_THAT(events, ElementsAre("Warning 202: Windows is being configured. '" + c.stateText + "'",
                                    "Warning 202: Windows is still being configured. '" + c.stateText + "'",
                                    "Warning 202: Windows is still being configured. '" + c.stateText + "'",
                                    "Information 200: Windows sysprep configuration complete."));
    const auto info = g.logger->Messages(LogKind::kInfo);
    // Reminders at attempts 30 and 60.
    EXPECT_EQ(std::count(info.begin(), info.end(), "Windows is still being configured. '" + c.stateText + "'"), 2);
    const auto errors = g.logger->Messages(LogKind::kError);
    if (c.errorLine) {
      // A key without the value logs an error on each of the 61 incomplete reads.
      ASSERT_EQ(errors.size(), 61u);
      EXPECT_THAT(errors[0], ::testing::StartsWith("error when checking sysprep state in registry: '"));
    } else {
      EXPECT_TRUE(errors.empty()) << g.logger->Dump();
    }
  }
}

// ------------------------------------------------------------ primary NIC

// A WMI provider whose two answers the test scripts.
class ScriptedNicWmi : public testing::FakeWmiProvider {
 public:
  // By default there is an adapter with metric 5, so the wait is ready on its first attempt.
  std::function<Result<uint32_t>()> nic = [] { return Result<uint32_t>(7u); };
  std::function<Result<morvath::sys::wmi::AdapterConfiguration>()> config = [] {
    morvath::sys::wmi::AdapterConfiguration c;
    c.Metric = 5;
    return Result<morvath::sys::wmi::AdapterConfiguration>(c);
  };
  // The overrides route the two WMI calls to the scripted functions.
  Result<uint32_t> GetPrimaryNic() override { return nic(); }
  Result<morvath::sys::wmi::AdapterConfiguration> GetPrimaryAdapterConfiguration() override { return config(); }
};

TEST_F(BootWaitsTest, PrimaryNicStatuses) {
  auto wmi = std::make_shared<ScriptedNicWmi>();
  f.util.Wmi = wmi;
  f.util.Sp = f.sp;
  ASSERT_TRUE(f.sp->OpenPort());
  // 0-30 s: no adapter; 32-120 s: no metric; then the metric.
  wmi->nic = [&]() -> Result<uint32_t> {
    // Attempts 0 to 15 (0 to 30 s) find no adapter.
    if (clock->SleepCount() < 16) return Fail(Error("no adapter"));
    return 7u;
  };
  wmi->config = [&]() -> Result<morvath::sys::wmi::AdapterConfiguration> {
    morvath::sys::wmi::AdapterConfiguration c;
    // Attempts 16 to 60 get a configuration without a metric, and attempt 61 (122 s) has one.
    if (clock->SleepCount() < 61) return c;
    c.Metric = 25;
    return c;
  };
  WaitPrimaryNic(f.util);
  EXPECT_EQ(clock->SleepCount(), 61);
  const std::string noNic = "Message: Failed to find primary network interface...retrying...";
  const std::string noMetric = "Message: Network interface metric is unavailable...waiting for the metric...";
  // Reminders at attempts 0, 30 and 60.
  EXPECT_THAT(f.sp->SentTexts(), ElementsAre(noNic, noMetric, noMetric));
  EXPECT_THAT(Events(), ElementsAre("Warning 302: " + noNic, "Warning 302: " + noMetric, "Warning 302: " + noMetric,
                                    "Information 300: Primary network interface found"));
  // The found line goes to the info log, not the port.
  EXPECT_THAT(Logged(LogKind::kInfo), ElementsAre("Primary network interface found"));
  EXPECT_TRUE(Logged(LogKind::kError).empty());
  // 61 × 2 s = 122.
  ExpectBench("WaitPrimaryNic", "122");
}

// An adapter whose configuration cannot be read ends the wait at once, with
// the error logged: nothing the wait does would make it readable, and the
// stage after it reports the cause.
TEST_F(BootWaitsTest, PrimaryNicConfigurationUnreadableEndsTheWait) {
  auto wmi = std::make_shared<ScriptedNicWmi>();
  f.util.Wmi = wmi;
  f.util.Sp = f.sp;
  ASSERT_TRUE(f.sp->OpenPort());
  // The adapter appears after 4 s; its configuration never reads.
  wmi->nic = [&]() -> Result<uint32_t> {
    // Attempts 0 and 1 find no adapter, and attempt 2 (4 s) does.
    if (clock->SleepCount() < 2) return Fail(Error("no adapter"));
    return 7u;
  };
  // The configuration read always fails, which GetPrimaryNicStatus treats as ready.
  wmi->config = [] { return Result<morvath::sys::wmi::AdapterConfiguration>(Fail(Error("WMI didn't return network adapters"))); };
  WaitPrimaryNic(f.util);
  EXPECT_EQ(clock->SleepCount(), 2);
  // Only attempt 0 writes the no-adapter message; attempt 1 is not a reminder.
  EXPECT_THAT(f.sp->SentTexts(), ElementsAre("Message: Failed to find primary network interface...retrying..."));
  EXPECT_THAT(Logged(LogKind::kError),
              ElementsAre("Error getting the NIC adapter configuration: 'WMI didn't return network adapters'"));
  // The wait still ends with the found event.
  EXPECT_THAT(Events(), ElementsAre("Warning 302: Message: Failed to find primary network interface...retrying...",
                                    "Information 300: Primary network interface found"));
  ExpectBench("WaitPrimaryNic", "4");
}

TEST_F(BootWaitsTest, PrimaryNicReadyAtOnce) {
  auto wmi = std::make_shared<ScriptedNicWmi>();
  f.util.Wmi = wmi;
  // Ready at once: no sleep, and nothing at console level.
  WaitPrimaryNic(f.util);
  EXPECT_EQ(clock->SleepCount(), 0);
  EXPECT_THAT(Events(), ElementsAre("Information 300: Primary network interface found"));
  EXPECT_TRUE(Logged(LogKind::kConsole).empty());
}

// ------------------------------------------------------------ metadata

// A metadata client that answers only from `readyAt` on (measured on the clock).
class LateImds : public testing::FakeImds {
 public:
  // The start is taken at construction, which is before the wait begins, so readyAt counts from
  // then.
  LateImds(Clock& clock, Duration readyAt) : clock_(clock), start_(clock.Now()), readyAt_(readyAt) {}
  Result<bool> IsInitialized() override {
    // Before readyAt each call fails with an error, which WaitMetadata keeps as the last error.
    if (clock_.Now() - start_ < readyAt_) return Fail(Error("Failed to get an IMDS token: connection refused"));
    return testing::FakeImds::IsInitialized();
  }

 private:
  Clock& clock_;
  TimePoint start_;
  Duration readyAt_;
};

TEST_F(BootWaitsTest, MetadataAnswersAfter90Seconds) {
  // Polls at 0, 2, ..., 90 s.
  f.util.Imds = std::make_shared<LateImds>(*clock, 90 * kSecond);
  f.util.Sp = f.sp;
  ASSERT_TRUE(f.sp->OpenPort());
  WaitMetadata(f.util);
  // The initial line, and one reminder at 62 s, the first poll more than 60 s after the start.
  // Only the reminder has an event, 401.
  EXPECT_THAT(f.sp->SentTexts(), ElementsAre("Message: Waiting for access to metadata...",
                                             "Message: Waiting for access to metadata...",
                                             "Message: Meta-data is now available."));
  EXPECT_THAT(Events(), ElementsAre("Information 401: Message: Waiting for access to metadata...",
                                    "Information 400: Message: Meta-data is now available."));
  EXPECT_TRUE(Logged(LogKind::kError).empty());
  // Available at the poll at 90 s.
  ExpectBench("WaitMetadata", "90");
}

TEST_F(BootWaitsTest, MetadataTimesOutAfter300SecondsAndTheRunGoesOn) {
  f.util.Imds = std::make_shared<LateImds>(*clock, std::chrono::hours(1));
  f.util.Sp = f.sp;
  ASSERT_TRUE(f.sp->OpenPort());
  WaitMetadata(f.util);
  // 302 s is the first poll more than 300 s after the start.
  EXPECT_EQ(ElapsedSeconds(), 302);
  // Reminders when more than 60 s have passed: at 62, 124, 186 and 248 s.
  const std::string waiting = "Message: Waiting for access to metadata...";
  const std::string timedOut = "Message: Timed out waiting for access to metadata.";
  // Four reminders at 62, 124, 186 and 248 s, then the timeout line. The next reminder, at 310 s,
  // never comes.
  EXPECT_THAT(f.sp->SentTexts(), ElementsAre(waiting, waiting, waiting, waiting, waiting, timedOut));
  EXPECT_THAT(Events(), ElementsAre("Information 401: " + waiting, "Information 401: " + waiting,
                                    "Information 401: " + waiting, "Information 401: " + waiting,
                                    "Information 403: " + timedOut));
  // The client's last error is appended to the error line.
  EXPECT_THAT(Logged(LogKind::kError),
              ElementsAre("Timed out waiting for access to metadata: Failed to get an IMDS token: connection refused"));
  ExpectBench("WaitMetadata", "302");
}

TEST_F(BootWaitsTest, MetadataTimeOutWithoutAnErrorFromTheClient) {
  // A client that answers "not yet" without saying why.
  class Silent : public testing::FakeImds {
    // Answers "not initialized" with no error, so no last error is kept.
    Result<bool> IsInitialized() override { return false; }
  };
  f.util.Imds = std::make_shared<Silent>();
  WaitMetadata(f.util);
  // Without a kept error, the timeout is logged without a cause.
  EXPECT_THAT(Logged(LogKind::kError), ElementsAre("Timed out waiting for access to metadata"));
}

TEST_F(BootWaitsTest, MetadataDisabledForTheInstance) {
  // The disabled text replaces the available text, and the first poll succeeds, so there is no
  // sleep.
  f.imds->Disabled = true;
  f.util.Sp = f.sp;
  ASSERT_TRUE(f.sp->OpenPort());
  WaitMetadata(f.util);
  EXPECT_THAT(f.sp->SentTexts(), ElementsAre("Message: Waiting for access to metadata...",
                                             "Message: Metadata is not enabled for this instance."));
  EXPECT_THAT(Events(), ElementsAre("Information 400: Message: Metadata is not enabled for this instance."));
  EXPECT_EQ(clock->SleepCount(), 0);
}

// ------------------------------------------------------------ ready message

TEST_F(BootWaitsTest, SendWindowsReadyWritesTheMessageAndClosesThePort) {
  f.util.Sp = f.sp;
  ASSERT_TRUE(f.sp->OpenPort());
  ::testing::internal::CaptureStdout();
  SendWindowsReady(f.util);
  const std::string out = ::testing::internal::GetCapturedStdout();
  // The close message has no newline, while the failure message in the next test has one.
  EXPECT_EQ(out, "COM port closed successfully.");
  EXPECT_THAT(f.sp->SentTexts(), ElementsAre("Message: Windows is Ready to use"));
  EXPECT_FALSE(f.sp->IsOpen());
  // The port was open already, so SendWindowsReady does not open it.
  EXPECT_EQ(f.sp->OpenCalls(), 1) << "an open port is not opened again";
  // The ready event is the windowsReady base plus the done offset.
  EXPECT_THAT(Events(), ElementsAre("Information 5000: Windows is Ready to use"));
  EXPECT_TRUE(Logged(LogKind::kError).empty());
  ExpectBench("SendWindowsReady", "0");
}

TEST_F(BootWaitsTest, SendWindowsReadyReportsAFailedClose) {
  f.util.Sp = f.sp;
  ASSERT_TRUE(f.sp->OpenPort());
  // The close fails, and its text is reported on standard output.
  f.sp->FailOperation("ClosePort", Error("The handle is invalid."));
  ::testing::internal::CaptureStdout();
  SendWindowsReady(f.util);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Failed to close COM port: The handle is invalid.\n");
}

TEST_F(BootWaitsTest, ReadyMessageAfterTheBusyTimeOutTriesThePortAgain) {
  f.sp->FailOperation("OpenPort", Error("Access is denied."));
  f.serial->SetDefaultPort(f.sp);
  // The port is busy for the whole wait, which succeeds and leaves it closed.
  ASSERT_TRUE(WaitSerialPort(f.util));
  ASSERT_FALSE(f.sp->IsOpen());
  // Drops the wait's 32 events, so only the reopen and ready events remain.
  f.evtlog->Clear();

  // Still busy: said at error level and in an error event; the message
  // reaches the console log only, and the run goes on.
  ::testing::internal::CaptureStdout();
  // The reopen fails: an error line, and event 5003 with the error type and the failure offset.
  ReopenConsolePort(f.util);
  SendWindowsReady(f.util);
  (void)::testing::internal::GetCapturedStdout();
  EXPECT_THAT(Logged(LogKind::kError),
              ElementsAre("Cannot open the serial port for the ready message, which reaches only the console "
                          "log: Access is denied."));
  EXPECT_THAT(Events(), ElementsAre("Error 5003: Cannot open the serial port for the ready message, which reaches "
                                    "only the console log: Access is denied.",
                                    "Information 5000: Windows is Ready to use"));
  // The fake records one line, written while the port was closed.
  ASSERT_EQ(f.sp->Lines().size(), 1u);
  EXPECT_FALSE(f.sp->Lines()[0].WasOpen);
  EXPECT_EQ(f.sp->Lines()[0].LogText, "Message: Windows is Ready to use");

  // Free again: the line reaches the port.
  f.sp->FailOperation("OpenPort", std::nullopt);
  // Clears the earlier error line, so the next check sees only this round.
  f.logger->Clear();
  ::testing::internal::CaptureStdout();
  ReopenConsolePort(f.util);
  SendWindowsReady(f.util);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "COM port closed successfully.");
  EXPECT_TRUE(Logged(LogKind::kError).empty());
  EXPECT_THAT(f.sp->SentTexts(), ElementsAre("Message: Windows is Ready to use"));
  EXPECT_FALSE(f.sp->IsOpen());
}

TEST_F(BootWaitsTest, ReopenConsolePortLeavesAnOpenOrMissingPortAlone) {
  // With no port in the record, this returns without doing anything.
  ReopenConsolePort(f.util);  // no port in the record
  f.util.Sp = f.sp;
  ASSERT_TRUE(f.sp->OpenPort());
  ReopenConsolePort(f.util);
  // An open port is not opened again, so there is still one open call.
  EXPECT_EQ(f.sp->OpenCalls(), 1);
  EXPECT_TRUE(Logged(LogKind::kError).empty());
}

TEST_F(BootWaitsTest, HandleAgentResetReopensTheClosedPortForItsMessage) {
  f.util.Sp = f.sp;
  ASSERT_TRUE(f.sp->OpenPort());
  ::testing::internal::CaptureStdout();
  // The ready message closes the port, and the reset opens it again for its console line and
  // closes it once more, hence two close messages.
  SendWindowsReady(f.util);
  HandleAgentReset(f.util);
  const std::string out = ::testing::internal::GetCapturedStdout();
  // The reset line is written directly to standard output with a newline, between the two close
  // messages.
  EXPECT_EQ(out,
            "COM port closed successfully."
            "Task execution reset the agent. Remaining tasks are ignored with no further log messages.\n"
            "COM port closed successfully.");
  EXPECT_THAT(f.sp->SentTexts(),
              ElementsAre("Message: Windows is Ready to use",
                          "Message: Morvath v2 detected command to reset agent during task execution."));
  EXPECT_FALSE(f.sp->IsOpen());
  // The reset line itself does not go through the logger.
  EXPECT_FALSE(f.logger->ContainsAny("Task execution reset the agent"));
}

TEST_F(BootWaitsTest, HandleAgentResetGoesOnWhenThePortCannotBeOpened) {
  f.util.Sp = f.sp;
  // Every open fails, so the reset has one attempt and no port.
  f.sp->FailOperation("OpenPort", Error("Access is denied."));
  ::testing::internal::CaptureStdout();
  HandleAgentReset(f.util);
  // The stdout line is written whatever happens to the port.
  EXPECT_THAT(::testing::internal::GetCapturedStdout(), HasSubstr("Remaining tasks are ignored"));
  ASSERT_EQ(f.sp->Lines().size(), 1u);
  // The console line is recorded as written while the port was closed.
  EXPECT_FALSE(f.sp->Lines()[0].WasOpen);
}

}  // namespace
}  // namespace morvath::agent::stage
