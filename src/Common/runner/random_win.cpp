#include <windows.h>
#include <bcrypt.h>

#include <algorithm>

#include "Common/runner/random.h"
#include "Common/win/system_library_win.h"
#include "Common/win/unique_any_win.h"

namespace morvath::common::runner {

namespace {

// bcrypt.dll is no Known DLL: bound from the system folder at the first
// request, not imported at start.
Result<decltype(&::BCryptGenRandom)> GenRandom() {
  static const Result<decltype(&::BCryptGenRandom)> fn =
      morvath::common::win::BindSystemFunction<decltype(::BCryptGenRandom)>("bcrypt.dll", "BCryptGenRandom");
  return fn;
}

}  // namespace

Status FillRandom(std::span<char> out) {
  auto gen = GenRandom();
  if (!gen) return Fail(gen.error());
  // BCryptGenRandom takes a ULONG length; fill large requests piecewise.
  size_t done = 0;
  while (done < out.size()) {
    const ULONG chunk = static_cast<ULONG>(std::min<size_t>(out.size() - done, 1u << 30));
    NTSTATUS st = (*gen)(nullptr, reinterpret_cast<PUCHAR>(out.data() + done), chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!BCRYPT_SUCCESS(st))
      return Fail(Error::WithCode("BCryptGenRandom failed", static_cast<uint32_t>(st)));
    done += chunk;
  }
  return Ok();
}

}  // namespace morvath::common::runner
