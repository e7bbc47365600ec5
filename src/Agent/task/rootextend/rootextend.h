// The task "extendRootPartition": grows the C volume over the free space of
// disk 0 with the disk-partitioning tool, so that an instance started with a
// larger root disk than its image uses all of it.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "Agent/task/task.h"
#include "Types/error.h"

namespace morvath::agent::task::rootextend {

inline constexpr std::string_view kScriptPattern = "diskScript*.txt";
inline constexpr std::string_view kScriptLines[] = {"Select Disk 0", "Select Volume C", "Extend"};

class RootExtend : public Task {
 public:
  static constexpr auto Fields() { return std::tuple{}; }

  Result<TaskStatus> Execute(Util& util, const TaskStatus& previous, const Stage& stage) override;
};

Result<TaskList> InitializeRootExtend(const TaskInputs& inputs, Util& util);

}  // namespace morvath::agent::task::rootextend
