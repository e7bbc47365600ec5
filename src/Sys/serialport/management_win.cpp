// COM ports through the Win32 communications calls.
#include <windows.h>

#include <mutex>
#include <set>

#include "Common/fs/path_error.h"
#include "Common/syserror/syserror_win.h"
#include "Common/win/unique_any_win.h"
#include "Sys/serialport/serialport.h"
#include "Types/format.h"

namespace morvath::sys::serialport {

namespace {

// Wraps a Win32 error code as a path error that names the operation and the device path.
Error SystemError(std::string_view what, const std::string& path, DWORD code) {
  return morvath::common::fs::PathError(what, path, morvath::common::syserror::FromCode(code));
}

// The device paths this process holds open. Windows' serial driver refuses a
// second open of a port; this gives the same answer within the process where
// a platform's driver does not enforce it (Wine's ports are plain ttys).
class HeldPorts {
 public:
  // One set for the whole process, built on first use.
  static HeldPorts& Instance() {
    static HeldPorts held;
    return held;
  }
  // False when the key is already held, so a second Open of the same port fails before the device
  // is touched.
  bool Claim(const std::string& key) {
    std::lock_guard lock(mu_);
    return names_.insert(key).second;
  }
  void Release(const std::string& key) {
    std::lock_guard lock(mu_);
    names_.erase(key);
  }

 private:
  // Claim and Release both lock it, so opens and closes on several threads see one set.
  std::mutex mu_;
  std::set<std::string> names_;
};

// Upper-cases ASCII letters only, so "\\.\com1" and "\\.\COM1" claim the same port.
std::string HeldKey(const std::string& path) {
  std::string key = path;
  for (char& c : key)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return key;
}

// An open port that keeps its key claimed while it lives; Close drops the claim, or else the
// destructor does after releasing the handle.
class ComStream final : public Stream {
 public:
  ComStream(morvath::common::win::UniqueHandle handle, std::string path)
      : handle_(std::move(handle)), path_(std::move(path)), key_(HeldKey(path_)) {}
  // The handle goes before the claim, so another Open cannot claim the name while this handle
  // still holds the device.
  ~ComStream() override {
    handle_.reset();
    Unclaim();
  }
  ComStream(const ComStream&) = delete;
  ComStream& operator=(const ComStream&) = delete;

  // One ReadFile of at most MAXDWORD bytes; under the time-outs Configure sets it may return
  // fewer, including zero.
  Result<size_t> Read(std::span<char> buffer) override {
    if (!handle_) return Fail(Error(Sprintf("read %s: file already closed", path_)));
    DWORD got = 0;
    const DWORD want = static_cast<DWORD>(std::min<size_t>(buffer.size(), MAXDWORD));
    if (!::ReadFile(handle_.get(), buffer.data(), want, &got, nullptr))
      return Fail(SystemError("read", path_, ::GetLastError()));
    return static_cast<size_t>(got);
  }

  WriteResult Write(std::string_view bytes) override {
    if (!handle_) return {0, Error(Sprintf("write %s: file already closed", path_))};
    // A size beyond a DWORD is refused rather than split into several writes.
    if (bytes.size() > MAXDWORD) return {0, Error(Sprintf("write %s: too many bytes for one write", path_))};
    DWORD written = 0;
    // On failure the count already written is still returned with the error.
    if (!::WriteFile(handle_.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr))
      return {written, SystemError("write", path_, ::GetLastError())};
    return {written, std::nullopt};
  }

  Status Close() override {
    if (!handle_) return Fail(Error(Sprintf("close %s: file already closed", path_)));
    // The claim is released before the handle closes, whatever the close returns.
    Unclaim();
    if (auto st = handle_.Close(); !st) return Fail(morvath::common::fs::PathError("close", path_, st.error()));
    return Ok();
  }

 private:
  // Once only: after a close the name may already belong to a newer stream.
  void Unclaim() {
    if (claimed_) HeldPorts::Instance().Release(key_);
    claimed_ = false;
  }

  morvath::common::win::UniqueHandle handle_;
  std::string path_;
  std::string key_;
  bool claimed_ = true;
};

// Checks the options first, then starts from the port's current DCB and sets each field this code
// depends on; fields not set here keep the driver's values.
Status Configure(HANDLE port, const Options& o, const std::string& path) {
  if (o.Rs485Enable) return Fail(Error(Sprintf("open %s: RS-485 mode is not supported", path)));
  if (o.DataBits < 5 || o.DataBits > 8) return Fail(Error(Sprintf("open %s: invalid data bits %d", path, o.DataBits)));
  if (o.StopBits != 1 && o.StopBits != 2) return Fail(Error(Sprintf("open %s: invalid stop bits %d", path, o.StopBits)));

  DCB dcb{};
  dcb.DCBlength = sizeof(dcb);
  if (!::GetCommState(port, &dcb)) return Fail(SystemError("open", path, ::GetLastError()));
  dcb.BaudRate = o.BaudRate;
  dcb.ByteSize = static_cast<BYTE>(o.DataBits);
  dcb.StopBits = o.StopBits == 2 ? TWOSTOPBITS : ONESTOPBIT;
  switch (o.Parity) {
    case ParityMode::kNone: dcb.Parity = NOPARITY; break;
    case ParityMode::kOdd: dcb.Parity = ODDPARITY; break;
    case ParityMode::kEven: dcb.Parity = EVENPARITY; break;
  }
  // Parity checking is turned on only for odd or even parity.
  dcb.fParity = o.Parity != ParityMode::kNone;
  dcb.fBinary = TRUE;
  dcb.fOutxCtsFlow = o.RTSCTSFlowControl;
  // With RTS/CTS flow control the driver raises and drops RTS itself; otherwise RTS is held on, as
  // DTR is.
  dcb.fRtsControl = o.RTSCTSFlowControl ? RTS_CONTROL_HANDSHAKE : RTS_CONTROL_ENABLE;
  dcb.fOutxDsrFlow = FALSE;
  dcb.fDtrControl = DTR_CONTROL_ENABLE;
  dcb.fDsrSensitivity = FALSE;
  dcb.fOutX = FALSE;
  dcb.fInX = FALSE;
  dcb.fNull = FALSE;
  dcb.fAbortOnError = FALSE;
  if (!::SetCommState(port, &dcb)) return Fail(SystemError("open", path, ::GetLastError()));

  // Reads: with neither an inter-character time-out nor a minimum size they
  // return at once with what has arrived; otherwise they wait for the buffer
  // and end when the line goes quiet for the time-out. Writes block until done.
  COMMTIMEOUTS timeouts{};
  // MAXDWORD with zero total time-outs makes a read return at once; for example
  // InterCharacterTimeout 0 with MinimumReadSize 0 gives MAXDWORD, while 50 gives a 50 ms limit
  // between characters.
  timeouts.ReadIntervalTimeout =
      o.InterCharacterTimeout == 0 && o.MinimumReadSize == 0 ? MAXDWORD : o.InterCharacterTimeout;
  if (!::SetCommTimeouts(port, &timeouts)) return Fail(SystemError("open", path, ::GetLastError()));
  return Ok();
}

}  // namespace

Result<std::shared_ptr<Stream>> Management::Open(const Options& options) {
  const std::string path = DevicePath(options.PortName);
  const std::string key = HeldKey(path);
  // A port this process already holds is reported as access denied.
  if (!HeldPorts::Instance().Claim(key)) return Fail(SystemError("open", path, ERROR_ACCESS_DENIED));

  morvath::common::win::UniqueHandle handle(::CreateFileW(morvath::common::win::Wide(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0 /* exclusive */,
                                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!handle) {
    // The code is taken at once, before any further call can overwrite the thread's last error.
    const DWORD code = ::GetLastError();
    HeldPorts::Instance().Release(key);
    return Fail(SystemError("open", path, code));
  }
  if (auto s = Configure(handle.get(), options, path); !s) {
    HeldPorts::Instance().Release(key);
    return Fail(s.error());
  }
  return std::shared_ptr<Stream>(std::make_shared<ComStream>(std::move(handle), path));
}

}  // namespace morvath::sys::serialport
