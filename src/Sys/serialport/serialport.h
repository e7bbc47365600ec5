// The serial console: which COM port it is (found through the SPCR reader
// Tessmar, the Plug and Play device list and the registry), holding it open
// and writing time-stamped lines to it, each also copied to the console log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include "Types/clock.h"
#include "Types/error.h"
#include "Types/filesystem.h"
#include "Types/logger.h"
#include "Types/record.h"
#include "Types/runner.h"

namespace morvath::sys::registry {
class Provider;
}
namespace morvath::sys::wmi {
class Provider;
}

namespace morvath::sys::serialport {

// The console's name when the reader gives no usable answer.
inline constexpr std::string_view kDefaultPortName = "COM1";

enum class ParityMode { kNone, kOdd, kEven };

// The line settings a port is opened with.
struct Options {
  std::string PortName;
  uint32_t BaudRate = 115200;
  uint32_t DataBits = 8;
  uint32_t StopBits = 1;
  ParityMode Parity = ParityMode::kNone;
  bool RTSCTSFlowControl = false;
  uint32_t InterCharacterTimeout = 0;  // milliseconds; 0 with MinimumReadSize 0: reads never wait
  uint32_t MinimumReadSize = 0;
  bool Rs485Enable = false;
  bool Rs485RtsHighDuringSend = false;
  bool Rs485RtsHighAfterSend = false;
  bool Rs485RxDuringTx = false;
  int Rs485DelayRtsBeforeSend = 0;
  int Rs485DelayRtsAfterSend = 0;
};

// The console settings for a port name.
Options ConsoleOptions(std::string portName);

// The count a write got through, and its error.
struct WriteResult {
  size_t Count = 0;
  MaybeError Err;
};

// An open port: read, written and closed.
class Stream {
 public:
  virtual ~Stream() = default;
  // What has arrived, up to the buffer's size (the options decide whether it waits).
  virtual Result<size_t> Read(std::span<char> buffer) = 0;
  virtual WriteResult Write(std::string_view bytes) = 0;
  virtual Status Close() = 0;
};

// The platform's serial-port facility.
class Manager {
 public:
  virtual ~Manager() = default;
  virtual Status Close(Stream& stream) = 0;
  virtual Result<std::shared_ptr<Stream>> Open(const Options& options) = 0;
  virtual WriteResult Write(Stream& stream, std::string_view bytes) = 0;
};

// The production Manager: a COM port opened by name ("\\.\" + name unless it
// begins with a backslash) for reading and writing, held exclusively, with
// the line settings applied; writes are single blocking calls. Off Windows
// every Open fails.
class Management final : public Manager {
 public:
  Status Close(Stream& stream) override;
  Result<std::shared_ptr<Stream>> Open(const Options& options) override;
  WriteResult Write(Stream& stream, std::string_view bytes) override;
};

// The device path a port name is opened by.
std::string DevicePath(std::string_view portName);

// An open-able console port. Writes to a closed port reach the console log only.
class Port {
 public:
  virtual ~Port() = default;
  // Nothing to do (and no error) when the port is not open.
  virtual Status ClosePort() = 0;
  // On failure the port keeps its previous state (open or closed).
  virtual Status OpenPort() = 0;
  virtual void WriteToPort(const std::string& text) = 0;
  // One console line with `portText` on the port; `logText` to the console log.
  virtual void WriteToPortAndConsoleLogFile(const std::string& portText, const std::string& logText) = 0;
  virtual bool IsOpen() const = 0;
};

// The console line for `text` at `now`: "2024/03/05 07:08:09Z: text\n" (UTC).
std::string ConsoleLine(TimePoint now, std::string_view text);

// The Port of the agent. It has no lock: one flow uses the port at a time.
class SerialPort final : public Port {
 public:
  // `clock` gives the lines' time (a real clock when null); `log` and `clock`
  // outlive the port.
  SerialPort(Options options, types::Logger& log, std::shared_ptr<Manager> port, Clock* clock = nullptr);

  Status ClosePort() override;
  Status OpenPort() override;
  void WriteToPort(const std::string& text) override;
  void WriteToPortAndConsoleLogFile(const std::string& portText, const std::string& logText) override;

  const Options& options() const { return options_; }
  bool IsOpen() const override { return isOpen_; }

 private:
  Options options_;
  std::shared_ptr<Stream> rwc_;
  bool isOpen_ = false;
  types::Logger* log_;
  std::shared_ptr<Manager> port_;
  Clock* clock_;
};

// A port named `portName` when that is "COM" followed by digits, otherwise
// kDefaultPortName; closed, over a Management.
std::shared_ptr<SerialPort> NewWithPortNumber(types::Logger& log, const std::string& portName);

// What NewPort gives: a port (not yet open), or one of two errors.
struct NewPortResult {
  std::shared_ptr<morvath::sys::serialport::Port> Port;
  // The console UART is not resolved yet: try again later.
  MaybeError RetryLater;
  // No port can be built: waiting will not help.
  MaybeError Failure;
};

class Provider {
 public:
  virtual ~Provider() = default;
  // Finds the console port; `toolPath` is the SPCR reader. Keeps no state:
  // every call runs the reader and the searches again.
  virtual NewPortResult NewPort(types::Logger& log, morvath::sys::registry::Provider& reg, types::Runner& runner,
                                types::FileSystem& fs, morvath::sys::wmi::Provider& wmi, const std::string& toolPath) = 0;
};

class StandardProvider final : public Provider {
 public:
  NewPortResult NewPort(types::Logger& log, morvath::sys::registry::Provider& reg, types::Runner& runner, types::FileSystem& fs,
                        morvath::sys::wmi::Provider& wmi, const std::string& toolPath) override;
};

// ---- discovery, for its tests

// A PCI location as four texts.
struct Device_Entity {
  std::string Segment;
  std::string Bus;
  std::string Device;
  std::string Function;
  static constexpr auto Fields() {
    using T = Device_Entity;
    return std::tuple{Field{"Segment", "", &T::Segment}, Field{"Bus", "", &T::Bus}, Field{"Device", "", &T::Device},
                      Field{"Function", "", &T::Function}};
  }
};

// One row of the Plug and Play device list.
struct Win32_PnPEntity {
  static constexpr std::string_view kWmiClass = "Win32_PnPEntity";
  std::string DeviceID;
  static constexpr auto Fields() { return std::tuple{Field{"DeviceID", "", &Win32_PnPEntity::DeviceID}}; }
};

// The name of the console port, or the retry-later error.
Result<std::string> GetConsolePort(types::Logger& log, morvath::sys::registry::Provider& reg, types::Runner& runner,
                                   types::FileSystem& fs, morvath::sys::wmi::Provider& wmi, const std::string& toolPath);

// The location in a device's "LocationInformation" value: the first place
// where three (bus, device, function) or four (segment first) comma-separated
// numbers stand; the segment is "0" when not given.
Result<Device_Entity> SetDeviceInfo(std::string_view locationInformation);

// The identifier of the multifunction device under the PCI device with the
// given identity (hexadecimal texts as the reader prints them) and location.
Result<std::string> GetMatchDeviceId(morvath::sys::registry::Provider& reg, morvath::sys::wmi::Provider& wmi, const std::string& vendorId,
                                     const std::string& deviceId, const Device_Entity& location);

}  // namespace morvath::sys::serialport
