// The state records ("state.json", "previous-state.json") and the status
// reader's decoding and fold.
#include "Common/json/json.h"
#include "Common/states/states.h"
#include "Common/status/status.h"
#include "fuzz.h"

using namespace morvath;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);

  if (auto state = status::DecodeOverallState(text)) {
    (void)status::FoldStageStatuses(state->State);
    for (const auto& stage : state->State) (void)stage.String();
    const std::string written = json::Encode(*state);
    auto again = status::DecodeOverallState(written);
    fuzz::Check(again.has_value(), "an encoded state reads back");
    if (again) fuzz::Check(json::Encode(*again) == written, "an encoded state reads back to the same records");
  }

  if (auto stage = json::Decode<states::StageState>(text, {.caseInsensitiveKeys = true})) {
    auto again = json::Decode<states::StageState>(json::Encode(*stage));
    fuzz::Check(again.has_value() && json::Encode(*again) == json::Encode(*stage), "a stage record round-trips");
  }
  return 0;
}
