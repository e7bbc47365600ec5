#include "Agent/task/fuzz_entry.h"

#include <map>
#include <optional>
#include <string_view>

#include "Agent/task/task.h"
#include "Agent/task/userdata.h"
#include "Agent/wallpaper/instance_tags.h"
#include "Dependencies/util/util.h"
#include "Types/logger.h"

namespace morvath::agent::task {

namespace {

// Inputs holding one field of each kind the tasks use.
struct AllInputs {
  Frequency Freq;
  ContentType Type;
  UserType RunAs;
  UserTypeLocalSystem ProgramRunAs;
  std::vector<WallpaperAttr> Attributes;
  Partition Part;
  InitializeDevice Initialize;
  std::vector<DomainSuffix> Suffixes;
  SafePath Destination;
  Path Program;
  std::string Content;
  std::vector<std::string> Arguments;
  std::optional<bool> Detach;
  int64_t Count = 0;
  double Ratio = 0;
  std::map<std::string, std::string> Tags;
  morvath::agent::wallpaper::WallpaperInstanceTags InstanceTags;
  Value Extra;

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

class InertTask final : public Task {
 public:
  Result<morvath::common::states::Status> Execute(morvath::dependencies::util::Util&, const morvath::common::states::Status&, const morvath::common::config::StageEnum&) override {
    return std::string(morvath::common::states::Success);
  }
  std::vector<morvath::common::config::StageEnum> GetAllowedStages() const override { return {}; }
  Frequency GetFrequency() const override { return Frequency(std::string(Always)); }
};

Result<TaskList> DecodeEverything(const TaskInputs& inputs, morvath::dependencies::util::Util&) {
  // Lists of items, as the program, script and file tasks take them, or one item.
  std::vector<AllInputs> items;
  if (DecodeInputs(inputs, items)) return TaskList(items.size(), std::make_shared<InertTask>());
  AllInputs one;
  if (auto st = DecodeInputs(inputs, one); !st) return Fail(st.error());
  return TaskList{std::make_shared<InertTask>()};
}

// Loaded tasks only: no log line leaves the process.
class DiscardLogger final : public types::Logger {
 public:
  void Write(types::LogKind, const std::string&, const std::source_location&) override {}
  Status CloseFiles(types::FileSystem&) override { return Ok(); }
  Status Initialize(types::FileSystem&, types::AclManager*) override { return Ok(); }
};

// The process-wide tables a load touches, replaced for one input.
struct ScratchTables {
  static ConstructorTable Constructors() {
    ConstructorTable table;
    for (auto name : TaskNames) table.emplace(std::string(name), DecodeEverything);
    return table;
  }
  ScopedTaskConstructors constructors{Constructors()};
  ScopedTasksByStage tasks;
  ScopedEnvironmentTable environment{{{"WINDIR", "C:\\Windows"}, {"TEMP", "C:\\Temp"}}};
  ScopedPathNormalizer normalizer{[](std::string_view p) { return StripDevicePrefix(p); }};
};

}  // namespace

UserDataOutcome FuzzUserData(const uint8_t* data, size_t size) {
  ScratchTables scratch;
  morvath::dependencies::util::Util util;
  util.Logger = std::make_shared<DiscardLogger>();
  UserDataOutcome out;
  auto content = ExtractUserdataContent(util, std::string_view(reinterpret_cast<const char*>(data), size));
  if (!content) return out;
  out.Extracted = true;
  auto format = LoadTasksFromUserData(util, *content);
  if (format) out.Format = *format;
  for (const auto& t : TasksOfStage(UserDataStage)) out.Ids.push_back(t.Id);
  return out;
}

int FuzzConfiguration(const uint8_t* data, size_t size) {
  ScratchTables scratch;
  morvath::dependencies::util::Util util;
  auto document = morvath::common::schema::ParseDocument(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!document) return 0;
  (void)InitializeTasks(*document, PublicSource, util);  // any answer will do: only a crash is a finding
  return 0;
}

}  // namespace morvath::agent::task
