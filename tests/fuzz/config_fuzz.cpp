// The YAML reader as the configuration ("agent-config.yml") and user data use
// it. A document that reads must write back to text that reads back to the
// same values: UpdateConfigFile rewrites the configuration, and a rewrite
// that no longer reads would stop every later boot.
#include <algorithm>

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

int Depth(const yaml::Node& node) {
  int deepest = 0;
  for (const auto& item : node.items) deepest = std::max(deepest, Depth(item));
  for (const auto& [key, member] : node.members) deepest = std::max(deepest, Depth(member));
  return (node.IsSequence() || node.IsMapping()) ? deepest + 1 : deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);

  if (auto doc = schema::ParseDocument(text)) {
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

  // YAML text holds no NUL character; only UTF-16 text has zero bytes.
  if (text.find('\0') != std::string_view::npos && !text.starts_with("\xFF\xFE") && !text.starts_with("\xFE\xFF")) {
    fuzz::Check(!yaml::ParseNode(text).has_value(), "text holding a NUL byte is refused");
  }

  // The pass that refuses deep flow nesting before the library reads the
  // text counts no more levels than the document turns out to have.
  if (auto node = yaml::ParseNode(text)) {
    if (!text.starts_with("\xFF\xFE") && !text.starts_with("\xFE\xFF")) {
      fuzz::Check(!yaml::FirstTooDeepFlow(text, Depth(*node)), "no more flow levels counted than read");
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
