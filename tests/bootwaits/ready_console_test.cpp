// Run by console_pty.py with MORVATH_SERIAL_PORT, a COM port of the prefix
// that leads to a pseudo-terminal. The serial-port wait and the ready message
// run over the agent's real SerialPort; the script checks that exactly the
// lines of ready_console_lines.txt arrived, with their UTC times:
//   1. the port held by another handle for the whole wait (30 minutes on a
//      fake clock): the ready message reaches the port only once it is free
//      and opened again;
//   2. the port free at once: the ready message, then a reset's message.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "Agent/stage/boot_waits.h"
#include "Sys/serialport/serialport.h"
#include "TestSupport/fake_util.h"

namespace morvath::agent::stage {
namespace {

using types::LogKind;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::string PortName() {
  const char* v = std::getenv("MORVATH_SERIAL_PORT");
  return v ? v : "";
}

std::vector<std::string> Events(const testing::FakeEventLogger& log) {
  std::vector<std::string> out;
  for (const auto& e : log.Events()) {
    out.push_back(testing::EventTypeName(e.type) + " " + std::to_string(e.id) + ": " + e.text);
  }
  return out;
}

TEST(ReadyConsole, BusyPortThenFreePort) {
  const std::string name = PortName();
  ASSERT_FALSE(name.empty()) << "run through console_pty.py";

  // ---- 1: another handle holds the port through the whole wait.
  {
    // Wine's COM ports are plain terminals that any number of handles may
    // open; the port facility refuses a second open within the process as
    // Windows' driver does, so the holder is a handle of its own.
    morvath::sys::serialport::Management management;
    auto holder = management.Open(morvath::sys::serialport::ConsoleOptions(name));
    ASSERT_TRUE(holder) << holder.error().Message();

    testing::FakeUtil f;
    auto port = morvath::sys::serialport::NewWithPortNumber(*f.logger, name);
    f.serial->SetDefaultPort(port);
    ASSERT_TRUE(WaitSerialPort(f.util));
    EXPECT_EQ(f.util.Sp, port);
    EXPECT_FALSE(port->IsOpen());
    EXPECT_EQ(f.clock->Elapsed(), std::chrono::minutes(30));
    const auto events = Events(*f.evtlog);
    ASSERT_EQ(events.size(), 32u);
    EXPECT_EQ(events.front(), "Information 102: Serial port is in use. Waiting for Serial Port...");
    EXPECT_EQ(events[1], "Information 102: Serial port is still in use. Waiting for Serial Port...");
    EXPECT_EQ(events.back(), "Information 103: Timed out waiting for serial port.");
    EXPECT_THAT(f.logger->Messages(LogKind::kConsole), ElementsAre("Timed out waiting for serial port."));

    // Still held: the message reaches only the console log, and that is said.
    f.logger->Clear();
    f.evtlog->Clear();
    ReopenConsolePort(f.util);
    SendWindowsReady(f.util);
    const auto errors = f.logger->Messages(LogKind::kError);
    ASSERT_EQ(errors.size(), 1u) << f.logger->Dump();
    EXPECT_THAT(errors[0], HasSubstr("Cannot open the serial port for the ready message, which reaches only the "
                                     "console log: open \\\\.\\" +
                                     name));
    EXPECT_THAT(f.logger->Messages(LogKind::kConsole), ElementsAre("Message: Windows is Ready to use"));
    ASSERT_EQ(Events(*f.evtlog).size(), 2u);
    EXPECT_THAT(Events(*f.evtlog)[0], HasSubstr("Error 5003: Cannot open the serial port"));

    // Free: the port opens again and the next ready message reaches it (line 1).
    ASSERT_TRUE((*holder)->Close());
    holder->reset();
    f.logger->Clear();
    ReopenConsolePort(f.util);
    SendWindowsReady(f.util);
    EXPECT_TRUE(f.logger->Messages(LogKind::kError).empty()) << f.logger->Dump();
    EXPECT_THAT(f.logger->Messages(LogKind::kConsole),
                ElementsAre("Open port " + name + " handle to write to console.", "Message: Windows is Ready to use"));
    EXPECT_FALSE(port->IsOpen());
  }

  // ---- 2: the port free at the first attempt, on the real clock.
  {
    testing::FakeUtil f;
    f.util.Clock = std::make_shared<RealClock>();
    auto port = morvath::sys::serialport::NewWithPortNumber(*f.logger, name);
    f.serial->SetDefaultPort(port);
    ASSERT_TRUE(WaitSerialPort(f.util));
    EXPECT_TRUE(port->IsOpen());
    EXPECT_THAT(Events(*f.evtlog), ElementsAre("Information 100: Serial port is available"));

    // While it is open, nobody else gets it.
    EXPECT_FALSE(morvath::sys::serialport::Management().Open(morvath::sys::serialport::ConsoleOptions(name)));

    ::testing::internal::CaptureStdout();
    SendWindowsReady(f.util);   // line 2
    EXPECT_FALSE(port->IsOpen());
    HandleAgentReset(f.util);   // line 3
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out,
              "COM port closed successfully."
              "Task execution reset the agent. Remaining tasks are ignored with no further log messages.\n"
              "COM port closed successfully.");
    EXPECT_FALSE(port->IsOpen());
    EXPECT_THAT(Events(*f.evtlog), ElementsAre("Information 100: Serial port is available",
                                               "Information 5000: Windows is Ready to use"));
  }
}

}  // namespace
}  // namespace morvath::agent::stage
