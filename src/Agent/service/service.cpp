/*
 * Turns the service manager's state, the presence of the state and previous-state files, and the
 * last run's recorded status into one status code, printing one line for the outcome. CheckStatus
 * builds the production providers and hands them to checkStatusInjectable. With blocking, that
 * function first polls until the service is stopped, then polls until the state file is gone, and
 * only then decides from a fresh query. assertIsStoppedInjectable maps the resulting code to
 * either proceeding or refusing.
 */
#include "Agent/service/service.h"

#include <iostream>

#include "Agent/common/common.h"
#include "Common/config/paths.h"
#include "Types/format.h"
#include "Common/fs/standard_files.h"
#include "Common/process/env.h"
#include "Common/states/states.h"
#include "Common/status/status.h"
#include "Sys/svcmgr/svcmgr.h"

namespace morvath::agent::service {
namespace {

namespace svcmgr = morvath::sys::svcmgr;

// Fixed pace for the service-stop wait, independent of the pollInterval argument that paces the
// reboot wait. With a 1.5 s poll interval, the running-service sleeps are still 5 s.
constexpr Duration kStopPollInterval = std::chrono::seconds(5);

// Strips only spaces and tabs, and only at the two ends. " \tattached\t " becomes "attached", and
// an all-blank value becomes empty.
std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Flushes after every line so that waiting messages appear while the process sleeps between polls.
void Line(std::ostream& out, const std::string& text) { out << text << '\n' << std::flush; }

}  // namespace

bool IsAttachedExecutionMode() {
  const auto mode = morvath::common::process::GetEnv(morvath::common::config::ExecutionModeEnvVar);
  // An unset variable gives false without any comparison, and the comparison is case-sensitive, so
  // "Attached" is not attached.
  return mode && TrimBlanks(*mode) == morvath::common::config::Attached;
}

std::string DeadlockMessage(std::string_view commandName) {
  return Sprintf(
      "Error: Terminating the '%s' command as continuing may cause a deadlock. Command ordered to block until "
      "service is stopped but the service may be blocking on command.\n",
      commandName);
}

std::string NotStoppedMessage(std::string_view commandName) {
  return Sprintf("Error: Cannot run the '%s' command unless the service is stopped.\n", commandName);
}

int CheckStatus(const std::string& commandName, bool block) {
  // Runs before any provider is built, so a refused blocking check queries nothing.
  morvath::agent::common::Assert(!(block && IsAttachedExecutionMode()), DeadlockMessage(commandName));
  types::FileSystem* files = morvath::common::fs::StandardFileSystem();
  // Without a file system, the result is code 4 before the service is ever queried.
  if (files == nullptr) {
    Line(std::cout, Sprintf("error checking status for service: '%v'", Error("no file system on this platform")));
    return kServiceError;
  }
  svcmgr::StandardProvider services;
  // One clock per process, built on the first call.
  static RealClock clock;
  morvath::common::status::StandardProvider reader;
  return checkStatusInjectable(services, reader, *files, block, kPollInterval, clock, std::cout);
}

void wait(std::string_view text, Duration interval, Clock& clock, std::ostream& out) {
  // Converted to fractional seconds for the message: 1500 ms gives 1.5, printed by %f as 1.500000.
  const double seconds = std::chrono::duration<double>(interval).count();
  Line(out, Sprintf("service is %s...checking again in '%f' seconds", text, seconds));
  clock.Sleep(interval);
}

MaybeError waitToStop(svcmgr::Provider& services, Clock& clock, std::ostream& out) {
  // No iteration limit. Every state other than Stopped, including StopPending and Paused, keeps
  // waiting; only a failed query leaves early.
  for (;;) {
    auto status = services.GetServiceStatus(std::string(kServiceName));
    if (status.Err) return status.Err;
    if (status.Current == svcmgr::Stopped) return std::nullopt;
    wait("still running", kStopPollInterval, clock, out);
  }
}

bool isAgentWorkCompleted(types::FileSystem& files) {
  auto info = files.Stat(morvath::common::config::Paths().StateFilePath);
  // Only a not-exist error counts as completed. A successful Stat (the file exists) or any other
  // error gives false.
  return !info && files.IsNotExist(info.error());
}

int checkStatusInjectable(svcmgr::Provider& services, morvath::common::status::Provider& reader,
                          types::FileSystem& files, bool block, Duration pollInterval, Clock& clock,
                          std::ostream& out) {
  if (block) {
    if (auto err = waitToStop(services, clock, out)) {
      Line(out, Sprintf("error checking status for service: '%v'", *err));
      return kServiceError;
    }
    // A stopped service with a "state.json" is a run that asked for a reboot.
    while (!isAgentWorkCompleted(files)) wait("initiating a reboot", pollInterval, clock, out);
  }

  // Queried again even after blocking, because the service may have restarted during the reboot
  // wait. The final answer rests on this query alone.
  auto status = services.GetServiceStatus(std::string(kServiceName));
  if (status.Err) {
    Line(out, Sprintf("error checking status for service: '%v'", *status.Err));
    return kServiceError;
  }
  if (status.Current == svcmgr::Running) {
    Line(out, "service is still running");
    return kStillRunning;
  }
  if (status.Current != svcmgr::Stopped) {
    Line(out, Sprintf("service in unknown state: '%v'", status.Current));
    return kUnknownState;
  }
  // Stopped while the state file still exists is reported as still running, code 2.
  if (!isAgentWorkCompleted(files)) {
    Line(out, "service is still running");
    return kStillRunning;
  }
  // No previous-state file means no run was recorded, so the reader is not consulted. A Stat
  // failure other than not-exist falls through to the reader.
  if (auto previous = files.Stat(morvath::common::config::Paths().PreviousStateFilePath);
      !previous && files.IsNotExist(previous.error())) {
    Line(out, "agent is stopped");
    return kAgentStopped;
  }
  auto overall = reader.GetOverallStageStatus();
  // A reader failure still yields code 5, not the service-error code.
  if (!overall) {
    Line(out, Sprintf("error checking status for agent: '%v'", overall.error()));
    return kAgentStopped;
  }
  if (*overall == morvath::common::states::TaskStatus::Success) {
    Line(out, "agent ran successfully");
    return kRanSuccessfully;
  }
  Line(out, Sprintf("agent did not run successfully: '%v'", *overall));
  return kRanAndFailed;
}

void assertIsStoppedInjectable(const std::string& commandName, bool block, const StatusCheck& statusCheck,
                               const AssertFunc& assert) {
  const int code = statusCheck(commandName, block);
  // statusCheck is called exactly once. Codes 2, 3, 4 and any value outside 0–5 lead to the
  // refusal.
  if (code == kRanSuccessfully || code == kRanAndFailed || code == kAgentStopped) return;
  assert(false, NotStoppedMessage(commandName));
}

}  // namespace morvath::agent::service
