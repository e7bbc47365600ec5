// The launch engine's configuration loading: every task's inputs decoded into
// a record of every input type (Agent/stage/fuzz_entry.h).
#include "Agent/stage/fuzz_entry.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return morvath::agent::stage::FuzzConfiguration(data, size);
}
