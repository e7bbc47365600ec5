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
#include "Common/yaml/depth_scan.h"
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

// The flow collections of the first document as the library itself reads
// them, counted by their brackets. A flow mapping inside a flow sequence may
// also be a single pair without braces ("[a: 1]", "[? a]"): such a pair
// starts where its key does, or at its "?". Behind a tag or anchor the two
// cannot be told apart from the marks alone ("[!t {a: 1}]", "[!t\n? a]"),
// so such a mapping counts only towards the upper bound.
struct BracketNesting {
  int least = 0;  // levels that are brackets for certain
  int most = 0;  // with the mappings that may be either
  int line = 0;  // where the first of the deepest opens, 0 where unsure
  int column = 0;
};

struct ReaderStops {};

class BracketCounter final : public YAML::EventHandler {
 public:
  explicit BracketCounter(std::string_view text) : text_(text) {}
  BracketNesting Result() const {
    BracketNesting result = result_;
    if (unsure_) result.line = result.column = 0;
    return result;
  }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark& mark, YAML::anchor_t) override { Child(mark); }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t) override { Child(mark); }
  void OnScalar(const YAML::Mark& mark, const std::string&, YAML::anchor_t, const std::string&) override { Child(mark); }
  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value style) override {
    Open(mark, true, style == YAML::EmitterStyle::Flow);
  }
  void OnSequenceEnd() override { Close(); }
  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value style) override {
    Open(mark, false, style == YAML::EmitterStyle::Flow);
  }
  void OnMapEnd() override { Close(); }

 private:
  enum class Level { kNone, kBracket, kMaybe, kUndecided };
  struct Frame {
    YAML::Mark mark;
    bool flowSequence = false;
    Level level = Level::kNone;
  };

  char TextAt(const YAML::Mark& mark) const {
    const auto pos = static_cast<size_t>(mark.pos);
    return pos < text_.size() ? text_[pos] : '\0';
  }

  void Enter(Frame& frame, Level level) {
    frame.level = level;
    ++most_;
    if (most_ > result_.most) result_.most = most_;
    if (level == Level::kMaybe) {
      unsure_ = true;
      return;
    }
    if (++least_ <= result_.least) return;
    result_.least = least_;
    const bool atBracket = TextAt(frame.mark) == '[' || TextAt(frame.mark) == '{';
    result_.line = atBracket ? frame.mark.line + 1 : 0;
    result_.column = atBracket ? frame.mark.column + 1 : 0;
  }

  // The first child of an undecided mapping: a pair's key starts where the
  // pair does; inside braces it comes after them.
  void Child(const YAML::Mark& mark) {
    if (stack_.empty() || stack_.back().level != Level::kUndecided) return;
    Frame& frame = stack_.back();
    frame.level = Level::kNone;
    if (mark.pos == frame.mark.pos) return;
    const char first = TextAt(frame.mark);
    Enter(frame, first == '{' ? Level::kBracket : Level::kMaybe);
  }

  void Open(const YAML::Mark& mark, bool sequence, bool flow) {
    // The reader stops the library here, as its node builder does.
    if (static_cast<int>(stack_.size()) >= yaml::kMaxDepth) throw ReaderStops{};
    Child(mark);
    Frame frame;
    frame.mark = mark;
    frame.flowSequence = sequence && flow;
    if (flow) {
      if (!sequence && !stack_.empty() && stack_.back().flowSequence) {
        if (TextAt(mark) != '?') frame.level = Level::kUndecided;
      } else {
        Enter(frame, Level::kBracket);
      }
    }
    stack_.push_back(frame);
  }

  void Close() {
    Frame frame = stack_.back();
    stack_.pop_back();
    // A pair always has a key: a mapping with no child is "{}".
    if (frame.level == Level::kUndecided) Enter(frame, Level::kBracket);
    if (frame.level == Level::kBracket || frame.level == Level::kMaybe) --most_;
    if (frame.level == Level::kBracket) --least_;
  }

  std::string_view text_;
  std::vector<Frame> stack_;
  int least_ = 0;
  int most_ = 0;
  bool unsure_ = false;
  BracketNesting result_;
};

// The levels read up to the end of the first document, or up to where the
// library or the reader stops it with an error: what was read before that
// has been read all the same.
BracketNesting ReadBrackets(std::string_view text) {
  // The library drops a byte-order mark before it counts positions.
  BracketCounter counter(text.starts_with("\xEF\xBB\xBF") ? text.substr(3) : text);
  std::istringstream in{std::string(text)};
  YAML::Parser parser(in);
  try {
    parser.HandleNextDocument(counter);
  } catch (const YAML::Exception&) {
  } catch (const ReaderStops&) {
  }
  return counter.Result();
}

// Every flow level the library reads is counted, at the bracket that opens
// the deepest: the library reads a run of brackets ahead of its events, so
// a level missed lets a deep run reach its recursion.
void CheckEveryLevelCounted(std::string_view decoded, const BracketNesting& read) {
  if (read.least == 0) return;
  const auto deepest = yaml::FirstTooDeepFlow(decoded, read.least - 1);
  fuzz::Check(deepest.has_value(), "every flow level read is counted");
  if (deepest && read.line > 0) {
    fuzz::Check(deepest->line == read.line && deepest->column == read.column,
                "the deepest flow level is counted at the bracket that opens it");
  }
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

  // The pass that refuses deep flow nesting before the library reads the
  // text counts exactly the flow levels that the library reads: no more (a
  // document would be refused for nesting it does not have), and no fewer
  // (the library would read a deep nesting ahead before its limit stops it).
  // Text that the library stops on with an error (a flow collection left
  // open at the end of the text) has been read up to there, so the levels
  // before count too; only "no fewer" holds there, as the library may have
  // read brackets ahead whose events never came. The reader hands the
  // library only text that decodes, holds no NUL or U+0004 and passes the
  // nesting pass.
  const std::string decoded = Decoded(text);
  auto node = yaml::ParseNode(text);
  if (node) {
    const BracketNesting read = ReadBrackets(decoded);
    fuzz::Check(!yaml::FirstTooDeepFlow(decoded, read.most), "no more flow levels counted than read");
    CheckEveryLevelCounted(decoded, read);
  } else if (text.size() <= yaml::kMaxDocumentBytes && text::IsValidUtf8(decoded) &&
             decoded.find_first_of(std::string_view("\0\x04", 2)) == std::string::npos &&
             !yaml::FirstTooDeepFlow(decoded, yaml::kMaxDepth)) {
    CheckEveryLevelCounted(decoded, ReadBrackets(decoded));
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
