// Fuzzing entry for the configuration readers: a fuzzer's
// LLVMFuzzerTestOneInput calls it with each input; the unit tests replay
// refused inputs through it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace morvath::agent::stage {

// Loads the bytes as an agent configuration into a scratch task table, with
// every task name's constructor decoding its inputs into a record of every
// input type. Returns 0; a crash or a sanitizer report is the finding.
int FuzzConfiguration(const uint8_t* data, size_t size);

// What loading user data gave: whether it expanded (or was no archive), the
// format (empty after an error) and the ids of the tasks it added.
struct UserDataOutcome {
  bool Extracted = false;
  std::string Format;
  std::vector<std::string> Ids;
};

// Expands the bytes as user data and loads them (YAML, else the element form)
// into a scratch task table with the constructors FuzzConfiguration uses,
// logging nowhere.
UserDataOutcome FuzzUserData(const uint8_t* data, size_t size);

}  // namespace morvath::agent::stage
