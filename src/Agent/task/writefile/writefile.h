// The task "writeFile": writes a file of the owner's choosing, byte for
// byte, anywhere but under the Windows folder.
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "Agent/task/inputs.h"
#include "Agent/task/task.h"

namespace morvath::agent::task::writefile {

// One item of the task's inputs, and the task made from it.
class WriteFile : public Task {
 public:
  task::FrequencyInput Frequency;
  SafePath Destination;  // %NAME% expanded and checked when decoded
  std::string Content;

  static constexpr auto Fields() {
    return std::tuple{morvath::Field{"Frequency", "frequency", &WriteFile::Frequency},
                      morvath::Field{"Destination", "destination", &WriteFile::Destination},
                      morvath::Field{"Content", "content", &WriteFile::Content}};
  }

  // Creates the destination's folder chain when missing, then the file with
  // exactly the content. An existing file is replaced whole, keeping what
  // Windows keeps of a file it replaces (attributes, access list, streams,
  // creation time), or, when the write fails, stays as it was. The content is
  // never logged: it may hold secrets.
  Result<TaskStatus> Execute(Util& util, const TaskStatus& previous, const Stage& stage) override;
  std::optional<task::Frequency> InputFrequency() const override { return Frequency.Known(); }
};

// One task per item of the YAML list, in order.
Result<TaskList> InitializeWriteFile(const TaskInputs& inputs, Util& util);

}  // namespace morvath::agent::task::writefile
