/*
 * Fakes for the serial console: FakeSerialPort logs each text with whether the port was open, and
 * FakeSerialProvider hands out queued NewPort results and then one shared default port.
 * FakeSerialManager opens numbered FakeStreams and can shorten the write counts it reports.
 * SpcrReaderOutput runs the SPCR reader on a built table and returns what it prints. Each fake
 * guards its state with its own mu_ and records calls through CallRecorder, so tests can script
 * failures.
 */
#include "TestSupport/fake_serialport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <span>

#include "spcrreader/spcr.h"

namespace morvath::testing {

// ---------------------------------------------------------------- port

Status FakeSerialPort::ClosePort() {
  // Recorded before the open check, so CloseCalls counts every call and a scripted failure is used
  // up even on a closed port. The failure is returned only when an open port is closed, and the
  // port ends closed either way.
  const MaybeError err = Record("ClosePort");
  std::lock_guard lock(mu_);
  if (!open_) return Ok();
  open_ = false;
  if (err) return Fail(*err);
  return Ok();
}

Status FakeSerialPort::OpenPort() {
  // A scripted failure leaves the open state unchanged.
  if (auto err = Record("OpenPort")) return Fail(*err);
  std::lock_guard lock(mu_);
  open_ = true;
  return Ok();
}

void FakeSerialPort::WriteToPort(const std::string& text) { WriteToPortAndConsoleLogFile(text, text); }

void FakeSerialPort::WriteToPortAndConsoleLogFile(const std::string& portText, const std::string& logText) {
  std::lock_guard lock(mu_);
  // Texts written while the port is closed are kept, flagged by WasOpen; SentTexts leaves them
  // out.
  lines_.push_back({portText, logText, open_});
}

bool FakeSerialPort::IsOpen() const {
  std::lock_guard lock(mu_);
  return open_;
}

std::vector<FakeSerialPort::Line> FakeSerialPort::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::vector<std::string> FakeSerialPort::SentTexts() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> sent;
  for (const Line& l : lines_)
    if (l.WasOpen) sent.push_back(l.PortText);
  return sent;
}

int FakeSerialPort::OpenCalls() const { return static_cast<int>(Count("OpenPort")); }

int FakeSerialPort::CloseCalls() const { return static_cast<int>(Count("ClosePort")); }

// ---------------------------------------------------------------- provider

void FakeSerialProvider::EnqueuePort(std::shared_ptr<morvath::sys::serialport::Port> port) {
  std::lock_guard lock(mu_);
  morvath::sys::serialport::NewPortResult r;
  r.Port = std::move(port);
  queue_.push_back(std::move(r));
}

void FakeSerialProvider::EnqueueRetryLater(Error err) {
  std::lock_guard lock(mu_);
  morvath::sys::serialport::NewPortResult r;
  r.RetryLater = std::move(err);
  queue_.push_back(std::move(r));
}

void FakeSerialProvider::EnqueueFailure(Error err) {
  std::lock_guard lock(mu_);
  morvath::sys::serialport::NewPortResult r;
  r.Failure = std::move(err);
  queue_.push_back(std::move(r));
}

void FakeSerialProvider::SetDefaultPort(std::shared_ptr<morvath::sys::serialport::Port> port) {
  std::lock_guard lock(mu_);
  default_ = std::move(port);
}

std::shared_ptr<morvath::sys::serialport::Port> FakeSerialProvider::DefaultPort() {
  std::lock_guard lock(mu_);
  // Created on first use and then shared, so every fallback NewPort gets the same port.
  if (!default_) default_ = std::make_shared<FakeSerialPort>();
  return default_;
}

std::vector<FakeSerialProvider::Call> FakeSerialProvider::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

morvath::sys::serialport::NewPortResult FakeSerialProvider::NewPort(types::Logger&, morvath::sys::registry::Provider&, types::Runner&,
                                                      types::FileSystem&, morvath::sys::wmi::Provider&,
                                                      const std::string& toolPath) {
  {
    std::lock_guard lock(mu_);
    // Only the tool path is logged; the other providers are not used.
    calls_.push_back({toolPath});
    if (!queue_.empty()) {
      morvath::sys::serialport::NewPortResult r = std::move(queue_.front());
      queue_.pop_front();
      return r;
    }
  }
  morvath::sys::serialport::NewPortResult r;
  // Outside the scoped lock, since DefaultPort takes mu_ itself and std::mutex is not recursive.
  r.Port = DefaultPort();
  return r;
}

// ---------------------------------------------------------------- manager

Status FakeSerialManager::Close(morvath::sys::serialport::Stream& stream) {
  // The cast holds only for streams made by this manager's Open.
  auto& s = static_cast<FakeStream&>(stream);
  if (auto err = Record("Close", {std::to_string(s.Number())})) return Fail(*err);
  return s.Close();
}

Result<std::shared_ptr<morvath::sys::serialport::Stream>> FakeSerialManager::Open(const morvath::sys::serialport::Options& options) {
  if (auto err = Record("Open", {options.PortName})) return Fail(*err);
  std::lock_guard lock(mu_);
  opened_.push_back(options);
  // Streams are numbered from 1 in opening order, and that number is used in the recorded call
  // arguments.
  auto stream = std::make_shared<FakeStream>(static_cast<int>(streams_.size()) + 1);
  streams_.push_back(stream);
  return std::shared_ptr<morvath::sys::serialport::Stream>(stream);
}

morvath::sys::serialport::WriteResult FakeSerialManager::Write(morvath::sys::serialport::Stream& stream, std::string_view bytes) {
  auto& s = static_cast<FakeStream&>(stream);
  // A scripted failure reports Count 0 and writes nothing.
  if (auto err = Record("Write", {std::to_string(s.Number()), std::string(bytes)})) return {0, *err};
  std::lock_guard lock(mu_);
  morvath::sys::serialport::WriteResult r = s.Write(bytes);
  allWritten_ += bytes;
  // All bytes stay in allWritten_, but the count is cut by shortBy_ and clamped at zero: writing 5
  // bytes with shortBy_ 2 reports 3, and with 7 reports 0.
  r.Count = shortBy_ >= r.Count ? 0 : r.Count - shortBy_;
  return r;
}

void FakeSerialManager::ShortWriteBy(size_t missing) {
  std::lock_guard lock(mu_);
  shortBy_ = missing;
}

std::vector<morvath::sys::serialport::Options> FakeSerialManager::Opened() const {
  std::lock_guard lock(mu_);
  return opened_;
}

std::vector<std::shared_ptr<FakeSerialManager::FakeStream>> FakeSerialManager::Streams() const {
  std::lock_guard lock(mu_);
  return streams_;
}

std::string FakeSerialManager::AllWritten() const {
  std::lock_guard lock(mu_);
  return allWritten_;
}

// ---------------------------------------------------------------- SPCR reader

std::string SpcrReaderOutput(SpcrPci pci) {
  // Firmware double: any table query gets the built table copied into the buffer with status 0,
  // and system messages are empty.
  class OneTable : public morvath::spcrreader::Firmware {
   public:
    explicit OneTable(std::vector<uint8_t> t) : table(std::move(t)) {}
    morvath::spcrreader::FirmwareCall GetSystemFirmwareTable(uint32_t, uint32_t, std::span<uint8_t> buffer) override {
      std::copy(table.begin(), table.end(), buffer.begin());
      return {static_cast<uint32_t>(table.size()), 0};
    }
    std::string SystemMessage(uint32_t) override { return ""; }
    std::vector<uint8_t> table;
  };
  // An 80-byte zeroed table with the signature and length set; device and vendor are stored low
  // byte first, and the bus, device, function and segment bytes go at the offsets the code writes.
  std::vector<uint8_t> t(80, 0);
  t[0] = 'S', t[1] = 'P', t[2] = 'C', t[3] = 'R';
  t[4] = 80;  // the table's length
  t[64] = pci.device & 0xFF, t[65] = pci.device >> 8;
  t[66] = pci.vendor & 0xFF, t[67] = pci.vendor >> 8;
  t[68] = pci.bus, t[69] = pci.dev, t[70] = pci.function, t[75] = pci.segment;
  OneTable fw(std::move(t));
  std::string out;
  // Each newline in the reader's output becomes a CR LF pair; a non-zero result from Run fails the
  // test, but the text is still returned.
  EXPECT_EQ(morvath::spcrreader::Run(fw, [&](std::string_view s) {
              for (char c : s) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
            }),
            0);
  return out;
}

}  // namespace morvath::testing
