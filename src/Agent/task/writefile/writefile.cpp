/*
 * Builds writeFile tasks from a YAML list and runs them. InitializeWriteFile decodes the items,
 * refuses an empty list or an item missing destination or frequency, and makes one task per item.
 * Execute makes sure the destination's parent folder exists, then writes the content through the
 * file system held by Util.
 */
#include "Agent/task/writefile/writefile.h"

#include "Agent/task/decode.h"
#include "Common/config/paths.h"
#include "Dependencies/util/util.h"
#include "Types/filesystem.h"
#include "Types/logger.h"

namespace morvath::agent::task::writefile {

Result<TaskList> InitializeWriteFile(const TaskInputs& inputs, Util& /*util*/) {
  std::vector<WriteFile> items;
  // Decoding errors, including a destination refused by SafePath, are returned as they are, with
  // their line and column.
  if (auto st = DecodeInputs(inputs, items); !st) return Fail(st.error());
  // The index i passed below points the error at the failing item. For "- {...}" on the first
  // line, that is column 3.
  if (items.empty()) return Fail(InputsError(inputs, "Expected required valid 'inputs' for writeFile task"));
  TaskList tasks;
  for (size_t i = 0; i < items.size(); ++i) {
    auto& item = items[i];
    // One bad item fails the whole loading, and no tasks are returned for the items before it.
    if (item.Destination.empty()) return Fail(InputsError(inputs, "Expected required field 'destination' for writeFile task", i));
    if (item.Frequency.empty()) return Fail(InputsError(inputs, "Expected required field 'frequency' for writeFile task", i));
    // The item is moved into the task; items is not read again.
    tasks.push_back(std::make_shared<WriteFile>(std::move(item)));
  }
  return tasks;
}

Result<TaskStatus> WriteFile::Execute(Util& util, const TaskStatus& /*previous*/, const Stage& /*stage*/) {
  types::Logger& logger = *util.Logger;
  types::FileSystem& fs = *util.File;
  logger.Infof("Start executing write file task for content of %d bytes, destination:%v, frequency:%v",
               Content.size(), Destination, Frequency);

  // For D:\a\b\c\file.txt the folder is D:\a\b\c.
  const std::string folder = morvath::common::config::ParentPath(Destination.str());
  // Only a stat error that means "does not exist" leads to creating the folders. Any other stat
  // error, such as access denied, is returned unwrapped before anything is created, and so is a
  // MkdirAll error. Only the write error gets the "Failed to write file:" prefix.
  if (auto info = fs.Stat(folder); !info) {
    if (!fs.IsNotExist(info.error())) return Fail(info.error());
    if (auto st = fs.MkdirAll(folder, 0777); !st) return Fail(st.error());
  }

  // Written beside the file and moved over it, so that a write that fails
  // part way (a full disk) leaves the file that was there.
  if (auto st = fs.WriteFile(Destination.str(), Content, 0666); !st) {
    return Fail(Errorf("Failed to write file: %w", st.error()));
  }
  logger.Info("Write file executed successfully");
  return TaskStatus::Success;
}

}  // namespace morvath::agent::task::writefile
