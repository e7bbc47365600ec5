// User data as the boot run loads it: the ZIP expansion, the YAML form and
// the element scanner. Whatever the bytes, the load ends with one of its
// format words and the tasks it added have ids of their own.
#include <algorithm>
#include <set>

#include "Agent/stage/fuzz_entry.h"
#include "Agent/stage/userdata.h"
#include "Common/text/trim.h"
#include "fuzz.h"

using namespace morvath;
namespace stage = morvath::agent::stage;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);

  // The element scanner: a content is trimmed and shorter than the text.
  const stage::Userdata userdata(text);
  for (std::string_view element : {stage::ScriptElement, stage::PowerShellElement, stage::PowerShellArgumentsElement,
                                   stage::RunAsLocalSystemElement, stage::PersistElement, stage::DetachElement}) {
    const std::string content = userdata.RetrieveTagContent(element);
    if (content.empty()) continue;
    fuzz::Check(morvath::common::text::TrimUnicodeSpace(content) == content, "an element's content is trimmed");
    fuzz::Check(content.size() < text.size(), "an element's content lies between its tags");
  }
  if (const std::string arguments = userdata.RetrieveTagContent(stage::PowerShellArgumentsElement); !arguments.empty()) {
    const auto split = stage::SplitPowerShellArguments(arguments);
    fuzz::Check(split.size() == static_cast<size_t>(std::count(arguments.begin(), arguments.end(), ' ')) + 1,
                "every blank separates two arguments");
  }

  const stage::UserDataOutcome outcome = stage::FuzzUserData(data, size);
  const std::set<std::string> ids(outcome.Ids.begin(), outcome.Ids.end());
  fuzz::Check(ids.size() == outcome.Ids.size(), "no two user-data tasks share an id");
  for (const auto& id : outcome.Ids) fuzz::Check(id.starts_with("postReadyUserData-"), "ids name the stage");
  if (!outcome.Extracted || outcome.Format.empty()) {
    fuzz::Check(outcome.Ids.empty(), "a load that failed adds no task");
  } else if (outcome.Format == stage::UnrecognizedFormat) {
    fuzz::Check(outcome.Ids.empty(), "unrecognized user data adds no task");
  } else if (outcome.Format == stage::XmlFormat) {
    fuzz::Check(!outcome.Ids.empty() && outcome.Ids.size() <= 2, "the element form gives one or two scripts");
  } else {
    fuzz::Check(outcome.Format == "yaml_1.0" || outcome.Format == "yaml_1.1", "the format is one of the words");
  }
  return 0;
}
