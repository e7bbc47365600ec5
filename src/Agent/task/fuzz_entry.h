// Fuzzing entry for the configuration readers: a fuzzer's
// LLVMFuzzerTestOneInput calls it with each input; the unit tests replay
// refused inputs through it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace morvath::agent::task {

// Loads the bytes as an agent configuration into a scratch task table, with
// every task name's constructor decoding its inputs into a record of every
// input type. Returns 0; a crash or a sanitizer report is the finding.
int FuzzConfiguration(const uint8_t* data, size_t size);

}  // namespace morvath::agent::task
