// Off Windows: the bytes malloc has handed out and not taken back, as the C
// library counts them, or as AddressSanitizer's allocator does when it
// replaces the C library's.

#include <malloc.h>

#include <cstddef>

#include "Agent/stage/bench.h"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's own count (GCC ships no header declaring it).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace morvath::agent::stage {

int64_t HeapAllocatedBytes() {
#if defined(__SANITIZE_ADDRESS__)
  return static_cast<int64_t>(__sanitizer_get_current_allocated_bytes());
#else
  const struct mallinfo2 info = mallinfo2();
  return static_cast<int64_t>(info.uordblks + info.hblkhd);
#endif
}

}  // namespace morvath::agent::stage
