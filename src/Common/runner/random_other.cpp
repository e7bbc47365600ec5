// The host build's random source; Windows uses random_win.cpp.

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "Common/runner/random.h"

namespace morvath::common::runner {

Status FillRandom(std::span<char> out) {
  size_t done = 0;
  while (done < out.size()) {
    // getrandom may return fewer bytes than asked, so the loop resumes at the offset reached.
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      // A call interrupted by a signal is retried rather than reported.
      if (errno == EINTR) continue;
      return Fail(Error(std::string("getrandom: ") + std::strerror(errno)));
    }
    done += static_cast<size_t>(n);
  }
  return Ok();
}

}  // namespace morvath::common::runner
