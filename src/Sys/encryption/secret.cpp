#include "Sys/encryption/secret.h"

namespace morvath::encryption {

void WipeBytes(void* data, size_t size) {
  volatile unsigned char* p = static_cast<volatile unsigned char*>(data);
  for (size_t i = 0; i < size; ++i) p[i] = 0;
  // Keeps the stores from being treated as dead before a free.
  asm volatile("" : : "r"(data) : "memory");
}

void Wipe(std::string& s) {
  // The string may have held longer content before; its capacity covers it.
  s.resize(s.capacity());
  WipeBytes(s.data(), s.size());
  s.clear();
}

}  // namespace morvath::encryption
