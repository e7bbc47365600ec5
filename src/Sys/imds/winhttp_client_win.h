// The metadata client's HTTP transport over WinHTTP.
#pragma once

#include <chrono>
#include <memory>

#include "Sys/imds/imds_provider.h"

namespace morvath::sys::imds {

// Direct connections only (never the system or automatic proxy), redirects
// handed back as they are, no cookies, no automatic logon, and `timeout` for
// the whole request, whichever phase stalls. Bodies above maxBody are refused.
std::unique_ptr<httpProvider> NewWinHttpClient(std::chrono::milliseconds timeout = kRequestTimeout,
                                               size_t maxBody = kMaxBodyBytes);

}  // namespace morvath::sys::imds
