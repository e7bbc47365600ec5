// The state file "state.json": a document that decodes survives a write and a
// second read unchanged (Agent/state/fuzz_entry.h stops the process if not).
#include "Agent/state/fuzz_entry.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return morvath::agent::state::FuzzStateDocument(data, size);
}
