// Fuzzing entry for the reader of "state.json": a fuzzer's
// LLVMFuzzerTestOneInput calls it with each input; the unit tests replay
// refused inputs through it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace morvath::agent::state {

// Decodes the bytes as a state document; a decoded state must be written
// within kMaxStateFileBytes and survive a second read unchanged (the process
// stops otherwise). Returns 0.
int FuzzStateDocument(const uint8_t* data, size_t size);

}  // namespace morvath::agent::state
