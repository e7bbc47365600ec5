// The metadata client's logic, portable over a small HTTP transport so that it
// is tested without a network. The WinHTTP transport lives in the _win files.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Sys/imds/provider.h"
#include "Types/error.h"

namespace morvath::sys::imds {

inline constexpr std::string_view kMetadataHost = "169.254.169.254";
inline constexpr uint16_t kMetadataPort = 80;
inline constexpr std::string_view kTokenPath = "/latest/api/token";
inline constexpr std::string_view kTokenTTLHeader = "X-velk-qarn-metadata-token-ttl-seconds";
inline constexpr std::string_view kTokenTTLSeconds = "360";
inline constexpr std::string_view kTokenHeader = "X-velk-qarn-metadata-token";
// The token is asked for 360 s but reused for 300 s only, so a token is never
// sent close to its end of life.
inline constexpr std::chrono::seconds kTokenReuse{300};
// Total time of one request: connecting, sending and reading the whole body.
inline constexpr std::chrono::seconds kRequestTimeout{5};
// Larger bodies are refused rather than held in memory.
inline constexpr size_t kMaxBodyBytes = 32u << 20;

// "x-foo-bar" -> "X-Foo-Bar".
std::string CanonicalHeaderKey(std::string_view name);

struct HttpRequest {
  std::string Method;
  std::string Host;
  uint16_t Port = 0;
  std::string Path;  // starts with "/", already escaped
  std::string Body;  // sent as it is; empty: no body
  // Names in canonical form, at most one entry per name.
  std::vector<std::pair<std::string, std::string>> Header;

  void SetHeader(std::string_view name, std::string value);
  const std::string* GetHeader(std::string_view name) const;
};

// GET/PUT request for the path; fails on bytes that have no place in a
// request path (controls, blanks, non-ASCII).
Result<HttpRequest> NewRequest(std::string_view method, std::string host, uint16_t port, std::string path);

// The body of a response; destroying it closes it.
class ResponseBody {
 public:
  virtual ~ResponseBody() = default;
  virtual Result<std::string> ReadAll() = 0;
  // Hands the body to `sink` piece by piece, so that a large one (an
  // installer) never sits in memory whole; the first failure of `sink` ends
  // the copy and is returned.
  virtual Status CopyTo(const std::function<Status(std::string_view)>& sink) {
    auto all = ReadAll();
    if (!all) return Fail(all.error());
    return sink(*all);
  }
};

struct HttpResponse {
  int StatusCode = 0;
  std::unique_ptr<ResponseBody> Body;  // may be null: no body
};

// Sends one request; a transport error when no response came.
class httpProvider {
 public:
  virtual ~httpProvider() = default;
  virtual Result<HttpResponse> Do(const HttpRequest& request) = 0;
};

// Only ever compared, so a monotonic reading: the agent resets the system
// clock, which must neither shorten nor lengthen a token's reuse.
using MonoTime = std::chrono::steady_clock::time_point;

class timeProvider {
 public:
  virtual ~timeProvider() = default;
  virtual MonoTime Now() = 0;
};

class realTimeProvider final : public timeProvider {
 public:
  MonoTime Now() override { return std::chrono::steady_clock::now(); }
};

// A tag name as one URL path segment: unreserved characters stay, every other
// byte becomes %XX (a blank is "%20"). Names holding "/", "?" or "#", and the
// empty name, "." and "..", would address something else and are refused.
Result<std::string> EscapeTagName(std::string_view name);

class imdsProvider final : public Provider {
 public:
  imdsProvider(std::unique_ptr<httpProvider> httpClient, std::unique_ptr<timeProvider> time);
  // Tests only: requests go to host:port instead of the metadata address.
  imdsProvider(std::unique_ptr<httpProvider> httpClient, std::unique_ptr<timeProvider> time, std::string host,
               uint16_t port);

  Result<IdentityDocumentRef> GetInstanceIdentityDocument() override;
  TextReply GetInstanceTag(const std::string& name) override;
  TextReply GetInstanceTagNames() override;
  TextReply GetMetaData(const std::string& path) override;
  BytesReply GetUserData() override;
  bool IsDisabled() override;
  Result<bool> IsInitialized() override;

 private:
  // Body, the response (any status) and the error of one request.
  struct RawReply {
    std::string Body;
    std::optional<Response> Resp;
    MaybeError Err;
  };
  RawReply makeImdsRequest(const HttpRequest& request);
  Result<std::string> getImdsToken();
  RawReply makeImdsDataRequest(const std::string& path);
  // A data request as a reply: the body with its response, or the error alone.
  TextReply dataReply(const std::string& path);

  std::string token_;
  MonoTime tokenExpireTime_{};
  IdentityDocumentRef identityDoc_;
  bool isDisabled_ = false;
  std::unique_ptr<httpProvider> httpClient_;
  std::unique_ptr<timeProvider> timeProvider_;
  std::string host_;
  uint16_t port_;
};

// A transport of the platform that sends every request through the HTTP
// proxy at proxyHost:proxyPort (never directly, never through the system's
// proxy settings), follows no redirects, allows `timeout` for each whole
// request and refuses bodies above maxBody. Unlike the metadata client's own
// transport it is made for each use by its caller.
std::unique_ptr<httpProvider> NewProxiedHttpClient(const std::string& proxyHost, uint16_t proxyPort,
                                                   std::chrono::milliseconds timeout, size_t maxBody);

#ifdef _WIN32
// The WinHTTP transport, real in every respect, but aimed at host:port: only
// for tests against a local fake metadata server.
std::unique_ptr<Provider> NewProviderForTesting(const std::string& host, uint16_t port);
#endif

}  // namespace morvath::sys::imds
