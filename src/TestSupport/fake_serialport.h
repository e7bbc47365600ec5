// Serial console doubles for tests.
//  - FakeSerialPort: a morvath::sys::serialport::Port that records every line written (port
//    text, log text, and whether the port was open); OpenPort and ClosePort
//    are recorded and take scripted failures through CallRecorder.
//  - FakeSerialProvider: a morvath::sys::serialport::Provider whose NewPort answers are
//    scripted (a port, a retry-later error or a failure) and recorded.
//  - FakeSerialManager: a morvath::sys::serialport::Manager that records the settings ports
//    are opened with and the bytes written to each stream, for testing code
//    over the real SerialPort.
//  - SpcrReaderOutput: what the SPCR reader prints for a given UART.
// All thread-safe.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Sys/serialport/serialport.h"
#include "TestSupport/call_recorder.h"

namespace morvath::testing {

class FakeSerialPort : public morvath::sys::serialport::Port, public CallRecorder {
 public:
  struct Line {
    std::string PortText;
    std::string LogText;
    bool WasOpen = false;  // written while the port was open (so it reached the port)
  };

  explicit FakeSerialPort(std::string name = "COM1") : name_(std::move(name)) {}

  Status ClosePort() override;
  Status OpenPort() override;
  void WriteToPort(const std::string& text) override;
  void WriteToPortAndConsoleLogFile(const std::string& portText, const std::string& logText) override;

  const std::string& Name() const { return name_; }
  bool IsOpen() const override;
  std::vector<Line> Lines() const;
  // The port texts of the lines written while the port was open.
  std::vector<std::string> SentTexts() const;
  // A failing OpenPort leaves the port as it was; a failing ClosePort still
  // closes it, and closing a closed port does nothing.
  int OpenCalls() const;
  int CloseCalls() const;

 private:
  mutable std::mutex mu_;
  std::string name_;
  bool open_ = false;
  std::vector<Line> lines_;
};

class FakeSerialProvider : public morvath::sys::serialport::Provider {
 public:
  struct Call {
    std::string ToolPath;
  };

  // Answers in order, then the default: a FakeSerialPort named "COM1" made once.
  void EnqueuePort(std::shared_ptr<morvath::sys::serialport::Port> port);
  void EnqueueRetryLater(Error err);
  void EnqueueFailure(Error err);
  void SetDefaultPort(std::shared_ptr<morvath::sys::serialport::Port> port);
  std::shared_ptr<morvath::sys::serialport::Port> DefaultPort();

  std::vector<Call> Calls() const;

  morvath::sys::serialport::NewPortResult NewPort(types::Logger& log, morvath::sys::registry::Provider& reg, types::Runner& runner,
                                    types::FileSystem& fs, morvath::sys::wmi::Provider& wmi, const std::string& toolPath) override;

 private:
  mutable std::mutex mu_;
  std::deque<morvath::sys::serialport::NewPortResult> queue_;
  std::shared_ptr<morvath::sys::serialport::Port> default_;
  std::vector<Call> calls_;
};

class FakeSerialManager : public morvath::sys::serialport::Manager, public CallRecorder {
 public:
  // Operations recorded: "Open" (port name), "Write" (stream number, bytes),
  // "Close" (stream number); FailOperation makes them fail.
  class FakeStream : public morvath::sys::serialport::Stream {
   public:
    explicit FakeStream(int number) : number_(number) {}
    int Number() const { return number_; }
    Result<size_t> Read(std::span<char>) override { return size_t{0}; }
    morvath::sys::serialport::WriteResult Write(std::string_view bytes) override {
      written_ += bytes;
      return {bytes.size(), std::nullopt};
    }
    Status Close() override {
      closed_ = true;
      return Ok();
    }
    const std::string& Written() const { return written_; }
    bool Closed() const { return closed_; }

   private:
    int number_;
    std::string written_;
    bool closed_ = false;
  };

  Status Close(morvath::sys::serialport::Stream& stream) override;
  Result<std::shared_ptr<morvath::sys::serialport::Stream>> Open(const morvath::sys::serialport::Options& options) override;
  morvath::sys::serialport::WriteResult Write(morvath::sys::serialport::Stream& stream, std::string_view bytes) override;

  // Writes report this many bytes fewer than given, without an error.
  void ShortWriteBy(size_t missing);
  // The settings of every Open call, in order.
  std::vector<morvath::sys::serialport::Options> Opened() const;
  // The streams handed out, in order (numbered from 1).
  std::vector<std::shared_ptr<FakeStream>> Streams() const;
  // Everything written to every stream, in order.
  std::string AllWritten() const;

 private:
  mutable std::mutex mu_;
  std::vector<morvath::sys::serialport::Options> opened_;
  std::vector<std::shared_ptr<FakeStream>> streams_;
  std::string allWritten_;
  size_t shortBy_ = 0;
};

// The PCI identity and location of the console UART in an SPCR table.
struct SpcrPci {
  uint16_t vendor, device;
  uint8_t segment, bus, dev, function;
};

// What the SPCR reader prints for a table naming that UART, as it reaches the
// agent through a pipe (CR LF). Made by the reader's own code, so the agent's
// parser is tested against the real output: both sides of the contract at once.
std::string SpcrReaderOutput(SpcrPci pci);

}  // namespace morvath::testing
