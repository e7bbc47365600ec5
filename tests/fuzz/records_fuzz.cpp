// The state records ("state.json", "previous-state.json") and the status
// reader's decoding and fold.
#include "Agent/task/grafomanager/grafomanager.h"
#include "Common/json/json.h"
#include "Common/states/states.h"
#include "Common/status/status.h"
#include "fuzz.h"

#include <vector>

using namespace morvath;
namespace json = morvath::common::json;
namespace states = morvath::common::states;
namespace status = morvath::common::status;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);

  // The fold and each stage's String() are run only to look for crashes; their results are not
  // checked.
  if (auto state = status::DecodeOverallState(text)) {
    (void)status::FoldStageStatuses(state->State);
    for (const auto& stage : state->State) (void)stage.String();
    // A reboot count holds exactly the number the file gave (a double of
    // 2^63 must not pass for a count). Checked where the file's keys are the
    // exact ones, so that its entries line up with the records.
    const Value doc = *json::Parse(text);
    // The lookup uses the exact key "state", and the per-task check runs only when that array has
    // as many entries as the decoded stages. A file whose keys matched only in another case is
    // skipped here.
    const Value* stages = doc.IsObject() ? doc.Find("state") : nullptr;
    if (stages != nullptr && stages->IsArray() && stages->AsArray().size() == state->State.size()) {
      for (size_t i = 0; i < state->State.size(); ++i) {
        const Value& stage = stages->AsArray()[i];
        const Value* tasks = stage.IsObject() ? stage.Find("tasks") : nullptr;
        if (tasks == nullptr || !tasks->IsArray()) continue;
        // Null task entries are dropped before lining entries up with the decoded tasks. For
        // example, "tasks": [null, {"rebootCount": 2}] gives one entry, matched with the single
        // decoded task, whose RebootCount must then be 2.
        std::vector<const Value*> entries;
        for (const Value& t : tasks->AsArray())
          if (!t.IsNull()) entries.push_back(&t);
        // If the counts still differ, entries cannot be paired with tasks, so the whole stage is
        // skipped.
        if (entries.size() != state->State[i].Tasks.size()) continue;
        for (size_t j = 0; j < entries.size(); ++j) {
          const Value* count = entries[j]->IsObject() ? entries[j]->Find("rebootCount") : nullptr;
          if (count == nullptr || !count->IsNumber()) continue;
          // The file's number is taken from whichever of int, uint or float the value holds, so a
          // count written as 3.0 is compared as 3.
          const long double given = count->IsInt()    ? static_cast<long double>(count->AsInt())
                                    : count->IsUint() ? static_cast<long double>(count->AsUint())
                                                      : static_cast<long double>(count->AsFloat());
          fuzz::Check(given == static_cast<long double>(state->State[i].Tasks[j].RebootCount),
                      "a reboot count holds the file's number");
        }
      }
    }

    // Encoding must be a fixed point after one round: decoding the encoding and encoding again
    // must give the same text.
    const std::string written = json::Encode(*state);
    auto again = status::DecodeOverallState(written);
    fuzz::Check(again.has_value(), "an encoded state reads back");
    if (again) fuzz::Check(json::Encode(*again) == written, "an encoded state reads back to the same records");
  }

  // The accelerator manager's metadata association and its endpoint's answer.
  namespace grafo = morvath::agent::task::grafomanager;
  if (auto name = grafo::AssociationName(text)) {
    fuzz::Check(!name->empty() && name->find_first_of("/?#\r\n ") == std::string::npos && *name != "..",
                "an association name is one plain path segment");
  }
  if (auto proxy = grafo::ParseProxyUrl(std::string(text))) {
    fuzz::Check(proxy->Port != 0 && text == "http://" + proxy->Host + ":" + std::to_string(proxy->Port),
                "a proxy address is exactly http://IPv4:port");
  }
  (void)json::Decode<grafo::grafoInfo>(text, {.caseInsensitiveKeys = true});
  (void)json::Decode<grafo::grafoMsiInfo>(text, {.caseInsensitiveKeys = true});

  // Same scheme as the overall state: a case-insensitive first decode, a default re-decode, and
  // comparison through the encodings.
  if (auto stage = json::Decode<states::StageState>(text, {.caseInsensitiveKeys = true})) {
    auto again = json::Decode<states::StageState>(json::Encode(*stage));
    fuzz::Check(again.has_value() && json::Encode(*again) == json::Encode(*stage), "a stage record round-trips");
  }
  return 0;
}
