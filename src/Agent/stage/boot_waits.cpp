#include "Agent/stage/boot_waits.h"

#include <string>

#include "Agent/stage/bench.h"
#include "Agent/common/console.h"
#include "Agent/task/tpm_setup.h"
#include "Common/config/paths.h"
#include "Common/process/stop.h"
#include "Common/retry/retry.h"
#include "Dependencies/eventlogger/eventlogger.h"
#include "Dependencies/logger/stream_writer.h"
#include "Sys/imds/provider.h"
#include "Sys/registry/registry.h"
#include "Sys/serialport/serialport.h"
#include "Sys/wmi/provider.h"
#include "Types/format.h"
#include "Types/logger.h"

namespace morvath::agent::stage {
namespace {

using morvath::agent::common::WriteConsole;

using morvath::dependencies::eventlogger::EventId;
using morvath::dependencies::eventlogger::EventType;

// What a step's event identifier adds to its base.
constexpr EventId kDone = 0;
constexpr EventId kReminder = 1;
constexpr EventId kWarning = 2;
constexpr EventId kFailure = 3;

// An event of a boot step. It repeats what the console or the log files
// already say, so a lost event must not stop the wait: a failure to write
// it is not reported further.
void WriteStepEvent(Util& util, EventType type, std::string_view step, EventId offset, const std::string& text) {
  auto& log = *util.Evtlog;
  const EventId id = morvath::dependencies::eventlogger::GeneralEventId(step) + offset;
  const Status written = type == EventType::kError     ? log.Error(id, text)
                         : type == EventType::kWarning ? log.Warning(id, text)
                                                       : log.Info(id, text);
  (void)written;
}

bool IsReminder(int attempt) { return attempt > 0 && attempt % kReminderPeriod == 0; }

// Text on standard output itself, bypassing the logger: these lines are
// written when the log files may be closed for good.
void WriteStdout(std::string_view text) { (void)morvath::dependencies::logger::StdoutWriter()->Write(text); }

void ClosePort(Util& util) {
  if (!util.Sp) return;
  if (auto closed = util.Sp->ClosePort(); closed) {
    WriteStdout("COM port closed successfully.");
  } else {
    WriteStdout(Sprintf("Failed to close COM port: %v\n", closed.error()));
  }
}

// ------------------------------------------------------------ serial port

void LogSerialPortEvent(Util& util, EventId offset, const std::string& text) {
  if (offset != kFailure) util.Logger->Info(text);
  WriteStepEvent(util, EventType::kInformation, "waitSerialPort", offset, text);
}

// What an attempt of the serial-port wait found.
enum class PortWait { kNoDevice, kBusy };

// Finds the console port unless the record holds it already: true with a
// port, false while the firmware's UART device is not ready yet.
Result<bool> GetComPort(Util& util, int attempt) {
  if (util.Sp) return true;
  morvath::sys::serialport::NewPortResult found = util.Serial->NewPort(*util.Logger, *util.Reg, *util.Runner, *util.File,
                                                          *util.Wmi, morvath::common::config::Paths().SpcrReaderPath);
  if (found.Failure) return Fail(*found.Failure);
  if (found.RetryLater || !found.Port) {
    if (attempt == 0) {
      util.Logger->Info("Waiting for UART device to be ready...");
    } else if (IsReminder(attempt)) {
      util.Logger->Info("Still waiting for UART device to be ready...");
    }
    return false;
  }
  util.Sp = std::move(found.Port);
  return true;
}

bool ConnectComPort(Util& util, int attempt) {
  if (util.Sp->OpenPort()) {
    LogSerialPortEvent(util, kDone, "Serial port is available");
    return true;
  }
  // In use or absent: the platform's reason is of no help to the reader.
  if (attempt == 0) {
    LogSerialPortEvent(util, kWarning, "Serial port is in use. Waiting for Serial Port...");
  } else if (IsReminder(attempt)) {
    LogSerialPortEvent(util, kWarning, "Serial port is still in use. Waiting for Serial Port...");
  }
  return false;
}

// ------------------------------------------------------------ sysprep

struct SysprepState {
  bool complete = false;
  std::string text;
};

SysprepState GetSysprepState(Util& util) {
  const std::string key(kSetupStateKey);
  auto value = util.Reg->GetLocalMachineStringValue(key, std::string(kImageStateValue));
  if (!value) {
    if (!util.Reg->LocalMachineKeyExists(key)) return {false, "registry key not present"};
    util.Logger->Errorf("error when checking sysprep state in registry: '%v'", value.error());
    return {false, "error reading registry key value"};
  }
  return {value->Text == kImageStateComplete, "SysprepState=" + value->Text};
}

// ------------------------------------------------------------ primary NIC

enum NicStatus { kNoNic = 0, kNoMetric = 1, kNicReady = 2 };

// An adapter whose configuration cannot be read ends the wait as if it were
// ready: waiting would not make WMI answer, and the route task that follows
// fails with the cause while the run goes on to the ready message.
NicStatus GetPrimaryNicStatus(Util& util) {
  if (!util.Wmi->GetPrimaryNic()) return kNoNic;
  auto config = util.Wmi->GetPrimaryAdapterConfiguration();
  if (!config) {
    util.Logger->Errorf("Error getting the NIC adapter configuration: '%v'", config.error());
    return kNicReady;
  }
  return config->Metric ? kNicReady : kNoMetric;
}

}  // namespace

// ------------------------------------------------------------ log files

// ------------------------------------------------------------ waits

Status WaitSerialPort(Util& util) {
  FunctionBench bench("WaitSerialPort", util);
  int attempt = 0;
  PortWait last = PortWait::kNoDevice;
  MaybeError failure;
  auto outcome = morvath::common::retry::RetryWithExponentialBackoff<bool>(
      [&]() -> morvath::common::retry::Attempt<bool> {
        const int current = attempt++;
        auto found = GetComPort(util, current);
        if (!found) {
          failure = found.error();
          return {false, std::nullopt, found.error()};
        }
        if (!*found) {
          last = PortWait::kNoDevice;
          return {false, Error("UART device not ready"), std::nullopt};
        }
        if (ConnectComPort(util, current)) return {true, std::nullopt, std::nullopt};
        last = PortWait::kBusy;
        return {false, Error("serial port busy"), std::nullopt};
      },
      nullptr, kPollInterval, std::nullopt, kSerialPortTimeout, *util.Clock, 1);
  if (outcome.value) return Ok();
  // The port search itself failed: waiting would not help.
  if (failure) return Fail(*failure);

  const std::string timedOut(kSerialPortTimedOut);
  LogSerialPortEvent(util, kFailure, timedOut);
  if (last == PortWait::kNoDevice) {
    util.Logger->Error(timedOut);
    return Fail(Error(timedOut));
  }
  // The run goes on with the port closed; the ready message tries it again.
  util.Logger->Console(timedOut);
  return Ok();
}

void WaitSysprep(Util& util) {
  FunctionBench bench("WaitSysprep", util);
  for (int attempt = 0;; ++attempt) {
    const SysprepState state = GetSysprepState(util);
    if (state.complete) break;
    if (attempt == 0) {
      const std::string text = Sprintf("Windows is being configured. '%v'", state.text);
      WriteConsole(util, text);
      WriteStepEvent(util, EventType::kWarning, "waitSysprep", kWarning, text);
    } else if (IsReminder(attempt)) {
      const std::string text = Sprintf("Windows is still being configured. '%v'", state.text);
      util.Logger->Info(text);
      WriteStepEvent(util, EventType::kWarning, "waitSysprep", kWarning, text);
    }
    util.Clock->Sleep(kPollInterval);
  }
  const std::string done = "Windows sysprep configuration complete.";
  WriteConsole(util, done);
  WriteStepEvent(util, EventType::kInformation, "waitSysprep", kDone, done);
}

void WaitPrimaryNic(Util& util) {
  FunctionBench bench("WaitPrimaryNic", util);
  for (int attempt = 0;; ++attempt) {
    const NicStatus status = GetPrimaryNicStatus(util);
    if (status == kNicReady) break;
    if (attempt == 0 || IsReminder(attempt)) {
      const std::string text = std::string("Message: ") +
                               (status == kNoNic ? "Failed to find primary network interface...retrying..."
                                                 : "Network interface metric is unavailable...waiting for the metric...");
      WriteConsole(util, text);
      WriteStepEvent(util, EventType::kWarning, "waitPrimaryNic", kWarning, text);
    }
    util.Clock->Sleep(kPollInterval);
  }
  const std::string found = "Primary network interface found";
  util.Logger->Info(found);
  WriteStepEvent(util, EventType::kInformation, "waitPrimaryNic", kDone, found);
}

void WaitMetadata(Util& util) {
  FunctionBench bench("WaitMetadata", util);
  const std::string waiting = "Message: Waiting for access to metadata...";
  WriteConsole(util, waiting);
  Clock& clock = *util.Clock;
  const TimePoint start = clock.Now();
  TimePoint lastReminder = start;
  MaybeError lastError;
  for (;;) {
    auto initialized = util.Imds->IsInitialized();
    if (initialized && *initialized) {
      const std::string text = util.Imds->IsDisabled() ? "Message: Metadata is not enabled for this instance."
                                                        : "Message: Meta-data is now available.";
      WriteConsole(util, text);
      WriteStepEvent(util, EventType::kInformation, "waitMetadata", kDone, text);
      return;
    }
    if (!initialized) lastError = initialized.error();

    const TimePoint now = clock.Now();
    if (now - start > kMetadataTimeout) {
      const std::string what = "Timed out waiting for access to metadata";
      const std::string text = Sprintf("Message: %s.", what);
      WriteConsole(util, text);
      WriteStepEvent(util, EventType::kInformation, "waitMetadata", kFailure, text);
      if (lastError) {
        util.Logger->Errorf("%s: %v", what, *lastError);
      } else {
        util.Logger->Error(what);
      }
      return;
    }
    if (now - lastReminder > kMetadataReminder) {
      WriteConsole(util, waiting);
      WriteStepEvent(util, EventType::kInformation, "waitMetadata", kReminder, waiting);
      lastReminder = now;
    }
    clock.Sleep(kPollInterval);
  }
}

// ------------------------------------------------------------ ready message

void ReopenConsolePort(Util& util) {
  if (!util.Sp || util.Sp->IsOpen()) return;
  if (auto opened = util.Sp->OpenPort(); !opened) {
    const std::string text = Sprintf(
        "Cannot open the serial port for the ready message, which reaches only the console log: %v", opened.error());
    util.Logger->Error(text);
    WriteStepEvent(util, EventType::kError, "windowsReady", kFailure, text);
  }
}

void SendWindowsReady(Util& util) {
  FunctionBench bench("SendWindowsReady", util);
  const std::string ready(kReadyMessage);
  WriteConsole(util, Sprintf("Message: %s", ready));
  WriteStepEvent(util, EventType::kInformation, "windowsReady", kDone, ready);
  ClosePort(util);
}

void HandleAgentReset(Util& util) {
  // Whether the port is open already or was closed after the ready message,
  // one attempt is all there is: the run ends right after.
  if (util.Sp && !util.Sp->IsOpen()) (void)util.Sp->OpenPort();
  WriteStdout(std::string(kResetStdout) + "\n");
  WriteConsole(util, Sprintf("Message: %s", std::string(kResetConsole)));
  ClosePort(util);
}

void waitForStageDependencies(Util& util, morvath::common::config::Stage stage) {
  switch (stage) {
    case morvath::common::config::Stage::Boot:
      WaitSysprep(util);
      break;
    case morvath::common::config::Stage::Network:
      WaitPrimaryNic(util);
      break;
    case morvath::common::config::Stage::PreReady:
      WaitMetadata(util);
      break;
    case morvath::common::config::Stage::PostReadyUserData:
      morvath::agent::task::WaitInitializeTpmProcess(util);
      break;
    case morvath::common::config::Stage::SysprepSpecialize:
    case morvath::common::config::Stage::PostReady:
      break;
  }
}

}  // namespace morvath::agent::stage
