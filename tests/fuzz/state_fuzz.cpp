// The state file "state.json": a document that decodes is written within the
// reader's size limit and survives a second read unchanged (Agent/state/fuzz_entry.h stops the process if not).
#include "Agent/state/fuzz_entry.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return morvath::agent::state::FuzzStateDocument(data, size);
}
