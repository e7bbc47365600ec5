/*
 * Runs fuzz inputs through the user-data and configuration loaders with every task name's
 * constructor swapped for one that only decodes inputs. Each input becomes an AllInputs record, or
 * a list of them, so every input type's decoder is exercised. The loaded tasks are inert, so
 * nothing an input describes is ever executed. ScratchTables installs these replacements and a
 * fixed environment for one call. Both entry points build it first and drop it on return.
 */
#include "Agent/stage/fuzz_entry.h"

#include <map>
#include <optional>
#include <string_view>

#include "Agent/stage/loader.h"
#include "Agent/stage/userdata.h"
#include "Agent/task/decode.h"
#include "Agent/task/task_table.h"
#include "Agent/wallpaper/instance_tags.h"
#include "Dependencies/util/util.h"
#include "Types/logger.h"

namespace morvath::agent::stage {

namespace task = morvath::agent::task;

namespace {

// Inputs holding one field of each kind the tasks use.
struct AllInputs {
  task::FrequencyInput Freq;
  task::ContentType Type;
  task::UserType RunAs;
  task::UserTypeLocalSystem ProgramRunAs;
  std::vector<task::WallpaperAttr> Attributes;
  task::Partition Part;
  task::InitializeDevice Initialize;
  std::vector<task::DomainSuffix> Suffixes;
  task::SafePath Destination;
  task::Path Program;
  std::string Content;
  std::vector<std::string> Arguments;
  std::optional<bool> Detach;
  int64_t Count = 0;
  double Ratio = 0;
  std::map<std::string, std::string> Tags;
  morvath::agent::wallpaper::WallpaperInstanceTags InstanceTags;
  Value Extra;

  // Each Field gives a member's name, the key it is read under and the member pointer, so one
  // record covers every input kind a task can hold.
  static constexpr auto Fields() {
    return std::tuple{Field{"Freq", "frequency", &AllInputs::Freq},
                      Field{"Type", "type", &AllInputs::Type},
                      Field{"RunAs", "runAs", &AllInputs::RunAs},
                      Field{"ProgramRunAs", "programRunAs", &AllInputs::ProgramRunAs},
                      Field{"Attributes", "attributes", &AllInputs::Attributes},
                      Field{"Part", "partition", &AllInputs::Part},
                      Field{"Initialize", "initialize", &AllInputs::Initialize},
                      Field{"Suffixes", "suffixes", &AllInputs::Suffixes},
                      Field{"Destination", "destination", &AllInputs::Destination},
                      Field{"Program", "path", &AllInputs::Program},
                      Field{"Content", "content", &AllInputs::Content},
                      Field{"Arguments", "arguments", &AllInputs::Arguments},
                      Field{"Detach", "detach", &AllInputs::Detach},
                      Field{"Count", "count", &AllInputs::Count},
                      Field{"Ratio", "ratio", &AllInputs::Ratio},
                      Field{"Tags", "tags", &AllInputs::Tags},
                      Field{"InstanceTags", "instanceTags", &AllInputs::InstanceTags},
                      Field{"Extra", "extra", &AllInputs::Extra}};
  }
};

class InertTask final : public task::Task {
 public:
  // Ignores its arguments and reports success, so a loaded task can never act on the host.
  Result<TaskStatus> Execute(Util&, const TaskStatus&, const Stage&) override {
    return TaskStatus::Success;
  }
};

// Tries the inputs first as a list and yields one inert task per item. A list that decodes to no
// items gives an empty task list. Otherwise it decodes a single record. Only that second attempt's
// error is returned, and the list attempt's error is dropped.
Result<task::TaskList> DecodeEverything(const task::TaskInputs& inputs, Util&) {
  // Lists of items, as the program, script and file tasks take them, or one item.
  std::vector<AllInputs> items;
  if (task::DecodeInputs(inputs, items)) return task::TaskList(items.size(), std::make_shared<InertTask>());
  AllInputs one;
  if (auto st = task::DecodeInputs(inputs, one); !st) return Fail(st.error());
  return task::TaskList{std::make_shared<InertTask>()};
}

// Loaded tasks only: no log line leaves the process.
class DiscardLogger final : public types::Logger {
 public:
  // Every line is dropped, and the file operations report success without touching the file
  // system.
  void Write(types::LogKind, std::string_view, const std::source_location&) override {}
  Status CloseFiles(types::FileSystem&) override { return Ok(); }
  Status Initialize(types::FileSystem&, types::AclManager*) override { return Ok(); }
};

// The tables a load touches, replaced for one input.
struct ScratchTables {
  static task::ConstructorTable Constructors() {
    task::ConstructorTable table;
    // Every task name the table knows maps to DecodeEverything, so whatever task an input names,
    // its inputs reach the same decoder.
    for (const auto& row : task::TaskRows()) table.emplace(std::string(row.Name), DecodeEverything);
    return table;
  }
  ScopedTaskConstructors constructors{Constructors()};
  // Fixed values for WINDIR and TEMP keep the result of expansion the same on every host that runs
  // the fuzzer.
  task::EnvironmentExpansion environment{{{"WINDIR", "C:\\Windows"}, {"TEMP", "C:\\Temp"}}, nullptr};
  // Normalizing a path only strips a device prefix from it.
  task::ScopedPathNormalizer normalizer{[](std::string_view p) { return task::StripDevicePrefix(p); }};
  // Starts empty for each input, so the ids read back later are only those this input added.
  StageTaskTable tasks;
};

}  // namespace

// If extraction fails, the outcome is returned as constructed: Extracted false, Format empty and
// no ids.
UserDataOutcome FuzzUserData(const uint8_t* data, size_t size) {
  ScratchTables scratch;
  morvath::dependencies::util::Util util;
  util.Logger = std::make_shared<DiscardLogger>();
  UserDataOutcome out;
  auto content = ExtractUserdataContent(util, std::string_view(reinterpret_cast<const char*>(data), size));
  if (!content) return out;
  out.Extracted = true;
  auto format = LoadTasksFromUserData(util, *content, scratch.environment, scratch.tasks);
  // Format stays empty when the load fails, but the ids below are still read, so they list
  // whatever tasks the table holds for the user-data stage.
  if (format) out.Format = *format;
  for (const auto& t : TasksOfStage(scratch.tasks, UserDataStage)) out.Ids.push_back(t.Id);
  return out;
}

int FuzzConfiguration(const uint8_t* data, size_t size) {
  ScratchTables scratch;
  morvath::dependencies::util::Util util;
  auto document = morvath::common::schema::ParseDocument(std::string_view(reinterpret_cast<const char*>(data), size));
  // Bytes that do not parse as a document stop here. Every path returns 0.
  if (!document) return 0;
  (void)InitializeTasks(*document, PublicSource, util, scratch.environment, scratch.tasks);  // any answer will do: only a crash is a finding
  return 0;
}

}  // namespace morvath::agent::stage
