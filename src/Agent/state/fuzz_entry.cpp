#include "Agent/state/fuzz_entry.h"

#include <cstdlib>
#include <string_view>

#include "Agent/state/state.h"
#include "Common/json/json.h"
#include "Dependencies/json/standard_json.h"

namespace morvath::agent::state {

int FuzzStateDocument(const uint8_t* data, size_t size) {
  morvath::dependencies::json::StandardJson json;
  auto state = DecodeStateDocument(json, std::string_view(reinterpret_cast<const char*>(data), size));
  if (!state) return 0;
  const std::string written = Serialize(*state);
  // Whatever is read is written back within what the next boot reads.
  if (written.size() > kMaxStateFileBytes) std::abort();
  auto again = DecodeStateDocument(json, written);
  if (!again || Serialize(*again) != written) std::abort();
  // The state's own writer writes what the general JSON writer writes.
  if (written != morvath::common::json::Encode(*state, "    ")) std::abort();
  return 0;
}

}  // namespace morvath::agent::state
