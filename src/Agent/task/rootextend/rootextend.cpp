/*
 * Extends volume C on disk 0 by running diskpart on a temporary three-line script. Execute creates
 * the temp file, closes it, writes the lines by path, and runs diskpart with "/s" and that path. A
 * scope guard deletes the script on every exit after its name is known. Failures in making the
 * script fail the task, while any diskpart result only adds a warning.
 */
#include "Agent/task/rootextend/rootextend.h"

#include "Agent/task/decode.h"
#include "Common/config/paths.h"
#include "Common/scope/scope_exit.h"
#include "Types/format.h"
#include "Dependencies/util/util.h"
#include "Types/filesystem.h"
#include "Types/logger.h"
#include "Types/runner.h"

namespace morvath::agent::task::rootextend {

// The task has no fields, so "" decodes and "- a\n" is rejected.
Result<TaskList> InitializeRootExtend(const TaskInputs& inputs, Util&) {
  auto task = std::make_shared<RootExtend>();
  if (auto st = DecodeInputs(inputs, *task); !st) return Fail(st.error());
  return TaskList{std::move(task)};
}

Result<TaskStatus> RootExtend::Execute(Util& util, const TaskStatus&, const Stage&) {
  types::Logger& log = *util.Logger;
  types::FileSystem& files = *util.File;
  log.Info("Running boot volume extension.");
  auto script = files.TempFile(std::string(kScriptPattern));
  if (!script) {
    log.Errorf("Error while creating tmp diskpart script, %v", script.error());
    return Fail(script.error());
  }
  const std::string path = files.Name(*script);
  // Deleted on every way out; a leftover script harms nothing.
  const morvath::common::scope::ScopeExit removeScript([&files, &path] { (void)files.Delete(path); });
  // The handle from TempFile is closed and the file is then written by path, so no handle stays
  // open while diskpart reads it.
  if (auto st = files.Close(*script); !st) {
    log.Errorf("Error while creating tmp diskpart script, %v", st.error());
    return Fail(st.error());
  }
  if (auto st = files.WriteToFile(path, std::vector<std::string>(std::begin(kScriptLines), std::end(kScriptLines)));
      !st) {
    log.Errorf("Error while writing cmd to tmp diskpart script: %w", st.error());
    return Fail(st.error());
  }
  // The task succeeds whatever diskpart says (a root volume that already
  // fills its disk is the common case), but a refusal is worth a line.
  types::Command diskpart = types::Command::New(morvath::common::config::Paths().DiskpartExe, {"/s", path});
  auto run = util.Runner->Output(diskpart);
  if (run.Err) {
    // A non-negative code means diskpart ran and exited with that code. A negative one means it
    // could not be started, and the run error is logged instead.
    const types::ExitCode code = util.Runner->ErrorExitCode(*run.Err);
    if (code >= 0)
      log.Warnf("diskpart.exe exited with code %d. Output: %s", code, run.Output);
    else
      log.Warnf("diskpart.exe could not be run: %v. Output: %s", *run.Err, run.Output);
  }
  log.Info("Finished boot volume extension.");
  // Reached whatever diskpart returned; only the script steps above can fail the task.
  return TaskStatus::Success;
}

}  // namespace morvath::agent::task::rootextend
