#include "Sys/imds/imds_provider.h"

namespace morvath::sys::imds {
namespace {

// Portable builds have no WinHTTP; the client still links and reports why
// every request fails.
class unavailableTransport final : public httpProvider {
 public:
  Result<HttpResponse> Do(const HttpRequest&) override {
    return Fail(Error("no HTTP transport on this platform"));
  }
};

}  // namespace

std::unique_ptr<Provider> NewProvider() {
  return std::make_unique<imdsProvider>(std::make_unique<unavailableTransport>(), std::make_unique<realTimeProvider>());
}

std::unique_ptr<httpProvider> NewProxiedHttpClient(const std::string&, uint16_t, std::chrono::milliseconds, size_t) {
  return std::make_unique<unavailableTransport>();
}

}  // namespace morvath::sys::imds
