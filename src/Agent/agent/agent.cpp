/*
 * Runs the agent service's boot, from its first log line to the closing steps. Run sets up
 * telemetry and a hardware fault filter, then calls RunSteps, which creates and opens the event
 * log, makes and protects the folders, waits for the serial port and runs the stages. Run chooses
 * the ending from the Outcome: exit 1 when the serial port failed, abortExecution when a stage
 * failed, and otherwise the closing steps. Those close the event log, log any caught exception
 * with its source location, finalize telemetry over a reopened serial port and log the heap
 * growth. An exception other than ProcessStopped becomes exit code 2, and only after the closing
 * steps have run.
 */
#include "Agent/agent/agent.h"

#include <exception>
#include <typeinfo>

#include "Agent/common/fault.h"
#include "Agent/stage/stage.h"
#include "Agent/stage/bench.h"
#include "Agent/stage/boot_waits.h"
#include "Agent/common/console.h"
#include "Common/config/paths.h"
#include "Types/format.h"
#include "Common/process/stop.h"
#include "Common/scope/scope_exit.h"
#include "Telemetry/environment/environment.h"
#include "Dependencies/eventlogger/eventlogger.h"
#include "Telemetry/rt/rt.h"
#include "Dependencies/util/util.h"
#include "Sys/serialport/serialport.h"
#include "Sys/svcmgr/svcmgr.h"
#include "Telemetry/private/telemetry_logger.h"
#include "Telemetry/telemetry.h"
#include "Types/acl_manager.h"
#include "Types/filesystem.h"
#include "Types/logger.h"

namespace morvath::agent::agent {
namespace {

namespace config = morvath::common::config;
namespace telemetry = morvath::telemetry::private_;
using morvath::dependencies::eventlogger::EventId;

// Offsets used in this file: 0 for a clean exit, 1 for starting and 3 for errors, each added to
// the general id of "agentService".
EventId AgentEvent(EventId offset) { return morvath::dependencies::eventlogger::GeneralEventId("agentService") + offset; }

// How the steps between the start and the closing steps ended.
enum class Outcome { kDone, kSerialPortFailed, kAborted };

// The order matters: the event log is opened before the folder steps, so their failures can be
// written to it, and the stages run only once the serial port is ready. Failures of telemetry, the
// event log and the folders are only logged.
Outcome RunSteps(Util& util) {
  const std::string name(kServiceName);
  auto start = util.Svc->GetServiceStartType(name);
  if (start.Err) {
    util.Logger->Infof("Failed to determine service start type: %+v", *start.Err);
  } else if (auto st = morvath::telemetry::SendTelemetryBool("IsAgentScheduledPerBoot",
                                                    start.Type == morvath::sys::svcmgr::StartAutomatic);
             !st) {
    util.Logger->Infof("Failed to log telemetry: %+v", st.error());
  }

  // The custom log is created only when it is missing. A failure to create or open it is logged
  // and the boot goes on.
  if (util.Evtlog->LogExists(*util.Reg, name)) {
    util.Logger->Infof("Windows event custom log exists: %s", name);
  } else {
    util.Logger->Infof("Creating Windows event custom log: %s", name);
    if (auto st = util.Evtlog->CreateCustomLog(*util.Reg, name); !st) util.Logger->Error(st.error());
  }
  if (auto st = util.Evtlog->OpenEventLogHandler(name); !st) util.Logger->Error(st.error());
  // Entries that cannot be written are no reason to stop the boot run.
  (void)util.Evtlog->Info(AgentEvent(1), "Morvath Service starting");

  if (auto st = CreateAllFolder(*util.File); !st) {
    util.Logger->Error(st.error());
    (void)util.Evtlog->Info(AgentEvent(3), "Error setting up Morvath folders");
  }
  // Also when the folders existed: the logger may have made them moments ago.
  if (auto st = ProtectDataFolder(*util.Permission); !st) {
    util.Logger->Error(st.error());
    (void)util.Evtlog->Info(AgentEvent(3), "Error protecting Morvath folders");
  }

  // This returns before any stage runs. Run then exits with 1 and skips the console message, the
  // event log entry and every closing step.
  if (auto st = morvath::agent::stage::WaitSerialPort(util); !st) {
    util.Logger->Errorf("Failed to initialize COM port: %v", st.error());
    return Outcome::kSerialPortFailed;
  }
  if (auto st = morvath::agent::stage::ExecuteStages(util); !st) {
    util.Logger->Error(st.error());
    return Outcome::kAborted;
  }
  util.Logger->Info("Morvath stopped");
  (void)util.Evtlog->Info(AgentEvent(0), "Morvath exited successfully.");
  return Outcome::kDone;
}

// The fault's text for the log: its type and message.
std::string DescribeFault(const std::exception_ptr& fault) {
  // Rethrowing is the only way to inspect the exception_ptr. typeid's name() text depends on the
  // compiler and may be mangled.
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    return Sprintf("%s: %s", typeid(e).name(), e.what());
  } catch (...) {
    return "an exception of unknown type";
  }
}

}  // namespace

// Stops at the first folder that cannot be made, so the folders after it in the list stay unmade.
Status CreateAllFolder(types::FileSystem& fs) {
  const auto& p = config::Paths();
  for (const std::string* dir : {&p.InstallDir, &p.DataDir, &p.ConfigDir, &p.LogDir, &p.StateDir, &p.ToolsDir}) {
    if (auto st = fs.MkdirAll(*dir, 0777); !st) return st;
  }
  return Ok();
}

// DataDir gets full access for Administrators plus read and execute for the Users SID. ConfigDir
// and StateDir get the Administrators grant only. The first failure is returned, wrapped with the
// folder's path.
Status ProtectDataFolder(types::AclManager& acl) {
  const auto& p = config::Paths();
  auto failed = [](const std::string& dir, const Error& cause) {
    return Fail(Errorf("Failed to protect folder %v: %w", dir, cause));
  };
  if (auto st = acl.GrantAdministratorsFullAccess(p.DataDir); !st) return failed(p.DataDir, st.error());
  if (auto st = acl.GrantPermission(p.DataDir, kGenericRead | kGenericExecute, std::string(kUsersSid)); !st) {
    return failed(p.DataDir, st.error());
  }
  // A protected list of their own: nothing of the Users' grant is inherited.
  for (const std::string* dir : {&p.ConfigDir, &p.StateDir}) {
    if (auto st = acl.GrantAdministratorsFullAccess(*dir); !st) return failed(*dir, st.error());
  }
  return Ok();
}

// This is called before Run closes the event log, so the entry can still be written. The exit code
// is always 1.
void abortExecution(Util& util, std::string_view detail, const ExitFn& exit) {
  const std::string text = Sprintf("Message: Error Morvath service is stopping. %s", detail);
  morvath::agent::common::WriteConsole(util, text);
  (void)util.Evtlog->Error(AgentEvent(3), text);
  exit(1);
}

// Does nothing once telemetry is finalized. The port is opened lazily when the first line arrives,
// so it is never opened if there are no lines. After an open failure the remaining lines are
// dropped. A failed FinalizeTelemetry is reported ahead of the open error.
Status finalizeTelemetry(Util& util) {
  if (telemetry::TelemetryFinalized()) return Ok();
  auto found = util.Serial->NewPort(*util.Logger, *util.Reg, *util.Runner, *util.File, *util.Wmi,
                                    config::Paths().SpcrReaderPath);
  if (found.RetryLater) return Fail(Errorf("Failed to get serial port to reopen: %w", *found.RetryLater));
  if (found.Failure || !found.Port) {
    return Fail(Errorf("Failed to reopen serial port: %w", found.Failure ? *found.Failure : Error("no port")));
  }
  auto& port = *found.Port;
  bool opened = false;
  MaybeError openError;
  morvath::telemetry::environment::StandardEnvironment env;
  Status finalized = telemetry::FinalizeTelemetry(env, [&](const std::string& line) {
    if (openError) return;
    if (!opened) {
      if (auto st = port.OpenPort(); !st) {
        openError = st.error();
        return;
      }
      opened = true;
    }
    morvath::agent::common::WriteConsole(&port, *util.Logger, line, line);
  });
  if (opened) {
    // The lines are written; a port that will not close changes nothing.
    (void)port.ClosePort();
  }
  if (!finalized) return finalized;
  if (openError) return Fail(Errorf("Failed to open serial port for the telemetry lines: %w", *openError));
  return Ok();
}

// The growth is divided by 1000 as an integer, so 2,500,900 bytes are logged as 2500KB.
void BenchmarkAgent(int64_t heapAtStart, Util& util) {
  util.Logger->Benchf("Agent memory: %vKB", (morvath::agent::stage::HeapAllocatedBytes() - heapAtStart) / 1000);
}

// Only a Fault carries a source location. Any other exception, of whatever type, yields nullopt.
std::optional<std::source_location> findPrePanicFrame(const std::exception_ptr& fault) {
  try {
    std::rethrow_exception(fault);
  } catch (const morvath::agent::common::Fault& f) {
    return f.Where();
  } catch (...) {
    return std::nullopt;
  }
}

// Run returns normally after a clean boot without calling exit. It calls exit(1) for a serial port
// or stage failure and exit(2) for a caught exception.
void Run(Util& util, const ExitFn& exit) {
  const int64_t heapAtStart = morvath::agent::stage::HeapAllocatedBytes();
  util.Logger->Info(std::string(89, '*'));
  util.Logger->Info("Morvath Service starting");
  morvath::telemetry::rt::StandardRuntime runtime;
  if (auto st = telemetry::InitializeTelemetry(*util.File, util.Permission.get(), runtime,
                                               config::Paths().TelemetryLogPath);
      !st) {
    util.Logger->Infof("Failed to initialize telemetry: %+v", st.error());
  }
  InstallHardwareFaultFilter(util);
  // The filter is removed on every way out: the early returns, the rethrown ProcessStopped and the
  // normal end.
  const morvath::common::scope::ScopeExit removeFilter([] { RemoveHardwareFaultFilter(); });

  Outcome outcome = Outcome::kDone;
  std::exception_ptr fault;
  // When an exception is caught, outcome keeps kDone, so the closing steps still run for it.
  try {
    outcome = RunSteps(util);
  } catch (const morvath::common::process::ProcessStopped&) {
    // A stop through the process's own exit hooks is no fault.
    throw;
  } catch (...) {
    fault = std::current_exception();
  }
  // For both early endings the event log stays open, and telemetry is never finalized or the heap
  // logged.
  if (outcome == Outcome::kSerialPortFailed) return exit(1);
  if (outcome == Outcome::kAborted) return abortExecution(util, kAbortDetail, exit);

  // The closing steps.
  (void)util.Evtlog->CloseEventLogHandler();  // nothing is written after this
  if (fault) {
    const auto where = findPrePanicFrame(fault);
    // Telemetry that cannot be recorded changes nothing about the fault.
    if (where) (void)morvath::telemetry::SendErrorLocation(*where);
    // The location, when there is one, comes from the Fault; the text otherwise says there is
    // none.
    const std::string origin = where ? Sprintf("at %s:%d in %s", where->file_name(), where->line(), where->function_name())
                                     : std::string("origin unknown: the exception carries no location");
    util.Logger->Errorf("Fatal error from agent: %+v\n%v", DescribeFault(fault), origin);
  }
  if (auto st = finalizeTelemetry(util); !st) util.Logger->Infof("Failed to finalize telemetry: %+v", st.error());
  BenchmarkAgent(heapAtStart, util);
  // Exiting comes last so that the fatal error, the telemetry and the memory figure are all
  // recorded first.
  if (fault) exit(2);
}

}  // namespace morvath::agent::agent
