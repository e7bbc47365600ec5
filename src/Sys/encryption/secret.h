// Buffers that held a password or private-key material are overwritten
// before their memory goes back to the allocator.
#pragma once

#include <cstddef>
#include <string>

namespace morvath::encryption {

// Overwrites the bytes in a way the optimiser may not drop.
void WipeBytes(void* data, size_t size);
// Overwrites the whole capacity of s, then empties it.
void Wipe(std::string& s);

// Wipes the strings it was given when it goes out of scope.
class WipeOnExit {
 public:
  explicit WipeOnExit(std::string& s) : s_(s) {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  ~WipeOnExit() { Wipe(s_); }

 private:
  std::string& s_;
};

}  // namespace morvath::encryption
