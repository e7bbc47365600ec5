/*
 * Reads a parsed YAML configuration into document, stage and task records, and rewrites the inputs
 * of one named task in the configuration file. ParseDocument parses the bytes, then
 * CheckedDocument runs the Decode → DecodeStage → DecodeTasks → DecodeTask chain and checks the
 * version, and any shape error stops the whole read with a "yaml:" message and its place.
 * ReplaceTaskInputs first edits the text in place through SetMembers and keeps the result only if
 * it stays within the size limit, reads back as the old document but for the new inputs, and holds
 * no spelling of a secret. If any of those checks fails, it writes the whole document anew from
 * the records and checks again. UpdateConfigFile runs this on the agent's configuration path and
 * writes the result back.
 */
#include "Common/schema/schema.h"

#include <algorithm>
#include <initializer_list>
#include <map>

#include "Common/algorithm/algorithm.h"
#include "Common/secret/secret.h"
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
  // A missing key and an explicit null both give an empty text rather than an error; only a
  // mapping or a sequence is refused.
  if (n == nullptr || n->IsNull()) return std::string();
  if (!n->IsScalar()) return Fail(ShapeError(source, *n, Sprintf("%q must be a text", std::string(key))));
  return n->text;
}

// Where a key's value stands: the value's own place, else (for no value,
// which the reader places where the next thing starts) its key's, else the
// entry's.
void NamePlace(const morvath::common::yaml::Node& entry, std::string_view key, int& line, int& column) {
  // The entry's own place is the default, so the caller gets a position even when the key is
  // absent.
  line = entry.line;
  column = entry.column;
  const morvath::common::yaml::Node* n = entry.Find(key);
  if (n == nullptr) return;
  // A null value's place points at whatever follows it, so only a non-null value with a line of
  // its own is used; otherwise the key's place is used when the reader recorded one.
  if (n->line > 0 && !n->IsNull()) {
    line = n->line;
    column = n->column;
  } else if (n->keyLine > 0) {
    line = n->keyLine;
    column = n->keyColumn;
  }
}

// The keys each level of the document is read by.
constexpr std::string_view kDocumentKeys[] = {"version", "config"};
constexpr std::string_view kStageKeys[] = {"stage", "tasks"};
constexpr std::string_view kTaskKeys[] = {"task", "inputs"};

Result<TaskSchema> DecodeTask(std::string_view source, const morvath::common::yaml::Node& n) {
  if (!n.IsMapping()) return Fail(ShapeError(source, n, "a task entry must be a mapping"));
  TaskSchema t;
  t.Line = n.line;
  t.Column = n.column;
  // NameLine and NameColumn are what ParseStageToTask reports for a repeated task name.
  NamePlace(n, "task", t.NameLine, t.NameColumn);
  t.UnreadKeys = morvath::common::yaml::UnreadKeys(n, kTaskKeys);
  auto name = TextField(source, n.Find("task"), "task");
  if (!name) return Fail(name.error());
  t.Task = *name;
  // Inputs keeps the sorted value for comparisons, and InputsNode keeps the node as written, so a
  // rewrite can carry other tasks' inputs over unchanged.
  if (const morvath::common::yaml::Node* in = n.Find("inputs")) {
    auto v = morvath::common::yaml::ToValue(*in);
    if (!v) return Fail(v.error());
    t.Inputs = morvath::common::yaml::SortKeys(*v);
    t.InputsNode = *in;
  }
  return t;
}

}  // namespace

// A null node, as in "tasks:" with nothing after it, gives an empty list. Null items are skipped,
// and the first bad task ends the decode.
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
  s.Line = n.line;
  s.Column = n.column;
  NamePlace(n, "stage", s.NameLine, s.NameColumn);
  s.UnreadKeys = morvath::common::yaml::UnreadKeys(n, kStageKeys);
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
  // An empty document decodes to an empty record, and CheckedDocument then reports it as blank.
  if (n.IsNull()) return d;
  if (!n.IsMapping()) return Fail(ShapeError(source, n, "the configuration must be a mapping"));
  d.UnreadKeys = morvath::common::yaml::UnreadKeys(n, kDocumentKeys);
  auto version = TextField(source, n.Find("version"), "version");
  if (!version) return Fail(version.error());
  d.Version = *version;
  // A null "config" is treated the same as an absent one.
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

namespace {

// The document of a parsed configuration, its version checked; asRead as
// ParseDocument's.
Result<DocumentSchema> CheckedDocument(const morvath::common::yaml::Node& node, std::string_view source,
                                       DocumentSchema* asRead = nullptr) {
  // Decoding runs before the blank and version checks, so asRead receives the records even when
  // those checks then fail.
  auto doc = Decode(source, node);
  if (!doc) return Fail(doc.error());
  if (asRead != nullptr) {
    // Merge keys are gathered only when the caller asks for the as-read copy.
    doc->MergeKeys = morvath::common::yaml::MergeKeys(node);
    *asRead = *doc;
  }
  if (node.IsNull()) return Fail(Error("Failed to parse configuration because it was blank."));
  if (doc->Version != SupportedVersion) {
    int line = node.line, column = node.column;
    // Example: "version: 2.0" fails with the unrecognized version message, placed at the value 2.0
    // rather than at the top of the document.
    NamePlace(node, "version", line, column);
    return Fail(Error(morvath::common::yaml::WithPlace(
        Sprintf("Unrecognized configuration version: '%v'. Supported version is '1.0'.", doc->Version), line,
        column)));
  }
  return doc;
}

}  // namespace

Result<DocumentSchema> ParseDocument(std::string_view bytes, std::string_view source, DocumentSchema* asRead) {
  std::vector<morvath::common::yaml::TextPosition> later;
  // Positions of later documents are collected only when asRead is given; otherwise later stays
  // empty.
  auto node = morvath::common::yaml::ParseNode(bytes, source, asRead != nullptr ? &later : nullptr);
  if (!node) return Fail(node.error());
  auto doc = CheckedDocument(*node, source, asRead);
  // asRead takes a copy before the move on the next line; reversing the two lines would leave
  // asRead with an empty list.
  if (asRead != nullptr) asRead->LaterDocuments = later;
  if (doc) doc->LaterDocuments = std::move(later);
  return doc;
}

Result<std::vector<TaskSchema*>> ParseStageToTask(StageSchema& stage) {
  // The map holds the first entry of each name, so a failed emplace leaves the pointer the error
  // uses to report the first place.
  std::map<std::string, const TaskSchema*, std::less<>> seen;
  std::vector<TaskSchema*> tasks;
  tasks.reserve(stage.Tasks.size());
  for (auto& t : stage.Tasks) {
    if (auto [first, added] = seen.emplace(t.Task, &t); !added) {
      const std::string message = Sprintf("task:%v should be unique and only invoke once", t.Task);
      if (t.Line == 0) return Fail(Error(message));
      return Fail(Error(morvath::common::yaml::WithPlace(
          message, t.NameLine, t.NameColumn,
          Sprintf("its first entry is at line %d, column %d", first->second->NameLine, first->second->NameColumn))));
    }
    // The pointers point into stage.Tasks and stay valid only while that vector is not resized.
    tasks.push_back(&t);
  }
  return tasks;
}

Result<std::string> ReadConfigFile(types::FileSystem& fs, const std::string& path) {
  // The size is checked before reading, so an oversized file is never loaded. If Size itself
  // fails, ReadFile is still tried and reports its own error.
  if (auto size = fs.Size(path); size && *size > static_cast<int64_t>(morvath::common::yaml::kMaxDocumentBytes)) {
    return Fail(Error(Sprintf("yaml: %s: input of %d bytes is larger than the limit of %d bytes", path, *size,
                              static_cast<int64_t>(morvath::common::yaml::kMaxDocumentBytes))));
  }
  return fs.ReadFile(path);
}

namespace {

// The document as a rewrite writes it: the records' keys in their order,
// each left out when empty, and every task's inputs as the document holds
// them, so that the loader reads them as before.
morvath::common::yaml::Node DocumentNode(const DocumentSchema& doc) {
  using morvath::common::yaml::Node;
  auto collection = [](Node::Kind kind) {
    Node n;
    n.kind = kind;
    n.tag = "?";
    return n;
  };
  auto text = [](const std::string& s) { return morvath::common::yaml::ToNode(Value::String(s)); };
  Node root = collection(Node::Kind::kMapping);
  // Empty fields are left out, so a rewrite adds no keys such as "version" or "stage" that were
  // not there before.
  if (!doc.Version.empty()) root.members.emplace_back("version", text(doc.Version));
  Node stages = collection(Node::Kind::kSequence);
  for (const auto& stage : doc.Configurations) {
    Node s = collection(Node::Kind::kMapping);
    if (!stage.Stage.empty()) s.members.emplace_back("stage", text(stage.Stage));
    Node tasks = collection(Node::Kind::kSequence);
    for (const auto& task : stage.Tasks) {
      Node t = collection(Node::Kind::kMapping);
      if (!task.Task.empty()) t.members.emplace_back("task", text(task.Task));
      // Copying the stored node writes the other tasks' inputs exactly as they were read; a null
      // node means the task had no inputs.
      if (!task.InputsNode.IsNull()) t.members.emplace_back("inputs", task.InputsNode);
      tasks.items.push_back(std::move(t));
    }
    if (!tasks.items.empty()) s.members.emplace_back("tasks", std::move(tasks));
    stages.items.push_back(std::move(s));
  }
  if (!stages.items.empty()) root.members.emplace_back("config", std::move(stages));
  return root;
}

}  // namespace

namespace {

// The first task of that name in every stage.
Result<std::vector<TaskSchema*>> Targets(DocumentSchema& doc, const std::string& taskName) {
  // Every stage goes through ParseStageToTask, so a repeated name in any stage refuses the whole
  // rewrite. The break keeps at most one task per stage.
  std::vector<TaskSchema*> targets;
  for (auto& stage : doc.Configurations) {
    auto tasks = ParseStageToTask(stage);
    if (!tasks) return Fail(tasks.error());
    for (TaskSchema* t : *tasks) {
      if (t->Task == taskName) {
        targets.push_back(t);
        break;
      }
    }
  }
  return targets;
}

// The rewritten text reads as the document did, but for the new inputs of
// the tasks named.
bool ReadsAsBefore(const DocumentSchema& before, std::string_view text, const std::string& taskName,
                   const Value& inputs) {
  // The rewritten text is parsed again, and any parse error, changed version or changed number of
  // stages counts as a difference.
  auto after = ParseDocument(text);
  if (!after || after->Version != before.Version || after->Configurations.size() != before.Configurations.size())
    return false;
  for (size_t i = 0; i < before.Configurations.size(); ++i) {
    const auto& was = before.Configurations[i];
    auto& is = after->Configurations[i];
    if (was.Stage != is.Stage || was.Tasks.size() != is.Tasks.size()) return false;
    bool replaced = false;
    for (size_t j = 0; j < was.Tasks.size(); ++j) {
      if (was.Tasks[j].Task != is.Tasks[j].Task) return false;
      // Only the first task of the name in each stage may change, and it must now hold exactly the
      // new sorted inputs. Every other task must keep the same input content.
      if (!replaced && was.Tasks[j].Task == taskName) {
        replaced = true;
        if (is.Tasks[j].Inputs != inputs) return false;
      } else if (!morvath::common::yaml::SameContent(was.Tasks[j].InputsNode, is.Tasks[j].InputsNode)) {
        return false;
      }
    }
  }
  return true;
}

bool Holds(const morvath::common::yaml::Node& n, std::span<const std::string> secrets) {
  auto has = [&](const std::string& text) {
    return std::any_of(secrets.begin(), secrets.end(),
                       [&](const std::string& s) { return !s.empty() && text.find(s) != std::string::npos; });
  };
  if (has(n.text)) return true;
  for (const auto& i : n.items)
    if (Holds(i, secrets)) return true;
  for (const auto& [k, v] : n.members)
    if (has(k) || Holds(v, secrets)) return true;
  return false;
}

// The scalars holding a secret where the loader does not look: under the
// keys that it ignores beside "version" and "config", "stage" and "tasks",
// "task" and "inputs". An alias is left alone: its text stands at its anchor.
std::vector<const morvath::common::yaml::Node*> IgnoredScalarsHolding(const morvath::common::yaml::Node& root,
                                                                      std::span<const std::string> secrets) {
  using morvath::common::yaml::Node;
  std::vector<const Node*> found;
  std::vector<const Node*> todo;
  auto ignored = [&](const Node& mapping, std::initializer_list<std::string_view> read) {
    for (const auto& [k, v] : mapping.members)
      if (std::find(read.begin(), read.end(), k) == read.end()) todo.push_back(&v);
  };
  if (!root.IsMapping()) return found;
  ignored(root, {"version", "config"});
  // Aliases are skipped because their text is checked where the anchor stands.
  if (const Node* config = root.Find("config"); config != nullptr && config->alias == 0) {
    for (const auto& stage : config->items) {
      if (!stage.IsMapping() || stage.alias != 0) continue;
      ignored(stage, {"stage", "tasks"});
      const Node* tasks = stage.Find("tasks");
      if (tasks == nullptr || tasks->alias != 0) continue;
      for (const auto& task : tasks->items)
        if (task.IsMapping() && task.alias == 0) ignored(task, {"task", "inputs"});
    }
  }
  // The explicit stack visits nodes depth first, so found is not in document order.
  while (!todo.empty()) {
    const Node* n = todo.back();
    todo.pop_back();
    if (n->alias != 0) continue;
    if (n->IsScalar() && Holds(*n, secrets)) found.push_back(n);
    for (const auto& i : n->items) todo.push_back(&i);
    for (const auto& [k, v] : n->members) todo.push_back(&v);
  }
  return found;
}

// Why a secret would stay in the file: what the loader reads holds it
// outside the inputs replaced.
Error SecretStays(std::string_view source, const DocumentSchema& doc, const std::string& taskName,
                  std::span<const std::string> secrets) {
  const std::string where = "yaml: " + (source.empty() ? std::string() : std::string(source) + ": ");
  for (const auto& stage : doc.Configurations) {
    bool replaced = false;
    for (const auto& task : stage.Tasks) {
      // The inputs of the first task of the name in each stage are the ones being replaced, so a
      // secret there does not count.
      if (!replaced && task.Task == taskName) {
        replaced = true;
        continue;
      }
      if (Holds(task.InputsNode, secrets)) {
        return Error(where + Sprintf("line %d, column %d: the inputs of task %q hold the secret that is to be removed "
                                     "from the file, so it cannot be removed; the file is left as it is",
                                     task.Line, task.Column, task.Task));
      }
    }
  }
  // No other task's inputs hold the secret, so it stands somewhere else in what the loader reads.
  return Error(where + "the secret that is to be removed from the file would still stand in it; the file is left as it is");
}

}  // namespace

Result<std::string> ReplaceTaskInputs(std::string_view bytes, std::string_view source, const std::string& taskName,
                                      const Value& inputs, std::span<const std::string> secrets) {
  auto root = morvath::common::yaml::ParseNode(bytes, source);
  if (!root) return Fail(root.error());
  auto doc = CheckedDocument(*root, source);
  if (!doc) return Fail(doc.error());
  // Looking up the targets refuses a repeated task name before any text is written.
  auto targets = Targets(*doc, taskName);
  if (!targets) return Fail(targets.error());
  // Every spelling of every secret that the file holds, and that a rewrite
  // could write: none may stand in what is written.
  std::vector<std::string> spellings;
  morvath::common::secret::WipeEachOnExit wipeSpellings(spellings);
  for (const std::string& secret : secrets) {
    for (auto& s : morvath::common::yaml::Spellings(bytes, *root, secret)) spellings.push_back(std::move(s));
  }
  auto secretGone = [&](std::string_view text) { return !morvath::common::yaml::HoldsAnySpelling(text, spellings); };
  // When there is nothing to replace and no secret in the file, the bytes come back unchanged.
  // With no targets but a secret present, the code goes on and rewrites the file to drop the
  // secret.
  if (targets->empty() && secretGone(bytes)) return std::string(bytes);
  // The inputs are sorted the same way the decoder sorts, so ReadsAsBefore compares like with
  // like.
  const Value sorted = morvath::common::yaml::SortKeys(inputs);

  std::vector<morvath::common::yaml::MemberPlace> places;
  for (const TaskSchema* t : *targets) {
    // The inputs node is passed only when the task already has an inputs key with a recorded
    // place; otherwise null is passed.
    places.push_back({t->Line, t->Column, t->InputsNode.keyLine > 0 ? &t->InputsNode : nullptr});
  }
  // The loader refuses a larger file, and every later boot with it.
  auto tooLarge = [&](const std::string& text) -> std::optional<Error> {
    if (text.size() <= morvath::common::yaml::kMaxDocumentBytes) return std::nullopt;
    return Error(Sprintf("yaml: %s: the rewritten configuration of %d bytes would be larger than the limit of %d bytes",
                         std::string(source), static_cast<int64_t>(text.size()),
                         static_cast<int64_t>(morvath::common::yaml::kMaxDocumentBytes)));
  };
  // First attempt: edit the text in place. It is kept only if all four checks on the next line
  // pass.
  auto text = morvath::common::yaml::SetMembers(bytes, "inputs", places, sorted, IgnoredScalarsHolding(*root, secrets));
  if (text && !tooLarge(*text) && ReadsAsBefore(*doc, *text, taskName, sorted) && secretGone(*text)) return text;

  // The targets point into *doc, which the loop below changes, so the unchanged copy is what the
  // second check compares against.
  const DocumentSchema before = *doc;
  for (TaskSchema* t : *targets) {
    t->Inputs = sorted;
    t->InputsNode = morvath::common::yaml::ToNode(sorted);
  }
  // Second attempt: build the document from the records alone, so keys the loader ignores are not
  // written.
  text = morvath::common::yaml::WriteNode(DocumentNode(*doc));
  if (!text) return Fail(text.error());
  if (auto large = tooLarge(*text)) return Fail(*large);
  if (!ReadsAsBefore(before, *text, taskName, sorted)) {
    return Fail(Error(Sprintf("yaml: %s: the rewritten configuration would not read as the old one", std::string(source))));
  }
  // SecretStays explains which other task's inputs still hold the secret, or says the secret
  // stands elsewhere.
  if (!secretGone(*text)) return Fail(SecretStays(source, before, taskName, secrets));
  return text;
}

morvath::Status UpdateConfigFile(types::FileSystem& fs, const std::string& taskName, const Value& inputs,
                                 std::span<const std::string> secrets) {
  // The target is always the agent's configuration path from Paths.
  const std::string& path = morvath::common::config::Paths().AgentConfigPath;
  auto bytes = ReadConfigFile(fs, path);
  if (!bytes) return Fail(bytes.error());
  morvath::common::secret::WipeOnExit wipeBytes(*bytes);
  auto text = ReplaceTaskInputs(*bytes, path, taskName, inputs, secrets);
  if (!text) return Fail(text.error());
  // The file system replaces the file atomically, so a failure here leaves
  // the old configuration in place.
  return fs.WriteFile(path, *text, 0644);
}

}  // namespace morvath::common::schema
