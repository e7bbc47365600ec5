/*
 * Two parts: a console that writes time-stamped lines to a serial port, and discovery of which COM
 * port is that console. SerialPort opens a Stream through its Manager, prefixes each text with the
 * clock's UTC time, and logs instead when the port is closed or a write fails. Discovery runs a
 * table-reading tool and parses its "key: value" output. It then finds the PCI device whose
 * registry location matches among WMI's Plug and Play entities, followed by the multifunction
 * child whose registry parameters name the port. Most gaps fall back to the default port name, and
 * NewPort turns a discovery error into a retry.
 */
#include "Sys/serialport/serialport.h"

#include <charconv>
#include <chrono>
#include <map>
#include <vector>

#include "Sys/registry/registry.h"
#include "Sys/wmi/provider.h"
#include "Types/format.h"

namespace morvath::sys::serialport {

namespace {

// Prefixed to a device identifier to reach its key under the local machine's hive.
constexpr std::string_view kEnumKey = "System\\CurrentControlSet\\Enum\\";

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// At least one part is always returned: "a::b" on ':' gives "a", "" and "b", and an empty text
// gives one empty part.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// A whole text as a number in `base`, with the reason it is not one.
Result<int64_t> ParseNumber(std::string_view text, int base) {
  int64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value, base);
  // Out of range is reported before invalid syntax; an empty text or a partly numeric one such as
  // "12x" is invalid syntax.
  if (!text.empty() && ec == std::errc::result_out_of_range)
    return Fail(Error(Sprintf("parsing %q: value out of range", text)));
  if (text.empty() || ec != std::errc() || ptr != end)
    return Fail(Error(Sprintf("parsing %q: invalid syntax", text)));
  return value;
}

// The PCI identifier as the device list writes it: four upper-case digits.
// The reader drops leading zeros, so "2" must become "0002" to be found.
std::string DeviceListId(const std::string& id) {
  auto n = ParseNumber(id, 16);
  // A value that is not hex, or is above 0xFFFF, is only upper-cased: "abc" becomes "0ABC", while
  // "xyz" stays "XYZ".
  if (!n || *n < 0 || *n > 0xFFFF) return Upper(id);
  return Sprintf("%04X", *n);
}

// The reader's "key: value" lines.
std::map<std::string, std::string, std::less<>> ParseReaderOutput(std::string_view output) {
  std::map<std::string, std::string, std::less<>> values;
  for (std::string_view line : Split(Trim(output), '\n')) {
    if (line.find(':') == std::string_view::npos) continue;
    // A line without a colon was skipped above, so pieces always has at least two entries.
    auto pieces = Split(line, ':');
    // The value is the text between the first colon and any second one, so "Path: C:\x" gives "C";
    // a repeated key keeps its last value.
    values[std::string(Trim(pieces[0]))] = std::string(Trim(pieces[1]));
  }
  return values;
}

// The errors of a search, joined one per line, each kept as a cause.
Error JoinErrors(const std::vector<Error>& errors) {
  std::string text;
  for (const Error& e : errors) {
    if (!text.empty()) text += '\n';
    text += e.Message();
  }
  // The message has one line per error, and each error is also kept as a cause for a caller that
  // inspects them.
  Error joined(text);
  for (const Error& e : errors) joined.AddCause(e);
  return joined;
}

// Shared by every SerialPort built without a clock.
Clock& DefaultClock() {
  static RealClock clock;
  return clock;
}

// "COM" followed by one or more ASCII digits: "COM3" and "COM12" pass, while "COM", "com1" and
// "COM1:" do not.
bool IsComName(std::string_view name) {
  if (!name.starts_with("COM") || name.size() == 3) return false;
  for (char c : name.substr(3))
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

// ---------------------------------------------------------------- port

Options ConsoleOptions(std::string portName) {
  Options o;
  o.PortName = std::move(portName);
  return o;
}

// A name that already starts with a backslash is kept as a device path; otherwise "\\.\" is
// prefixed, so "COM3" becomes "\\.\COM3".
std::string DevicePath(std::string_view portName) {
  if (portName.starts_with('\\')) return std::string(portName);
  return "\\\\.\\" + std::string(portName);
}

// Truncates to whole seconds and splits the time into UTC calendar and clock fields; for example,
// 90.7 seconds after a midnight gives a time part of "00:01:30Z: " before the text and a newline.
std::string ConsoleLine(TimePoint now, std::string_view text) {
  using namespace std::chrono;
  const auto secs = floor<seconds>(now);
  const auto day = floor<days>(secs);
  const year_month_day ymd(day);
  const hh_mm_ss hms(secs - day);
  std::string line = Sprintf("%04d/%02d/%02d %02d:%02d:%02dZ: ", static_cast<int>(ymd.year()),
                             static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                             hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  line += text;
  line += '\n';
  return line;
}

// A null clock means the shared real clock.
SerialPort::SerialPort(Options options, types::Logger& log, std::shared_ptr<Manager> port, Clock* clock)
    : options_(std::move(options)), log_(&log), port_(std::move(port)), clock_(clock ? clock : &DefaultClock()) {}

// isOpen_ is set only after Open succeeds, so until then writes go to the log alone.
Status SerialPort::OpenPort() {
  auto stream = port_->Open(options_);
  if (!stream) return Fail(stream.error());
  rwc_ = std::move(*stream);
  isOpen_ = true;
  log_->Consolef("Open port %v handle to write to console.", options_.PortName);
  return Ok();
}

// Returns Ok when nothing is open; the stream is dropped even when Close fails, so the port counts
// as closed either way.
Status SerialPort::ClosePort() {
  if (!isOpen_) return Ok();
  Status closed = port_->Close(*rwc_);
  isOpen_ = false;
  rwc_.reset();
  return closed;
}

void SerialPort::WriteToPort(const std::string& text) { WriteToPortAndConsoleLogFile(text, text); }

// Without an open port the log text is still written to the console log, so no message is lost.
void SerialPort::WriteToPortAndConsoleLogFile(const std::string& portText, const std::string& logText) {
  if (!isOpen_) {
    log_->Console(logText);
    return;
  }
  // Only the port's text is time-stamped; the log text is passed on as given.
  const std::string line = ConsoleLine(clock_->Now(), portText);
  WriteResult written = port_->Write(*rwc_, line);
  // A write that stops short without saying why has failed all the same.
  if (!written.Err && written.Count < line.size()) written.Err = Error("short write");
  if (written.Err) {
    // The log text: a caller that gives two texts keeps the port's one (the
    // encrypted password) out of every log file.
    log_->Errorf("Failed to send message %s to console: %w", logText, *written.Err);
    return;
  }
  log_->Console(logText);
}

std::shared_ptr<SerialPort> NewWithPortNumber(types::Logger& log, const std::string& portName) {
  // Only a COM port can be the console; anything else (a printer port, a
  // device path) falls back to the default one.
  std::string name = IsComName(portName) ? portName : std::string(kDefaultPortName);
  // The name is wrapped in default options and opened through a new system Management.
  return std::make_shared<SerialPort>(ConsoleOptions(std::move(name)), log, std::make_shared<Management>());
}

// Both only forward to the stream; they exist so a Manager can be replaced in tests.
Status Management::Close(Stream& stream) { return stream.Close(); }

WriteResult Management::Write(Stream& stream, std::string_view bytes) { return stream.Write(bytes); }

// ---------------------------------------------------------------- discovery

Result<Device_Entity> SetDeviceInfo(std::string_view info) {
  // The first position where "digits,digits,digits" stands (each run possibly
  // empty); a third comma there makes the first run the segment.
  auto digits = [&](size_t at) {
    size_t end = at;
    while (end < info.size() && info[end] >= '0' && info[end] <= '9') ++end;
    return end;
  };
  // Each start position is tried in turn. "12,3,4" gives segment 0, bus 12, device 3 and function
  // 4, and "1,2,3,4" gives segment 1; since runs may be empty, ",," alone yields three empty
  // fields.
  for (size_t start = 0; start < info.size(); ++start) {
    std::vector<std::string_view> runs;
    size_t at = start;
    while (runs.size() < 4) {
      size_t end = digits(at);
      runs.push_back(info.substr(at, end - at));
      if (runs.size() == 4 || end >= info.size() || info[end] != ',') break;
      at = end + 1;
    }
    // runs.size()-1 commas follow the runs; three fields need two of them.
    if (runs.size() == 4) {
      return Device_Entity{runs[0].empty() ? "0" : std::string(runs[0]), std::string(runs[1]), std::string(runs[2]),
                           std::string(runs[3])};
    }
    // Exactly two commas: the segment is taken as 0.
    if (runs.size() == 3) return Device_Entity{"0", std::string(runs[0]), std::string(runs[1]), std::string(runs[2])};
  }
  return Fail(Error(Sprintf("Invalid location info format: %s", info)));
}

Result<std::string> GetMatchDeviceId(morvath::sys::registry::Provider& reg, morvath::sys::wmi::Provider& wmi, const std::string& vendorId,
                                     const std::string& deviceId, const Device_Entity& location) {
  std::vector<Error> errors;
  // An unparsable field is recorded and taken as 0, so the search still runs and reports it with
  // any later failure.
  auto hexField = [&](const std::string& text, std::string_view message) -> int64_t {
    auto n = ParseNumber(text, 16);
    if (n) return *n;
    errors.push_back(Errorf(message, n.error()));
    return 0;
  };
  const int64_t bus = hexField(location.Bus, "Failed to convert pci bus id to base 16: %w");
  const int64_t device = hexField(location.Device, "Failed to convert pci device id to base 16: %w");
  const int64_t function = hexField(location.Function, "Failed to convert pci function id to base 16: %w");
  const int64_t segment =
      hexField(location.Segment.empty() ? "0" : location.Segment, "Failed to convert pci segment id to base 16: %w");

  auto failed = [&]() {
    errors.push_back(Error("Failed to find MF value for PCI device."));
    return Fail(JoinErrors(errors));
  };

  // Matched as literal text: the identifiers come from outside and are no pattern.
  const std::string pattern = "VEN_" + DeviceListId(vendorId) + "&" + "DEV_" + DeviceListId(deviceId);

  std::vector<Win32_PnPEntity> rows;
  if (auto s = wmi.Query("Select * from Win32_PnPEntity ", rows); !s) {
    errors.push_back(Errorf("Failed to query 'Win32_PnPEntity' from wmi: %w", s.error()));
    return Fail(JoinErrors(errors));
  }

  std::string pciId;
  for (const Win32_PnPEntity& row : rows) {
    // Only PCI entities qualify whose identifier contains the vendor and device pattern; for
    // example, ids "abc" and "2" give "VEN_0ABC&DEV_0002".
    if (row.DeviceID.find(pattern) == std::string::npos || !row.DeviceID.starts_with("PCI")) continue;
    auto info = reg.GetLocalMachineStringValue(std::string(kEnumKey) + row.DeviceID, "LocationInformation");
    if (!info) {
      errors.push_back(Errorf("Failed to query location information from windows registry: %w", info.error()));
      continue;
    }
    // An empty location is skipped without adding an error.
    if (info->Text.empty()) continue;
    auto at = SetDeviceInfo(info->Text);
    if (!at) {
      errors.push_back(Errorf("Failed to parse location information from windows registry: %w", at.error()));
      continue;
    }
    // The registry's location fields are read as decimal while the tool's were read as hex, so a
    // tool Bus of "10" matches a registry bus of "16"; an unparsable field counts as 0.
    auto decimal = [](const std::string& text) -> int64_t {
      auto n = ParseNumber(text, 10);
      return n ? *n : 0;
    };
    if (decimal(at->Segment) == segment && decimal(at->Bus) == bus && decimal(at->Device) == device &&
        decimal(at->Function) == function) {
      // The hardware part: vendor, device, subsystem and revision.
      auto pieces = Split(row.DeviceID, '\\');
      // The second part after splitting on backslashes; a later matching row replaces an earlier
      // one, so the last match wins.
      pciId = pieces.size() > 1 ? std::string(pieces[1]) : std::string();
    }
  }
  if (pciId.empty()) return failed();

  // The first entity starting with "MF" that contains the hardware part is taken as the
  // multifunction child holding the port.
  for (const Win32_PnPEntity& row : rows) {
    if (row.DeviceID.find(pciId) != std::string::npos && row.DeviceID.starts_with("MF")) return row.DeviceID;
  }
  return failed();
}

Result<std::string> GetConsolePort(types::Logger& log, morvath::sys::registry::Provider& reg, types::Runner& runner,
                                   types::FileSystem& fs, morvath::sys::wmi::Provider& wmi, const std::string& toolPath) {
  const std::string fallback(kDefaultPortName);
  // A missing tool means no table can be read, so the default port is used without an error.
  if (!fs.Stat(toolPath)) return fallback;

  types::Command command = types::Command::New(toolPath);
  types::OutputResult out = runner.Output(command);
  if (out.Err) {
    log.Info("ACPI SPCR table not supported. Use default console port.");
    return fallback;
  }
  // Output without the table's signature means no SPCR table was found.
  if (out.Output.find("SPCR table signature") == std::string::npos) return fallback;

  const auto values = ParseReaderOutput(out.Output);
  auto value = [&](std::string_view key) {
    auto it = values.find(key);
    return it == values.end() ? std::string() : it->second;
  };
  auto has = [&](std::string_view key) { return values.contains(key); };
  // Falls back only when both identifiers are missing; one missing identifier goes on as an empty
  // text.
  if (!has("VendorID") && !has("DeviceID")) {
    log.Warn("Missing Vendor ID or device ID.");
    return fallback;
  }
  // Likewise, only when all three location fields are missing.
  if (!has("Bus") && !has("Device") && !has("Function")) {
    log.Warn("Missing Bus or Device of Function.");
    return fallback;
  }
  // The table marks a UART that is not on PCI by identifiers 0 or 0xFFFF:
  // there is no PCI device to look for, and the console is the default port.
  for (const char* key : {"VendorID", "DeviceID"}) {
    // An identifier that does not parse is not treated as a marker, and the search goes on.
    auto id = ParseNumber(value(key), 16);
    if (id && (*id == 0 || *id == 0xFFFF)) return fallback;
  }

  // A missing Segment stays empty, which GetMatchDeviceId reads as 0.
  const Device_Entity location{value("Segment"), value("Bus"), value("Device"), value("Function")};
  auto mf = GetMatchDeviceId(reg, wmi, value("VendorID"), value("DeviceID"), location);
  // Unlike the cases above, a named PCI UART that cannot be found is an error, not the default
  // port.
  if (!mf) return Fail(Errorf("No Matching UART device found. %w", mf.error()));

  auto name = reg.GetLocalMachineStringValue(std::string(kEnumKey) + *mf + "\\Device Parameters", "PortName");
  if (!name) return Fail(Errorf("Failed to query port name from registry: %w", name.error()));
  if (name->Text.empty()) return Fail(Error("COM PortName is not valid"));
  log.Info("Matching UART device found.");
  return name->Text;
}

// A discovery error becomes RetryLater with no port; otherwise NewWithPortNumber still replaces a
// name that is not a COM port with the default.
NewPortResult StandardProvider::NewPort(types::Logger& log, morvath::sys::registry::Provider& reg, types::Runner& runner,
                                        types::FileSystem& fs, morvath::sys::wmi::Provider& wmi, const std::string& toolPath) {
  NewPortResult result;
  auto name = GetConsolePort(log, reg, runner, fs, wmi, toolPath);
  if (!name) {
    result.RetryLater = name.error();
    return result;
  }
  result.Port = NewWithPortNumber(log, *name);
  return result;
}

}  // namespace morvath::sys::serialport
