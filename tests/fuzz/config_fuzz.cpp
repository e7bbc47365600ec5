// The YAML reader as the configuration ("agent-config.yml") and user data use
// it. A document that reads must write back to text that reads back to the
// same values, and its nodes to the same nodes: UpdateConfigFile rewrites the
// configuration, a rewrite that no longer reads would stop every later boot,
// and one that reads otherwise would hand the tasks other inputs.
#include <sstream>
#include <string>
#include <vector>

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include "Common/record/record_value.h"
#include "Common/schema/schema.h"
#include "Common/serialize/serialize.h"
#include "Common/text/utf.h"
#include "Common/yaml/yaml.h"
#include "fuzz.h"

using namespace morvath;
namespace record = morvath::common::record;
namespace schema = morvath::common::schema;
namespace serialize = morvath::common::serialize;
namespace text = morvath::common::text;
namespace yaml = morvath::common::yaml;

namespace {

// A rewrite of the configuration, as the administrator task makes it when
// it erases its password, keeps what every other task reads.
void CheckRewrite(std::string_view text, schema::DocumentSchema& doc) {
  std::string name;
  for (auto& stage : doc.Configurations) {
    if (!schema::ParseStageToTask(stage)) return;  // refused, nothing written
    if (name.empty() && !stage.Tasks.empty()) name = stage.Tasks.front().Task;
  }
  const Value replacement = Value::MakeObject(
      {{"password", Value::MakeObject({{"type", Value::String("doNothing")}})}, {"name", Value::String("010")}});
  auto rewritten = schema::ReplaceTaskInputs(text, {}, name, replacement);
  if (!rewritten) {
    const std::string message = rewritten.error().Message();
    fuzz::Check(message.find("the tag has no written form") != std::string::npos ||
                    message.find("would be larger than the limit") != std::string::npos,
                "a configuration is rewritten unless a tag has no written form or it grows too large");
    return;
  }
  auto again = schema::ParseDocument(*rewritten);
  fuzz::Check(again.has_value(), "the rewritten configuration reads back");
  if (!again) return;
  fuzz::Check(again->Version == doc.Version && again->Configurations.size() == doc.Configurations.size(),
              "the rewritten configuration has the same version and stages");
  for (size_t i = 0; i < doc.Configurations.size() && i < again->Configurations.size(); ++i) {
    const auto& before = doc.Configurations[i];
    const auto& after = again->Configurations[i];
    fuzz::Check(before.Stage == after.Stage && before.Tasks.size() == after.Tasks.size(),
                "a rewritten stage has the same name and tasks");
    bool replaced = false;
    for (size_t j = 0; j < before.Tasks.size() && j < after.Tasks.size(); ++j) {
      fuzz::Check(before.Tasks[j].Task == after.Tasks[j].Task, "a rewritten task keeps its name");
      if (!replaced && before.Tasks[j].Task == name) {
        replaced = true;
        fuzz::Check(fuzz::SameValue(after.Tasks[j].Inputs, yaml::SortKeys(replacement)), "the task named gets the new inputs");
      } else {
        fuzz::Check(yaml::SameContent(after.Tasks[j].InputsNode, before.Tasks[j].InputsNode),
                    "every other task's inputs read back the same");
      }
    }
  }
}

// The text as the reader decodes it (a UTF-16 or UTF-8 byte-order mark).
std::string Decoded(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) return std::string(bytes.substr(3));
  if (!bytes.starts_with("\xFF\xFE") && !bytes.starts_with("\xFE\xFF")) return std::string(bytes);
  const bool big = bytes[0] == '\xFE';
  std::u16string units;
  for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
    const auto a = static_cast<unsigned char>(bytes[i]), b = static_cast<unsigned char>(bytes[i + 1]);
    units += static_cast<char16_t>(big ? (a << 8) | b : (b << 8) | a);
  }
  return text::Utf16ToUtf8(units).value_or("");
}

const yaml::Node* FirstLongScalar(const yaml::Node& n) {
  if (n.IsScalar() && n.text.size() >= 8) return &n;
  for (const auto& i : n.items)
    if (const yaml::Node* found = FirstLongScalar(i)) return found;
  for (const auto& [k, v] : n.members)
    if (const yaml::Node* found = FirstLongScalar(v)) return found;
  return nullptr;
}

// A scrub of a text that the replaced inputs held (a password) leaves it
// nowhere in the file, or is refused with a reason.
void CheckScrub(std::string_view bytes, const schema::DocumentSchema& doc) {
  for (const auto& stage : doc.Configurations) {
    if (stage.Tasks.empty()) continue;
    const yaml::Node* secret = FirstLongScalar(stage.Tasks.front().InputsNode);
    if (secret == nullptr) return;
    const std::string secrets[] = {secret->text};
    const Value replacement = Value::MakeObject({{"password", Value::MakeObject({{"type", Value::String("doNothing")}})}});
    auto rewritten = schema::ReplaceTaskInputs(bytes, {}, stage.Tasks.front().Task, replacement, secrets);
    if (!rewritten) {
      const std::string message = rewritten.error().Message();
      fuzz::Check(message.find("the tag has no written form") != std::string::npos ||
                      message.find("would be larger than the limit") != std::string::npos ||
                      message.find("unique and only invoke once") != std::string::npos ||
                      message.find("hold the secret that is to be removed") != std::string::npos ||
                      message.find("would still stand in it") != std::string::npos,
                  "a scrub is refused only with a reason");
      return;
    }
    fuzz::Check(Decoded(*rewritten).find(secrets[0]) == std::string::npos, "no copy of a scrubbed text stays");
    fuzz::Check(schema::ParseDocument(*rewritten).has_value(), "the scrubbed configuration reads back");
    return;
  }
}

// How deep the library's own events nest in the first document, up to its
// end or to where the library stops with an error.
class LevelCounter final : public YAML::EventHandler {
 public:
  int Deepest() const { return deepest_; }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
    Open();
  }
  void OnSequenceEnd() override { --depth_; }
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
    Open();
  }
  void OnMapEnd() override { --depth_; }

 private:
  void Open() {
    if (++depth_ > deepest_) deepest_ = depth_;
  }
  int depth_ = 0;
  int deepest_ = 0;
};

int LibraryDepth(const std::string& text) {
  LevelCounter counter;
  std::istringstream in(text);
  YAML::Parser parser(in);
  try {
    parser.HandleNextDocument(counter);
  } catch (const YAML::Exception&) {
  }
  return counter.Deepest();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);

  // As the boot and validate read it: the documents after the first are
  // looked through too, and the first reads as without the look.
  schema::DocumentSchema read;
  const auto withLater = schema::ParseDocument(text, {}, &read);
  for (const auto& later : read.LaterDocuments) {
    fuzz::Check(later.line > 0 && later.column > 0, "a later document has a place");
  }

  if (auto doc = schema::ParseDocument(text)) {
    fuzz::Check(withLater.has_value(), "looking at later documents refuses nothing");
    CheckRewrite(text, *doc);
    CheckScrub(text, *doc);
    for (auto& stage : doc->Configurations) (void)schema::ParseStageToTask(stage);
    auto written = serialize::MarshalYaml(*doc);
    fuzz::Check(written.has_value(), "a configuration that reads can be written");
    if (written) {
      fuzz::Check(text::IsValidUtf8(*written), "the written configuration is UTF-8");
      auto again = schema::ParseDocument(*written);
      fuzz::Check(again.has_value(), "the written configuration reads back");
      if (again) {
        fuzz::Check(fuzz::SameValue(record::ToValue(*again), record::ToValue(*doc)),
                    "the written configuration reads back to the same values");
      }
    }
  }

  // YAML text holds no NUL character, nor U+0004, which the library takes
  // for the end of its input; only UTF-16 text has such bytes otherwise.
  if (!text.starts_with("\xFF\xFE") && !text.starts_with("\xFE\xFF")) {
    if (text.find('\0') != std::string_view::npos) {
      fuzz::Check(!yaml::ParseNode(text).has_value(), "text holding a NUL byte is refused");
    }
    if (text.find('\x04') != std::string_view::npos) {
      fuzz::Check(!yaml::ParseNode(text).has_value(), "text holding U+0004 is refused");
    }
  }

  // The reader refuses for nesting only what the library itself reads
  // deeper than the limit, and reads nothing deeper.
  auto node = yaml::ParseNode(text);
  const bool tooDeep = !node && node.error().Message().find("nesting deeper than") != std::string::npos;
  if (node || tooDeep) {
    const int depth = LibraryDepth(Decoded(text));
    fuzz::Check(!tooDeep || depth > yaml::kMaxDepth, "a document is refused for nesting only past the limit");
    fuzz::Check(!node || depth <= yaml::kMaxDepth, "no document deeper than the limit reads");
  }
  if (node) {
    auto written = yaml::WriteNode(*node);
    if (!written) {
      fuzz::Check(written.error().Message().find("the tag has no written form") != std::string::npos,
                  "nodes that read can be written unless a tag has no written form");
    } else {
      fuzz::Check(text::IsValidUtf8(*written), "the written nodes are UTF-8");
      auto again = yaml::ParseNode(*written);
      fuzz::Check(again.has_value(), "the written nodes read back");
      if (again) fuzz::Check(yaml::SameContent(*again, *node), "the written nodes read back to the same nodes");
    }
  }

  if (auto value = yaml::Parse(text)) {
    auto written = yaml::Write(*value);
    fuzz::Check(written.has_value(), "a document that reads can be written");
    if (written) {
      fuzz::Check(text::IsValidUtf8(*written), "the written document is UTF-8");
      auto again = yaml::Parse(*written);
      fuzz::Check(again.has_value(), "the written document reads back");
      if (again) fuzz::Check(fuzz::SameValue(*again, *value), "the written document reads back to the same values");
    }
  }
  return 0;
}
