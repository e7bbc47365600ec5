/*
 * Sets the service named by kSormidServiceName to start automatically, starts it, then waits for
 * it to report Running. startService accepts a failed start when a status query shows the service
 * already starting or running. Execute polls the status every kPollInterval on the monotonic clock
 * until kRunningTimeout has passed, and fails if Running is never seen.
 */
#include "Agent/task/startsormid/startsormid.h"

#include "Agent/task/decode.h"
#include "Dependencies/util/util.h"
#include "Sys/svcmgr/svcmgr.h"
#include "Types/logger.h"

namespace morvath::agent::task::startsormid {
namespace {

namespace svcmgr = morvath::sys::svcmgr;

// Built on the first call and returned by reference, so every service-manager call gets the same
// string.
const std::string& ServiceName() {
  static const std::string name(kSormidServiceName);
  return name;
}

}  // namespace

// Decoding errors are returned as they are, without a wrapper; success gives a single task.
Result<TaskList> InitializeStartSormid(const TaskInputs& inputs, Util&) {
  auto task = std::make_shared<StartSormid>();
  if (auto st = DecodeInputs(inputs, *task); !st) return Fail(st.error());
  return TaskList{task};
}

Status startService(Util& util) {
  auto started = util.Svc->StartService(ServiceName());
  if (started) return Ok();
  // After a failed start, the status decides. A query error, or any state other than StartPending
  // or Running, fails, and both failure messages wrap the start error, not the status one.
  const svcmgr::Provider::StatusResult status = util.Svc->GetServiceStatus(ServiceName());
  if (status.Err) return Fail(Errorf("Failed to interact with TalvernSormidAgent service: %w", started.error()));
  switch (status.Current) {
    case svcmgr::StartPending:
      util.Logger->Info("TalvernSormidAgent service already starting up.");
      return Ok();
    case svcmgr::Running:
      util.Logger->Info("TalvernSormidAgent service already running.");
      return Ok();
    default:
      return Fail(Errorf("Failed to start TalvernSormidAgent service: %w", started.error()));
  }
}

Result<TaskStatus> StartSormid::Execute(Util& util, const TaskStatus&, const Stage&) {
  util.Logger->Info("Run StartSormid task.");
  if (auto s = util.Svc->UpdateService(ServiceName(), svcmgr::StartAutomatic); !s)
    return Fail(Errorf("Failed to update Sormid startup type: %w", s.error()));
  if (auto s = startService(util); !s) return Fail(s.error());

  // Measured on the monotonic clock: the agent sets the system time itself.
  Clock& clock = *util.Clock;
  const MonotonicTime start = clock.Monotonic();
  // Elapsed time is checked before each query, so once a sleep carries it past kRunningTimeout no
  // further status is read.
  while (clock.Monotonic() - start < kRunningTimeout) {
    const svcmgr::Provider::StatusResult status = util.Svc->GetServiceStatus(ServiceName());
    if (status.Err) {
      // The service manager gets the same pause as a service that is not
      // running yet, rather than a stream of queries.
      util.Logger->Warnf("Failed to query TalvernSormidAgent service status: %v", *status.Err);
    } else if (status.Current == svcmgr::Running) {
      util.Logger->Info("TalvernSormidAgent is running now.");
      return TaskStatus::Success;
    } else {
      // The interval is shown in whole seconds, truncated by duration_cast.
      util.Logger->Infof("TalvernSormidAgent is not in running state, sleep for %v seconds.",
                         std::chrono::duration_cast<std::chrono::seconds>(kPollInterval).count());
    }
    clock.Sleep(kPollInterval);
  }
  return Fail(Error("Failed to start TalvernSormidAgent."));
}

}  // namespace morvath::agent::task::startsormid
