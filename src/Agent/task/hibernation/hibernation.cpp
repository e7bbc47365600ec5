#include "Agent/task/hibernation/hibernation.h"

#include <algorithm>

#include "Agent/task/decode.h"
#include "Agent/task/power_manager.h"
#include "Common/config/paths.h"
#include "Dependencies/util/util.h"
#include "Sys/imds/provider.h"
#include "Sys/power/power.h"
#include "Types/logger.h"
#include "Types/runner.h"

namespace morvath::agent::task::hibernation {

namespace {

// Runs the power tool of the system folder with "/hibernate" and `state`.
MaybeError RunPowerTool(Util& util, std::string_view state) {
  types::Command command = types::Command::New(morvath::common::config::Paths().PowercfgExe, {"/hibernate", std::string(state)});
  return util.Runner->Output(command).Err;
}

}  // namespace

bool IsTrueText(std::string_view text) {
  return std::find(std::begin(kTrueTexts), std::end(kTrueTexts), text) != std::end(kTrueTexts);
}

Result<TaskList> InitializeHibernation(const TaskInputs& inputs, Util&) {
  HibernationInputs decoded;
  if (auto st = DecodeInputs(inputs, decoded); !st) return Fail(st.error());
  return TaskList{std::make_shared<Hibernation>()};
}

// The hibernation lines here are console-log lines only: they go to the
// logger's Console level and never to the serial console port, which
// common::WriteConsole would write them on while the run holds one.
Result<TaskStatus> Hibernation::Execute(Util& util, const TaskStatus&, const Stage&) {
  auto manager = NewTaskPowerManager();
  auto reply = util.Imds->GetMetaData(std::string(kHibernationConfiguredPath));
  if (reply.Err) {
    if (reply.Resp && reply.Resp->StatusCode == kNotConfiguredStatus) {
      util.Logger->Console("HibernationEnabled: false");
      return TaskStatus::Success;
    }
    // The client also reports an answer with an empty body as an error, with
    // the answer: an empty text is no true text, so nothing changes.
    if (!reply.Resp || !reply.Value.empty()) return Fail(*reply.Err);
  }
  if (IsTrueText(reply.Value)) {
    if (auto st = EnableHibernation(util, *manager); !st) return Fail(st.error());
    util.Logger->Console("HibernationEnabled: true");
  } else {
    util.Logger->Console("HibernationEnabled: false");
  }
  return TaskStatus::Success;
}

Status EnableHibernation(Util& util, morvath::sys::power::Manager& manager) {
  if (auto err = RunPowerTool(util, "on")) {
    util.Logger->Errorf("Failed to enable hibernation: %w", *err);
    return Fail(*err);
  }
  if (auto st = manager.BindHibernateToSleepButton(); !st) {
    util.Logger->Errorf("Failed to bind hibernation to sleep button: %w", st.error());
    return Fail(st.error());
  }
  util.Logger->Console("Message: HibernationEnabled successfully");
  return Ok();
}

Status DisableHibernation(Util& util) {
  if (auto st = util.Power->UnBindHibernateToSleepButton(); !st) {
    util.Logger->Errorf("Failed to unbind hibernation to sleep button: %w", st.error());
    return Fail(st.error());
  }
  if (auto err = RunPowerTool(util, "off")) {
    util.Logger->Errorf("Failed to disable hibernation: %w", *err);
    return Fail(*err);
  }
  util.Logger->Console("Message: Successfully disabled hibernation");
  return Ok();
}

}  // namespace morvath::agent::task::hibernation
