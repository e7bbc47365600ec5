// The agent-configuration document: a version and a list of stages, each with
// a list of tasks, each task with a name and free-form inputs.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "Common/config/paths.h"
#include "Common/yaml/yaml.h"
#include "Types/error.h"
#include "Types/filesystem.h"
#include "Types/record.h"
#include "Types/value.h"

namespace morvath::common::schema {

using Version = std::string;
inline constexpr std::string_view SupportedVersion = "1.0";

struct TaskSchema {
  std::string Task;
  // Any YAML value as read (mappings with their keys sorted); null when absent.
  // The document is printed from it.
  Value Inputs;
  // The same inputs as the document holds them: every scalar with its text
  // as written, its tag, and its line and column (and its key's, when the
  // entry has the key). Tasks are made from it.
  morvath::common::yaml::Node InputsNode;
  // Where the task's entry starts in the document (0 when not read from one),
  // and its name (the entry's place when it has none).
  int Line = 0;
  int Column = 0;
  int NameLine = 0;
  int NameColumn = 0;
  // Keys of the entry other than "task" and "inputs", which the loader ignores.
  std::vector<morvath::common::yaml::UnreadKey> UnreadKeys{};

  static constexpr auto Fields() {
    return std::tuple{Field{"Task", "task", &TaskSchema::Task, kOmitEmpty},
                      Field{"Inputs", "inputs", &TaskSchema::Inputs, kOmitEmpty}};
  }
  std::string ToString() const;
};

struct StageSchema {
  // As the document writes it: the loader names an unknown one in its error.
  std::string Stage;
  std::vector<TaskSchema> Tasks;
  // Where the stage's entry starts in the document (0 when not read from one),
  // and its name (the entry's place when it has none).
  int Line = 0;
  int Column = 0;
  int NameLine = 0;
  int NameColumn = 0;
  // Keys of the entry other than "stage" and "tasks", which the loader ignores.
  std::vector<morvath::common::yaml::UnreadKey> UnreadKeys{};

  static constexpr auto Fields() {
    return std::tuple{Field{"Stage", "stage", &StageSchema::Stage, kOmitEmpty},
                      Field{"Tasks", "tasks", &StageSchema::Tasks, kOmitEmpty}};
  }
  std::string ToString() const;
};

struct DocumentSchema {
  morvath::common::schema::Version Version;
  std::vector<StageSchema> Configurations;
  // Top-level keys other than "version" and "config", which the loader ignores.
  std::vector<morvath::common::yaml::UnreadKey> UnreadKeys{};
  // Where the documents after the first that hold anything start: only the
  // first is read.
  std::vector<morvath::common::yaml::TextPosition> LaterDocuments{};
  // The YAML merge keys ("<<") at any depth: the reader takes each for an
  // ordinary key, which no reader of the configuration knows.
  std::vector<morvath::common::yaml::UnreadKey> MergeKeys{};

  static constexpr auto Fields() {
    return std::tuple{Field{"Version", "version", &DocumentSchema::Version, kOmitEmpty},
                      Field{"Configurations", "config", &DocumentSchema::Configurations, kOmitEmpty}};
  }
  std::string ToString() const;
};

// Reads a list of task entries as a stage's "tasks" holds them: null items
// skipped, unknown keys ignored. source names the input in errors.
Result<std::vector<TaskSchema>> DecodeTasks(const morvath::common::yaml::Node& node, std::string_view source = {});

// Reads a configuration and checks its version; stage and task names are
// not examined. Unknown keys are ignored, empty list items skipped, and a
// scalar read into a text field keeps its text as written. source names the
// input in the YAML reader's errors (may be empty). The version error names
// the place of the version, or of the mapping that lacks it. With asRead,
// the document as read is kept there even when its version is refused (not
// when it does not read), for messages about what it holds.
Result<DocumentSchema> ParseDocument(std::string_view bytes, std::string_view source = {},
                                     DocumentSchema* asRead = nullptr);

// The stage's tasks (pointers into stage), refusing a task name that repeats
// (naming both places when the entries were read from a document).
Result<std::vector<TaskSchema*>> ParseStageToTask(StageSchema& stage);

// Reads a configuration file whole; a file larger than the YAML reader takes
// is refused before it is read.
Result<std::string> ReadConfigFile(types::FileSystem& fs, const std::string& path);

// A configuration (as ParseDocument reads it) with the inputs of the first
// task of that name in every stage replaced, and the rest of the text as it
// was, byte for byte, comments and unknown keys included (see
// yaml::SetMembers). Where the entries are not laid out so (flow style, an
// alias, a value that other entries refer to), the whole document is written
// in the writer's layout instead, every other task's inputs as the document
// holds them (see yaml::WriteNode), so that they read back the same; unknown
// keys, empty list items and comments are then left out. Either way the
// result is read back before it is returned: the version, stages, task
// names and every other task's inputs read as before. A task name that no
// stage has gives the text unchanged. A result larger than the reader takes
// is refused.
//
// `secrets` are texts that must leave the file (a password the inputs held):
// the in-place edit also empties every scalar holding one where the loader
// does not look (an anchor that a password's alias stood for, under a key
// the loader ignores), and a result is taken only when no secret stands in
// it in any spelling the file held it in or the writer writes (see
// yaml::Spellings), in the text as the reader decodes it and in the raw
// bytes. When a task whose inputs stay holds a secret (an alias of the same
// anchor, a script that names it), no result is: the error names that task
// and where it stands.
Result<std::string> ReplaceTaskInputs(std::string_view bytes, std::string_view source, const std::string& taskName,
                                      const Value& inputs, std::span<const std::string> secrets = {});

// ReplaceTaskInputs on "agent-config.yml", written back in place (replaced
// atomically), or nothing written on an error.
morvath::Status UpdateConfigFile(types::FileSystem& fs, const std::string& taskName, const Value& inputs,
                                 std::span<const std::string> secrets = {});

}  // namespace morvath::common::schema
