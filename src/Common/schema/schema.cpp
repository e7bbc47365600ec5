#include "Common/schema/schema.h"

#include <set>

#include "Common/algorithm/algorithm.h"
#include "Common/serialize/serialize.h"
#include "Common/yaml/yaml.h"
#include "Types/format.h"

namespace morvath::common::schema {

namespace {

// A shape error in the YAML reader's style.
Error ShapeError(std::string_view source, const morvath::common::yaml::Node& n, std::string_view what) {
  std::string msg = "yaml: ";
  if (!source.empty()) msg += std::string(source) + ": ";
  msg += Sprintf("line %d, column %d: %s, not a %s", n.line, n.column, std::string(what), n.KindName());
  return Error(msg);
}

// A text field takes any scalar as written; null leaves it empty.
Result<std::string> TextField(std::string_view source, const morvath::common::yaml::Node* n, std::string_view key) {
  if (n == nullptr || n->IsNull()) return std::string();
  if (!n->IsScalar()) return Fail(ShapeError(source, *n, Sprintf("%q must be a text", std::string(key))));
  return n->text;
}

Result<TaskSchema> DecodeTask(std::string_view source, const morvath::common::yaml::Node& n) {
  if (!n.IsMapping()) return Fail(ShapeError(source, n, "a task entry must be a mapping"));
  TaskSchema t;
  auto name = TextField(source, n.Find("task"), "task");
  if (!name) return Fail(name.error());
  t.Task = *name;
  if (const morvath::common::yaml::Node* in = n.Find("inputs")) {
    auto v = morvath::common::yaml::ToValue(*in);
    if (!v) return Fail(v.error());
    t.Inputs = morvath::common::yaml::SortKeys(*v);
    t.InputsNode = *in;
  }
  return t;
}

}  // namespace

Result<std::vector<TaskSchema>> DecodeTasks(const morvath::common::yaml::Node& node, std::string_view source) {
  std::vector<TaskSchema> tasks;
  if (node.IsNull()) return tasks;
  if (!node.IsSequence()) return Fail(ShapeError(source, node, "\"tasks\" must be a list"));
  for (const auto& item : node.items) {
    if (item.IsNull()) continue;
    auto t = DecodeTask(source, item);
    if (!t) return Fail(t.error());
    tasks.push_back(std::move(*t));
  }
  return tasks;
}

namespace {

Result<StageSchema> DecodeStage(std::string_view source, const morvath::common::yaml::Node& n) {
  if (!n.IsMapping()) return Fail(ShapeError(source, n, "a stage entry must be a mapping"));
  StageSchema s;
  auto stage = TextField(source, n.Find("stage"), "stage");
  if (!stage) return Fail(stage.error());
  s.Stage = *stage;
  if (const morvath::common::yaml::Node* tasks = n.Find("tasks")) {
    auto list = DecodeTasks(*tasks, source);
    if (!list) return Fail(list.error());
    s.Tasks = std::move(*list);
  }
  return s;
}

Result<DocumentSchema> Decode(std::string_view source, const morvath::common::yaml::Node& n) {
  DocumentSchema d;
  if (n.IsNull()) return d;
  if (!n.IsMapping()) return Fail(ShapeError(source, n, "the configuration must be a mapping"));
  auto version = TextField(source, n.Find("version"), "version");
  if (!version) return Fail(version.error());
  d.Version = *version;
  if (const morvath::common::yaml::Node* config = n.Find("config"); config != nullptr && !config->IsNull()) {
    if (!config->IsSequence()) return Fail(ShapeError(source, *config, "\"config\" must be a list"));
    for (const auto& item : config->items) {
      if (item.IsNull()) continue;
      auto s = DecodeStage(source, item);
      if (!s) return Fail(s.error());
      d.Configurations.push_back(std::move(*s));
    }
  }
  return d;
}

}  // namespace

std::string TaskSchema::ToString() const { return morvath::common::algorithm::StructToString(*this); }
std::string StageSchema::ToString() const { return morvath::common::algorithm::StructToString(*this); }
std::string DocumentSchema::ToString() const { return morvath::common::algorithm::StructToString(*this); }

Result<DocumentSchema> ParseDocument(std::string_view bytes, std::string_view source) {
  auto node = morvath::common::yaml::ParseNode(bytes, source);
  if (!node) return Fail(node.error());
  auto doc = Decode(source, *node);
  if (!doc) return Fail(doc.error());
  if (node->IsNull()) return Fail(Error("Failed to parse configuration because it was blank."));
  if (doc->Version != SupportedVersion) {
    return Fail(Errorf("Unrecognized configuration version: '%v'. Supported version is '1.0'.", doc->Version));
  }
  return doc;
}

Result<std::vector<TaskSchema*>> ParseStageToTask(StageSchema& stage) {
  std::set<std::string> seen;
  std::vector<TaskSchema*> tasks;
  tasks.reserve(stage.Tasks.size());
  for (auto& t : stage.Tasks) {
    if (!seen.insert(t.Task).second) return Fail(Errorf("task:%v should be unique and only invoke once", t.Task));
    tasks.push_back(&t);
  }
  return tasks;
}

Result<std::string> ReadConfigFile(types::FileSystem& fs, const std::string& path) {
  if (auto size = fs.Size(path); size && *size > static_cast<int64_t>(morvath::common::yaml::kMaxDocumentBytes)) {
    return Fail(Error(Sprintf("yaml: %s: input of %d bytes is larger than the limit of %d bytes", path, *size,
                              static_cast<int64_t>(morvath::common::yaml::kMaxDocumentBytes))));
  }
  return fs.ReadFile(path);
}

morvath::Status UpdateConfigFile(types::FileSystem& fs, const std::string& taskName, const Value& inputs) {
  const std::string& path = morvath::common::config::Paths().AgentConfigPath;
  auto bytes = ReadConfigFile(fs, path);
  if (!bytes) return Fail(bytes.error());
  auto doc = ParseDocument(*bytes, path);
  if (!doc) return Fail(doc.error());
  Value sorted = morvath::common::yaml::SortKeys(inputs);
  for (auto& stage : doc->Configurations) {
    auto tasks = ParseStageToTask(stage);
    if (!tasks) return Fail(tasks.error());
    for (TaskSchema* t : *tasks) {
      if (t->Task == taskName) {
        t->Inputs = sorted;
        break;
      }
    }
  }
  auto yamlText = morvath::common::serialize::MarshalYaml(*doc);
  if (!yamlText) return Fail(yamlText.error());
  // The file system replaces the file atomically, so a failure here leaves
  // the old configuration in place.
  return fs.WriteFile(path, *yamlText, 0644);
}

}  // namespace morvath::common::schema
