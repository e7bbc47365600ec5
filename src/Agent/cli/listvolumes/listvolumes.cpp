/*
 * Builds the `list-volumes` command, whose run opens the file logger, asks the disk module for the
 * instance's disks matched against the metadata's block-device mapping, and prints the result.
 * ConstructCommand wraps runCmd in a RunE that captures the shared Util by reference, so that Util
 * must outlive the command.
 */
#include "Agent/cli/listvolumes/listvolumes.h"

#include <cstdio>

#include "Agent/disk/mapping.h"
#include "Dependencies/logger/logger.h"
#include "Types/runner.h"

namespace morvath::agent::cli::listvolumes {

namespace framework = morvath::agent::cli::framework;

void runCmd(morvath::dependencies::util::Util& util) {
  // The file logger is opened before the mapping is gathered, so anything GetDiskInfo logs reaches
  // the files; the test expects exactly one Initialize call.
  morvath::dependencies::logger::InitializeFileLogger(*util.Logger, *util.File, util.Permission.get());
  auto disks = morvath::agent::disk::GetDiskInfo(*util.Imds, *util.Logger, *util.Wmi, *util.Runner, *util.File,
                                                 *util.Permission);
  if (!disks) {
    // The error message gets its own line feed and is flushed before Exit, so the text is on
    // standard error when the process ends.
    const std::string text = disks.error().Message() + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
    util.Runner->Exit(1);
  }
  morvath::agent::disk::PrintDiskInfo(std::move(*disks));
}

std::unique_ptr<framework::Command> ConstructCommand(morvath::dependencies::util::Util& util) {
  auto cmd = std::make_unique<framework::Command>("list-volumes");
  cmd->Short = "List volumes attached to this instance";
  cmd->Long = "List all volumes attached to this instance, including Kelb and ephemeral";
  // RunE always returns Ok: failures end the process inside runCmd rather than going back through
  // the framework's error path.
  cmd->RunE = [&util](framework::Command&, const framework::ArgList&) -> Status {
    runCmd(util);
    return Ok();
  };
  return cmd;
}

}  // namespace morvath::agent::cli::listvolumes
