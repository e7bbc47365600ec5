/*
 * Tests the serial console in two halves. The first drives a SerialPort through a recording
 * manager and a fixed clock: the settings it opens with, the format of each line, the copy sent to
 * the console log, and the state left behind by a failing open, write or close. The second drives
 * StandardProvider through a scripted SPCR reader, file system, registry and device list, and
 * checks when discovery names a COM port, falls back to COM1, or asks to retry later with its
 * messages joined. Each discovery call builds a new provider, so nothing carries over between
 * calls.
 */
#include "Sys/serialport/serialport.h"

#include <gtest/gtest.h>

#include <chrono>

#include "Sys/registry/registry.h"
#include "TestSupport/fake_clock.h"
#include "TestSupport/fake_filesystem.h"
#include "TestSupport/fake_logger.h"
#include "TestSupport/fake_registry.h"
#include "TestSupport/fake_runner.h"
#include "TestSupport/fake_serialport.h"
#include "TestSupport/fake_wmi.h"

namespace morvath::sys::serialport {
namespace {

using morvath::testing::FakeClock;
using morvath::testing::FakeFileSystem;
using morvath::testing::FakeLogger;
using morvath::testing::FakeRegistry;
using morvath::testing::FakeRunner;
using morvath::testing::FakeSerialManager;
using morvath::testing::FakeWmiProvider;
using morvath::testing::SpcrReaderOutput;
using types::LogKind;

// 2024/03/05 07:08:09.750 UTC
TimePoint March5() {
  using namespace std::chrono;
  // The 750 ms fraction lets the line tests show that seconds are truncated, not rounded: 09.750
  // prints as 09.
  return sys_days{year{2024} / 3 / 5} + hours{7} + minutes{8} + seconds{9} + milliseconds{750};
}

// ---------------------------------------------------------------- the port

class ConsolePort : public ::testing::Test {
 protected:
  FakeLogger log;
  FakeClock clock{March5()};
  std::shared_ptr<FakeSerialManager> manager = std::make_shared<FakeSerialManager>();
  // The port gets the clock's address, so every line carries the fixed time. Construction does not
  // open the port, and the closed-port test relies on that.
  SerialPort port{ConsoleOptions("COM3"), log, manager, &clock};
};

// Whatever ConsoleOptions builds for COM3 reaches the manager unchanged, and each field is checked
// against the header's defaults.
TEST_F(ConsolePort, OpensWithTheConsoleSettings) {
  ASSERT_TRUE(port.OpenPort());
  EXPECT_TRUE(port.IsOpen());
  ASSERT_EQ(manager->Opened().size(), 1u);
  const Options o = manager->Opened()[0];
  EXPECT_EQ(o.PortName, "COM3");
  EXPECT_EQ(o.BaudRate, 115200u);
  EXPECT_EQ(o.DataBits, 8u);
  EXPECT_EQ(o.StopBits, 1u);
  EXPECT_EQ(o.Parity, ParityMode::kNone);
  EXPECT_FALSE(o.RTSCTSFlowControl);
  EXPECT_EQ(o.InterCharacterTimeout, 0u);
  EXPECT_EQ(o.MinimumReadSize, 0u);
  EXPECT_FALSE(o.Rs485Enable || o.Rs485RtsHighDuringSend || o.Rs485RtsHighAfterSend || o.Rs485RxDuringTx);
  EXPECT_EQ(o.Rs485DelayRtsBeforeSend, 0);
  EXPECT_EQ(o.Rs485DelayRtsAfterSend, 0);
  // Opening writes one notice to the console log.
  EXPECT_EQ(log.Messages(LogKind::kConsole), std::vector<std::string>{"Open port COM3 handle to write to console."});
}

TEST_F(ConsolePort, LinesCarryTheUtcTimeAndEndInALineFeed) {
  ASSERT_TRUE(port.OpenPort());
  log.Clear();
  port.WriteToPort("Windows is Ready to use");
  clock.Advance(std::chrono::hours(16) + std::chrono::minutes(51) + std::chrono::seconds(50));  // 23:59:59.750
  // The non-ASCII bytes in the port text come out unchanged. The console log gets only the second
  // argument.
  port.WriteToPortAndConsoleLogFile("Password: <encrypted> ünï", "Password: (not shown)");
  clock.Advance(std::chrono::milliseconds(250));  // the next day
  // An empty text still makes a full line, with the time prefix and the line feed, and an empty
  // console-log entry.
  port.WriteToPort("");

  EXPECT_EQ(manager->AllWritten(),
            "2024/03/05 07:08:09Z: Windows is Ready to use\n"
            "2024/03/05 23:59:59Z: Password: <encrypted> ünï\n"
            "2024/03/06 00:00:00Z: \n");
  // One Write per line.
  EXPECT_EQ(manager->Count("Write"), 3u);
  // The console log holds the bare texts, without the time prefix the port lines carry.
  EXPECT_EQ(log.Messages(LogKind::kConsole),
            (std::vector<std::string>{"Windows is Ready to use", "Password: (not shown)", ""}));
}

// Without OpenPort the manager is never called, yet the log text is still recorded.
TEST_F(ConsolePort, ClosedPortWritesTheConsoleLogOnly) {
  port.WriteToPortAndConsoleLogFile("to the port", "to the log");
  EXPECT_EQ(manager->Calls().size(), 0u);
  EXPECT_EQ(log.Messages(LogKind::kConsole), std::vector<std::string>{"to the log"});
}

TEST_F(ConsolePort, FailedWriteIsLoggedAsAnErrorAndTheLineIsLost) {
  ASSERT_TRUE(port.OpenPort());
  log.Clear();
  manager->FailOperation("Write", Error::WithCode("write \\\\.\\COM3: The device is not ready.", 21));
  // The port text may be what the caller keeps out of the logs.
  port.WriteToPortAndConsoleLogFile("Password: <Password>\nc2VjcmV0\n</Password>",
                                    "Password: <Password>REDACTED</Password>");
  // The error line quotes the log text, not the port text, so the unredacted password never
  // reaches the error log.
  EXPECT_EQ(log.Messages(LogKind::kError),
            std::vector<std::string>{"Failed to send message Password: <Password>REDACTED</Password> to console: write "
                                     "\\\\.\\COM3: The device is not ready."});
  // A failed line is not copied to the console log.
  EXPECT_EQ(log.Count(LogKind::kConsole), 0u);
  // A write error does not close the port.
  EXPECT_TRUE(port.IsOpen());

  // A write that stops short is no success either.
  manager->FailOperation("Write", std::nullopt);
  // This write returns one byte fewer than it was given, with no error. SerialPort counts a Count
  // below the text's length as a failure named "short write".
  manager->ShortWriteBy(1);
  log.Clear();
  port.WriteToPort("cut");
  EXPECT_EQ(log.Messages(LogKind::kError), std::vector<std::string>{"Failed to send message cut to console: short write"});
  EXPECT_EQ(log.Count(LogKind::kConsole), 0u);
}

TEST_F(ConsolePort, FailedOpenKeepsThePreviousState) {
  const Error inUse = Error::WithCode("open \\\\.\\COM3: Access is denied.", 5);
  manager->FailOperation("Open", inUse);
  auto s = port.OpenPort();
  ASSERT_FALSE(s);
  // The manager's error comes back unchanged, message and code alike.
  EXPECT_EQ(s.error().Message(), inUse.Message());
  EXPECT_TRUE(s.error().HasCode(5));
  EXPECT_FALSE(port.IsOpen());
  // No open notice is logged when the open fails.
  EXPECT_EQ(log.Count(LogKind::kConsole), 0u);

  manager->FailOperation("Open", std::nullopt);
  ASSERT_TRUE(port.OpenPort());
  manager->FailOperation("Open", inUse);
  // A second open that fails while the port is open leaves the first stream in place. The single
  // entry in Streams shows the failed open created none.
  EXPECT_FALSE(port.OpenPort());
  // Still open on its first stream, which keeps receiving the lines.
  EXPECT_TRUE(port.IsOpen());
  port.WriteToPort("reset");
  ASSERT_EQ(manager->Streams().size(), 1u);
  EXPECT_EQ(manager->Streams()[0]->Written(), "2024/03/05 07:08:09Z: reset\n");
}

TEST_F(ConsolePort, CloseAndReopen) {
  // Closing a port that was never opened succeeds without calling the manager.
  EXPECT_TRUE(port.ClosePort());  // not open: nothing to do
  EXPECT_EQ(manager->Count("Close"), 0u);

  ASSERT_TRUE(port.OpenPort());
  ASSERT_TRUE(port.ClosePort());
  EXPECT_FALSE(port.IsOpen());
  EXPECT_TRUE(manager->Streams()[0]->Closed());

  // A failing close still leaves the port closed, and it can be opened again.
  ASSERT_TRUE(port.OpenPort());
  manager->FailOperation("Close", Error("close failed"));
  auto s = port.ClosePort();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "close failed");
  // isOpen_ is cleared even though Close failed, so the next ClosePort is a no-op. That keeps the
  // Close count at two: one successful close and one failing close.
  EXPECT_FALSE(port.IsOpen());
  EXPECT_TRUE(port.ClosePort());
  EXPECT_EQ(manager->Count("Close"), 2u);

  ASSERT_TRUE(port.OpenPort());
  port.WriteToPort("again");
  // Reopening makes a new stream, and back() is the newest one.
  EXPECT_EQ(manager->Streams().back()->Written(), "2024/03/05 07:08:09Z: again\n");
}

// Only upper-case "COM" followed by at least one digit, with nothing after it, is kept. Lower
// case, trailing spaces, a bare "COM" and device paths all become COM1.
TEST(ConsolePortName, OnlyComPortsAreAccepted) {
  FakeLogger log;
  const std::pair<std::string, std::string> cases[] = {
      {"COM3", "COM3"},     {"COM12", "COM12"}, {"COM1", "COM1"},  {"LPT1", "COM1"},
      {"\\\\.\\COM3", "COM1"}, {"COMX", "COM1"},  {"COM", "COM1"},  {"", "COM1"},
      {"com3", "COM1"},     {"COM3 ", "COM1"},
  };
  for (const auto& [given, used] : cases) {
    auto port = NewWithPortNumber(log, given);
    EXPECT_EQ(port->options().PortName, used) << given;
    // NewWithPortNumber never opens the port.
    EXPECT_FALSE(port->IsOpen());
  }
}

TEST(ConsolePortName, DevicePath) {
  EXPECT_EQ(DevicePath("COM3"), "\\\\.\\COM3");
  // A name that already begins with a backslash is kept as it is, whether a prefixed COM name or
  // another device path.
  EXPECT_EQ(DevicePath("\\\\.\\COM10"), "\\\\.\\COM10");
  EXPECT_EQ(DevicePath("\\Device\\Serial0"), "\\Device\\Serial0");
}

// ---------------------------------------------------------------- discovery

// The registry's text for a missing key or value.
std::string NotFound() { return morvath::common::syserror::StandardError(morvath::sys::registry::kErrorFileNotFound).Message(); }

// The same path has to be given to the file system, the runner and NewPort, so the reader is found
// and its scripted output returned.
constexpr char kTool[] = "C:\\Program Files\\Talvern\\Morvath\\tools\\Tessmar.exe";
// The registry prefix under which each device id's LocationInformation and Device Parameters are
// stored.
constexpr char kEnum[] = "System\\CurrentControlSet\\Enum\\";

class ConsoleDiscovery : public ::testing::Test {
 protected:
  FakeLogger log;
  FakeRegistry reg;
  FakeRunner runner;
  FakeFileSystem fs;
  FakeWmiProvider wmi;

  // The reader is present by default. The reader-problem cases build their own file system so they
  // can leave it out.
  void SetUp() override { fs.AddFile(kTool, "MZ"); }

  void ReaderPrints(const std::string& out, types::ExitCode code = 0) {
    // Scripted result: the given stdout, empty stderr, the exit code, and no start error.
    runner.OnProgram(kTool, {out, "", code, std::nullopt});
  }
  void DeviceList(const std::vector<std::string>& ids) {
    std::vector<Win32_PnPEntity> rows;
    for (const auto& id : ids) rows.push_back({id});
    // Replaces the whole device list. Each row carries only a DeviceID.
    wmi.Backend().SetRecords(rows);
  }
  void Location(const std::string& id, const std::string& info) {
    reg.SetString(kEnum + id, "LocationInformation", info);
  }
  void PortNameOf(const std::string& mfId, const std::string& name) {
    // The port name sits under the multifunction child's Device Parameters key, not under the PCI
    // device.
    reg.SetString(kEnum + mfId + "\\Device Parameters", "PortName", name);
  }

  NewPortResult Find() {
    StandardProvider provider;
    // A new provider each time, so the repeated-search test shows that behaviour does not depend
    // on kept state.
    return provider.NewPort(log, reg, runner, fs, wmi, kTool);
  }
  // The port's name; fails the test when there is none.
  std::string FoundName() {
    NewPortResult r = Find();
    EXPECT_FALSE(r.RetryLater) << r.RetryLater->Message();
    EXPECT_FALSE(r.Failure);
    // NewPortResult holds the Port base type, and options() exists only on SerialPort, hence the
    // cast.
    auto* port = dynamic_cast<SerialPort*>(r.Port.get());
    if (!port) {
      ADD_FAILURE() << "no port";
      return "";
    }
    EXPECT_FALSE(port->IsOpen());
    return port->options().PortName;
  }
  std::string RetryText() {
    NewPortResult r = Find();
    // A retry-later answer carries no port and no Failure.
    EXPECT_FALSE(r.Port);
    EXPECT_FALSE(r.Failure);
    if (!r.RetryLater) {
      ADD_FAILURE() << "no retry-later error";
      return "";
    }
    return r.RetryLater->Message();
  }
};

// A QEMU-style machine: the console UART 1b36:0002 at 0:3.0, its
// multifunction child holding the port name.
constexpr char kUartPci[] = "PCI\\VEN_1B36&DEV_0002&SUBSYS_11001AF4&REV_01\\3&267A616A&0&18";
constexpr char kUartMf[] = "MF\\VEN_1B36&DEV_0002&SUBSYS_11001AF4&REV_01\\4&1F2D3C4B&0&00";

TEST_F(ConsoleDiscovery, FindsTheUartsComPortThroughItsMultifunctionChild) {
  ReaderPrints(SpcrReaderOutput({0x1b36, 0x0002, 0, 0, 3, 0}));
  // The list mixes in a non-PCI entry and another vendor's PCI device and child. Discovery has to
  // pass over them and pick the 1b36:0002 pair.
  DeviceList({"ACPI\\PNP0501\\1", "PCI\\VEN_8086&DEV_7000&SUBSYS_11001AF4&REV_00\\3&267A616A&0&08", kUartPci,
              "MF\\VEN_8086&DEV_7000&SUBSYS_11001AF4&REV_00\\4&AAAA&0&00", kUartMf});
  Location("PCI\\VEN_8086&DEV_7000&SUBSYS_11001AF4&REV_00\\3&267A616A&0&08", "PCI bus 0, device 1, function 0");
  // The indirect form Windows stores for PCI devices.
  Location(kUartPci, "@System32\\drivers\\pci.sys,#65536;PCI bus %1, device %2, function %3;(0,3,0)");
  PortNameOf(kUartMf, "COM3");

  EXPECT_EQ(FoundName(), "COM3");
  // A successful match logs exactly one info line.
  EXPECT_EQ(log.Messages(LogKind::kInfo), std::vector<std::string>{"Matching UART device found."});
  ASSERT_EQ(runner.CallsOf("Output").size(), 1u);
  // The reader is run once, with only its own path as the argument.
  EXPECT_EQ(runner.CallsOf("Output")[0].Args, std::vector<std::string>{kTool});
  ASSERT_EQ(wmi.Backend().Queries().size(), 1u);
  // One query fetches the whole device class. The expected text includes its trailing space.
  EXPECT_EQ(wmi.Backend().Queries()[0].wql, "Select * from Win32_PnPEntity ");
}

TEST_F(ConsoleDiscovery, ReaderProblemsGiveTheDefaultPort) {
  struct Case {
    const char* name;
    bool toolPresent;
    std::string output;
    types::ExitCode code;
    MaybeError startError;
    std::vector<std::string> info, warn;
  };
  // Logged as info when the reader exits nonzero or cannot start.
  const std::string notSupported = "ACPI SPCR table not supported. Use default console port.";
  const Case cases[] = {
      {"reader absent", false, "", 0, std::nullopt, {}, {}},
      {"reader fails", true,
       "Result buffer size: 0\r\nSize of SPCR: 80\r\nException caught: GetSystemFirmwareTable() failed.  LastError: "
       "Invalid function.\r\n",
       -1, std::nullopt, {notSupported}, {}},
      {"reader cannot start", true, "", 0, Error::WithCode("fork/exec: Access is denied.", 5), {notSupported}, {}},
      {"no signature line", true, "Result buffer size: 80\r\nSize of SPCR: 80\r\nsomething else\r\n", 0,
       std::nullopt, {}, {}},
      {"no identifiers", true, "SPCR table signature: SPCR\r\n\tSegment: 0\r\n\tBus: 0\r\n\tDevice: 3\r\n", 0,
       std::nullopt, {}, {"Missing Vendor ID or device ID."}},
      {"no location", true, "SPCR table signature: SPCR\r\n\tVendorID: 1b36\r\n\tSegment: 0\r\n", 0, std::nullopt,
       {}, {"Missing Bus or Device of Function."}},
      // A UART that is not on PCI: nothing to look for, no wait.
      {"not on pci (ffff)", true, SpcrReaderOutput({0xFFFF, 0xFFFF, 0, 0, 0, 0}), 0, std::nullopt, {}, {}},
      {"not on pci (zeros)", true, SpcrReaderOutput({0, 0, 0, 0, 0, 0}), 0, std::nullopt, {}, {}},
      {"vendor ffff only", true, SpcrReaderOutput({0xFFFF, 0x0002, 0, 0, 3, 0}), 0, std::nullopt, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.Clear();
    // Each case gets a new file system, runner and device list but shares the log and the
    // registry. That is why the log is cleared first.
    FakeFileSystem files;
    if (c.toolPresent) files.AddFile(kTool, "MZ");
    FakeRunner r;
    r.OnProgram(kTool, {c.output, "", c.code, c.startError});
    FakeWmiProvider w;
    StandardProvider provider;
    NewPortResult got = provider.NewPort(log, reg, r, files, w, kTool);
    ASSERT_TRUE(got.Port);
    EXPECT_FALSE(got.RetryLater);
    EXPECT_FALSE(got.Failure);
    EXPECT_EQ(dynamic_cast<SerialPort&>(*got.Port).options().PortName, "COM1");
    EXPECT_EQ(log.Messages(LogKind::kInfo), c.info);
    EXPECT_EQ(log.Messages(LogKind::kWarn), c.warn);
    // No other log lines appear, so cases that expect no info and no warning fall back to COM1
    // silently.
    EXPECT_EQ(log.Lines().size(), c.info.size() + c.warn.size()) << log.Dump();
    // The reader runs only when its file exists.
    EXPECT_EQ(r.Calls().size(), c.toolPresent ? 1u : 0u);
    // No device query is made in any case, so the default is chosen before any search. A vendor of
    // FFFF or zero is enough for that, even with a real device id.
    EXPECT_TRUE(w.Backend().Queries().empty());
  }
}

TEST_F(ConsoleDiscovery, StatFailureOtherThanAbsenceAlsoGivesTheDefault) {
  // A Stat failure other than absence is treated as if the reader were missing: it is not run, and
  // nothing is logged.
  fs.FailOperationOn("Stat", kTool, Error::WithCode("stat: Access is denied.", 5));
  EXPECT_EQ(FoundName(), "COM1");
  EXPECT_TRUE(runner.Calls().empty());
  EXPECT_TRUE(log.Lines().empty());
}

TEST_F(ConsoleDiscovery, ReaderLinesAreTrimmedAndLinesWithoutAColonSkipped) {
  ReaderPrints(
      "  Result buffer size: 80\r\nSize of SPCR: 80\r\nSPCR table signature: SPCR\r\nno colon here\r\n"
      "\tVendorID: 1b36\r\n\tDeviceID: 1\r\n\tDeviceID :  2 \r\n\tSegment: 0:ignored\r\n\tBus:\t0\r\n"
      "\tDevice: 3\r\n\tFunction: 0\r\n\r\n");
  DeviceList({kUartPci, kUartMf});
  Location(kUartPci, "0,3,0");
  PortNameOf(kUartMf, "COM4");
  EXPECT_EQ(FoundName(), "COM4");
}

TEST_F(ConsoleDiscovery, PortNamesThatAreNoComPortGiveTheDefault) {
  ReaderPrints(SpcrReaderOutput({0x1b36, 0x0002, 0, 0, 3, 0}));
  DeviceList({kUartPci, kUartMf});
  Location(kUartPci, "0,3,0");
  for (const char* name : {"LPT1", "\\Device\\Serial0", "COMX"}) {
    PortNameOf(kUartMf, name);
    // A port name that is present but not "COM" plus digits falls back to COM1. An empty name asks
    // for a retry instead.
    EXPECT_EQ(FoundName(), "COM1") << name;
  }
}

TEST_F(ConsoleDiscovery, UnresolvedUartAsksToRetry) {
  ReaderPrints(SpcrReaderOutput({0x1b36, 0x0002, 0, 0, 3, 0}));

  // No device with that identity yet.
  DeviceList({"PCI\\VEN_8086&DEV_7000&SUBSYS_11001AF4&REV_00\\3&1&08"});
  // With nothing matching, the retry text is the fixed prefix followed by the final "Failed to
  // find MF value" message.
  EXPECT_EQ(RetryText(), "No Matching UART device found. Failed to find MF value for PCI device.");

  // The PCI device, but at another location, and one whose location cannot be read.
  DeviceList({kUartPci, "PCI\\VEN_1B36&DEV_0002&SUBSYS_0&REV_01\\3&X&0&20", kUartMf});
  // This location is skipped without a message. The second PCI device, which has no
  // LocationInformation, adds the not-found error, joined to the final message by a line feed.
  Location(kUartPci, "0,4,0");
  EXPECT_EQ(RetryText(),
            "No Matching UART device found. Failed to query location information from windows registry: " +
                NotFound() + "\nFailed to find MF value for PCI device.");

  // An unreadable location text.
  Location(kUartPci, "PCI bus 0, device 3, function 0");
  DeviceList({kUartPci, kUartMf});
  // The plain-words form is unreadable. Only a comma-separated group of numbers is parsed.
  EXPECT_EQ(RetryText(),
            "No Matching UART device found. Failed to parse location information from windows registry: "
            "Invalid location info format: PCI bus 0, device 3, function 0\nFailed to find MF value for PCI device.");

  // The PCI device at the right place, but no multifunction child (yet).
  Location(kUartPci, "0,3,0");
  DeviceList({kUartPci});
  EXPECT_EQ(RetryText(), "No Matching UART device found. Failed to find MF value for PCI device.");

  // The child, but its port name is missing, then empty.
  DeviceList({kUartPci, kUartMf});
  // Once the child is found, a missing port name is reported alone, without the "No Matching UART"
  // prefix.
  EXPECT_EQ(RetryText(), "Failed to query port name from registry: " + NotFound());
  PortNameOf(kUartMf, "");
  // An empty port name asks for a retry, where a non-COM name gives the default.
  EXPECT_EQ(RetryText(), "COM PortName is not valid");

  // WMI itself fails.
  wmi.Backend().FailQuery("Win32_PnPEntity", Error("0x80041003"));
  EXPECT_EQ(RetryText(),
            "No Matching UART device found. Failed to query 'Win32_PnPEntity' from wmi: 0x80041003");
  // No attempt in this test logged the success line.
  EXPECT_TRUE(log.Messages(LogKind::kInfo).empty());
}

TEST_F(ConsoleDiscovery, RetryLaterErrorKeepsTheRegistryErrorAsCause) {
  ReaderPrints(SpcrReaderOutput({0x1b36, 0x0002, 0, 0, 3, 0}));
  DeviceList({kUartPci, kUartMf});
  Location(kUartPci, "0,3,0");
  NewPortResult r = Find();
  ASSERT_TRUE(r.RetryLater);
  // The retry-later error keeps the registry's not-found cause, so callers can still test it with
  // IsNotExist.
  EXPECT_TRUE(r.RetryLater->IsNotExist());
}

TEST_F(ConsoleDiscovery, LastPciDeviceAtTheLocationDecides) {
  const std::string first = "PCI\\VEN_1B36&DEV_0002&SUBSYS_AAAA&REV_01\\3&1&0&18";
  const std::string second = "PCI\\VEN_1B36&DEV_0002&SUBSYS_BBBB&REV_01\\3&2&0&18";
  ReaderPrints(SpcrReaderOutput({0x1b36, 0x0002, 0, 0, 3, 0}));
  DeviceList({"MF\\VEN_1B36&DEV_0002&SUBSYS_AAAA&REV_01\\4&1", first, second,
              "MF\\VEN_1B36&DEV_0002&SUBSYS_BBBB&REV_01\\4&2", "MF\\VEN_1B36&DEV_0002&SUBSYS_BBBB&REV_01\\4&3"});
  Location(first, "0,3,0");
  // Written as "0,0,3,0", this equals the first device's "0,3,0", because an omitted segment
  // counts as 0.
  Location(second, "0,0,3,0");  // segment first
  PortNameOf("MF\\VEN_1B36&DEV_0002&SUBSYS_AAAA&REV_01\\4&1", "COM5");
  PortNameOf("MF\\VEN_1B36&DEV_0002&SUBSYS_BBBB&REV_01\\4&2", "COM6");
  PortNameOf("MF\\VEN_1B36&DEV_0002&SUBSYS_BBBB&REV_01\\4&3", "COM7");
  // The later PCI device, then its first multifunction child in list order.
  EXPECT_EQ(FoundName(), "COM6");
}

TEST_F(ConsoleDiscovery, LocationIsComparedAsNumbersAcrossHexAndDecimal) {
  // The reader prints hex (bus 0x1a, device 0x1f); the registry decimal (26, 31).
  ReaderPrints(SpcrReaderOutput({0x1af4, 0x1003, 1, 0x1a, 0x1f, 7}));
  const std::string pci = "PCI\\VEN_1AF4&DEV_1003&SUBSYS_00000000&REV_00\\3&1&0&F8";
  const std::string mf = "MF\\VEN_1AF4&DEV_1003&SUBSYS_00000000&REV_00\\4&1&0&00";
  DeviceList({pci, mf});
  // Segment 1 and function 7 take part in the comparison as well as bus and device.
  Location(pci, "1,26,31,7");
  PortNameOf(mf, "COM2");
  EXPECT_EQ(FoundName(), "COM2");
}

TEST_F(ConsoleDiscovery, IdentifiersMatchAsLiteralText) {
  // Pattern characters in the reader's answer never widen the match.
  ReaderPrints("SPCR table signature: SPCR\r\n\tVendorID: 1b3.\r\n\tDeviceID: .*\r\n\tBus: 0\r\n\tDevice: 3\r\n"
               "\tFunction: 0\r\n");
  DeviceList({kUartPci, kUartMf});
  Location(kUartPci, "0,3,0");
  PortNameOf(kUartMf, "COM3");
  // A "." or ".*" from the reader is compared as plain text, so neither the vendor nor the device
  // id matches.
  EXPECT_EQ(RetryText(), "No Matching UART device found. Failed to find MF value for PCI device.");
}

TEST_F(ConsoleDiscovery, OnlyVendorAndBusSearchWithAnOpenDeviceId) {
  // "VEN_1B36&DEV_" matches every device of the vendor; device and function
  // count as 0, and their conversion errors are dropped once a child is found.
  ReaderPrints("SPCR table signature: SPCR\r\n\tVendorID: 1b36\r\n\tBus: 0\r\n");
  const std::string pci = "PCI\\VEN_1B36&DEV_0009&SUBSYS_1&REV_01\\3&1&0&00";
  const std::string mf = "MF\\VEN_1B36&DEV_0009&SUBSYS_1&REV_01\\4&1";
  DeviceList({pci, mf});
  // With device and function missing, both count as 0, so location 0,0,0 matches.
  Location(pci, "0,0,0");
  PortNameOf(mf, "COM8");
  EXPECT_EQ(FoundName(), "COM8");

  // With function 1 there is no match. The failed conversions of the empty device and function
  // texts then appear in the retry text, ahead of the final message.
  Location(pci, "0,0,1");
  EXPECT_EQ(RetryText(),
            "No Matching UART device found. Failed to convert pci device id to base 16: parsing \"\": invalid syntax\n"
            "Failed to convert pci function id to base 16: parsing \"\": invalid syntax\n"
            "Failed to find MF value for PCI device.");
}

TEST_F(ConsoleDiscovery, EveryCallRunsTheSearchAgain) {
  ReaderPrints(SpcrReaderOutput({0x1b36, 0x0002, 0, 0, 3, 0}));
  DeviceList({kUartPci});
  Location(kUartPci, "0,3,0");
  // The first call finds no child and returns no port.
  EXPECT_FALSE(Find().Port);
  DeviceList({kUartPci, kUartMf});  // the child has appeared
  PortNameOf(kUartMf, "COM3");
  EXPECT_EQ(FoundName(), "COM3");
  // The reader ran once for each call.
  EXPECT_EQ(runner.CallsOf("Output").size(), 2u);
}

TEST(DeviceLocation, ParsesTheFirstPlaceWithThreeOrFourNumbers) {
  struct Case {
    std::string info;
    Device_Entity want;
  };
  // Three numbers give segment "0". Four put the segment first. The first such group in the text
  // decides, as with the trailing "(0,3,0)". A fifth number is ignored. Empty fields stay as empty
  // texts.
  const Case cases[] = {
      {"0,3,0", {"0", "0", "3", "0"}},
      {"1,2,3,4", {"1", "2", "3", "4"}},
      {"12,5,6", {"0", "12", "5", "6"}},
      {"@System32\\drivers\\pci.sys,#65536;PCI bus %1, device %2, function %3;(0,3,0)", {"0", "0", "3", "0"}},
      {"PCI Slot 4 (PCI bus 0, device 4, function 0);(0,4,0)", {"0", "0", "4", "0"}},
      {"1,2,3,4,5", {"1", "2", "3", "4"}},
      {"7,,9", {"0", "7", "", "9"}},
      {",,,", {"0", "", "", ""}},
  };
  for (const Case& c : cases) {
    auto got = SetDeviceInfo(c.info);
    ASSERT_TRUE(got) << c.info;
    EXPECT_EQ(got->Segment, c.want.Segment) << c.info;
    EXPECT_EQ(got->Bus, c.want.Bus) << c.info;
    EXPECT_EQ(got->Device, c.want.Device) << c.info;
    EXPECT_EQ(got->Function, c.want.Function) << c.info;
  }
  // Text with fewer than three fields or with non-numeric fields fails, and the error message
  // repeats the input.
  for (const char* bad : {"", "PCI bus 0, device 3, function 0", "1,2", "a,b"}) {
    auto got = SetDeviceInfo(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().Message(), std::string("Invalid location info format: ") + bad);
  }
}

}  // namespace
}  // namespace morvath::sys::serialport
