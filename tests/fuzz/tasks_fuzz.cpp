// The launch engine's configuration loading: every task's inputs decoded into
// a record of every input type (Agent/task/fuzz_entry.h).
#include "Agent/task/fuzz_entry.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return morvath::agent::task::FuzzConfiguration(data, size);
}
