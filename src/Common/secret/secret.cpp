#include "Common/secret/secret.h"

namespace morvath::common::secret {

void WipeBytes(void* data, std::size_t size) {
  volatile unsigned char* p = static_cast<volatile unsigned char*>(data);
  for (std::size_t i = 0; i < size; ++i) p[i] = 0;
  // Keeps the stores from being taken for dead ones before a free.
  asm volatile("" : : "r"(data) : "memory");
}

}  // namespace morvath::common::secret
