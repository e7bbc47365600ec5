// The agent's only access to the instance metadata service. Exactly one client
// exists per agent process (built by InitializeUtil, reached through
// Util::Imds). The client never retries and never waits: callers do.
// Not safe for concurrent use.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "Types/error.h"
#include "Types/instance_identity_document.h"

namespace morvath::sys::imds {

// What a caller may inspect of an HTTP answer. The body has already been read
// and closed by the client. Only answers 200 and 404 are ever handed out.
struct Response {
  int StatusCode = 0;
};

// A value together with the answer it came from and an error. `Resp` is set
// after a 200 or 404; GetMetaData's "No data received." comes with it.
template <class T>
struct Reply {
  T Value{};
  std::optional<Response> Resp;
  MaybeError Err;

  bool ok() const { return !Err.has_value(); }
};
using TextReply = Reply<std::string>;
// Raw bytes (user data may be binary, e.g. a ZIP archive).
using BytesReply = Reply<std::string>;

using IdentityDocumentRef = std::shared_ptr<const types::InstanceIdentityDocument>;

class Provider {
 public:
  virtual ~Provider() = default;

  // Cached for the life of the client after the first successful fetch.
  virtual Result<IdentityDocumentRef> GetInstanceIdentityDocument() = 0;
  // `name` is the tag's own name, unescaped: the client escapes it for the URL
  // path and refuses names that cannot be one path segment ("/", "?", "#").
  // The body as it came; empty after a 404, which is no error.
  virtual TextReply GetInstanceTag(const std::string& name) = 0;
  // One tag name per line, as the service sends it; empty after a 404.
  virtual TextReply GetInstanceTagNames() = 0;
  // `path` follows "meta-data/" unchanged ("/local-ipv4" gives two slashes).
  // An empty body (200 or 404) is the error "No data received." together
  // with the response.
  virtual TextReply GetMetaData(const std::string& path) = 0;
  // Empty after a 404, which is no error.
  virtual BytesReply GetUserData() = 0;
  // True once the service refused a token with HTTP 403; never cleared.
  virtual bool IsDisabled() = 0;
  // true when a token is held or could be obtained, or the service is
  // disabled; otherwise the error "Failed to get an IMDS token: %w".
  virtual Result<bool> IsInitialized() = 0;
};

// The production client: the fixed address 169.254.169.254:80 over WinHTTP,
// no proxy, no redirects, 5 s for the whole of each request.
std::unique_ptr<Provider> NewProvider();

}  // namespace morvath::sys::imds
