/*
 * Metadata client built on an injected HTTP transport and an injected clock. Each data call
 * reaches makeImdsDataRequest, either directly or through dataReply. That method builds and checks
 * the path, takes a session token from getImdsToken (cached, or fetched with a PUT), then sends
 * the GET with the token header through makeImdsRequest. The instance holds the token with its
 * monotonic expiry, the decoded identity document, and a disabled flag that only a token 403 sets
 * and nothing here clears.
 */
#include "Sys/imds/imds_provider.h"

#include <utility>

#include "Common/json/json.h"
#include "Common/text/ascii.h"
#include "Types/format.h"

namespace morvath::sys::imds {

namespace {

// Bytes of 0x80 and above match nothing here, so each byte of a multi-byte UTF-8 character is
// escaped on its own.
bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

}  // namespace

// Upper-cases the first letter and each letter right after a '-', and lower-cases every other
// letter. "CONTENT-TYPE" gives "Content-Type"; in "x-1a" the 'a' stays lower because a digit, not
// a '-', comes before it.
std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

// A case-insensitive hit keeps the name already stored and replaces only the value; only a new
// name is stored in canonical form.
void HttpRequest::SetHeader(std::string_view name, std::string value) {
  for (auto& [k, v] : Header) {
    if (morvath::common::text::EqualFold(k, name)) {
      v = std::move(value);
      return;
    }
  }
  Header.emplace_back(CanonicalHeaderKey(name), std::move(value));
}

const std::string* HttpRequest::GetHeader(std::string_view name) const {
  for (const auto& [k, v] : Header)
    if (morvath::common::text::EqualFold(k, name)) return &v;
  return nullptr;
}

// Only the path is checked: it needs a leading '/' and bytes 0x21 to 0x7E only, so blanks, CR/LF,
// NUL, DEL and UTF-8 bytes are refused. Method and host are taken as given.
Result<HttpRequest> NewRequest(std::string_view method, std::string host, uint16_t port, std::string path) {
  if (path.empty() || path.front() != '/') return Fail(Errorf("invalid request path %q", path));
  for (unsigned char c : path) {
    if (c <= 0x20 || c >= 0x7F)
      return Fail(Errorf("invalid character %q in request path %q", std::string(1, static_cast<char>(c)), path));
  }
  HttpRequest r;
  r.Method = std::string(method);
  r.Host = std::move(host);
  r.Port = port;
  r.Path = std::move(path);
  return r;
}

Result<std::string> EscapeTagName(std::string_view name) {
  if (name.empty() || name == "." || name == "..")
    return Fail(Errorf("the instance tag name %q cannot be used in a metadata path", name));
  if (name.find_first_of("/?#") != std::string_view::npos)
    return Fail(Errorf("the instance tag name %q must not contain \"/\", \"?\" or \"#\"", name));
  std::string out;
  // Worst case: every byte becomes %XX.
  out.reserve(name.size() * 3);
  for (unsigned char c : name) {
    if (IsUnreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High half, then low half, in upper-case hex, as in "%2B" for '+'.
      out += HexDigit(c >> 4, true);
      out += HexDigit(c, true);
    }
  }
  return out;
}

imdsProvider::imdsProvider(std::unique_ptr<httpProvider> httpClient, std::unique_ptr<timeProvider> time)
    : imdsProvider(std::move(httpClient), std::move(time), std::string(kMetadataHost), kMetadataPort) {}

imdsProvider::imdsProvider(std::unique_ptr<httpProvider> httpClient, std::unique_ptr<timeProvider> time,
                           std::string host, uint16_t port)
    : httpClient_(std::move(httpClient)), timeProvider_(std::move(time)), host_(std::move(host)), port_(port) {}

// A transport failure gives only Err; a failed read gives Resp and Err; a 404 gives Resp, an empty
// Body and no Err; a 200 gives Resp and Body; any other status gives Resp and Err. The body is
// read before the status is looked at, so a 404 or error body is still read, then dropped.
imdsProvider::RawReply imdsProvider::makeImdsRequest(const HttpRequest& request) {
  RawReply out;
  auto resp = httpClient_->Do(request);
  if (!resp) {
    out.Err = Errorf("The metadata request failed: %w", resp.error());
    return out;
  }
  // The body is closed when `body` goes, on every path below.
  std::unique_ptr<ResponseBody> body = std::move(resp->Body);
  // Set before the read, so the status stays visible even when reading fails.
  out.Resp = Response{resp->StatusCode};
  std::string bytes;
  if (body) {
    auto read = body->ReadAll();
    if (!read) {
      out.Err = Errorf("Failed to read the metadata response body: %w", read.error());
      return out;
    }
    bytes = std::move(*read);
  }
  switch (resp->StatusCode) {
    case 404:
      return out;
    case 200:
      out.Body = std::move(bytes);
      return out;
    default:
      out.Err = Errorf("The metadata request returned non-200 response: %d", resp->StatusCode);
      return out;
  }
}

// token_ and the expiry change only on success. After a failed renewal the expired token still
// fails this check, so the next call asks again instead of reusing it. Example: asked at T and
// answered at T+2 s, the token is reused through T+300 s and renewed from T+300 s + 1 ns.
Result<std::string> imdsProvider::getImdsToken() {
  const MonoTime now = timeProvider_->Now();
  // Reused up to and including its expiry moment.
  if (!token_.empty() && now <= tokenExpireTime_) return token_;

  // Counted from before the request is sent.
  const MonoTime expiry = now + kTokenReuse;
  auto request = NewRequest("PUT", host_, port_, std::string(kTokenPath));
  if (!request) return Fail(Errorf("The metadata token request failed: %w", request.error()));
  request->SetHeader(kTokenTTLHeader, std::string(kTokenTTLSeconds));

  RawReply r = makeImdsRequest(*request);
  // For a 403, Resp is set and Err is always set, by the non-200 branch or by a failed read. The
  // flag stays set, and later calls still send the PUT.
  if (r.Resp && r.Resp->StatusCode == 403) {
    isDisabled_ = true;
    return Fail(Errorf("Instance metadata is not enabled: %w", *r.Err));
  }
  if (r.Err) return Fail(Errorf("The metadata token request failed: %w", *r.Err));
  // Also covers a 404, whose body makeImdsRequest drops.
  if (r.Body.empty()) return Fail(Error("No token received."));
  token_ = std::move(r.Body);
  tokenExpireTime_ = expiry;
  return token_;
}

// On failure Resp is dropped, so an error never comes together with a status.
TextReply imdsProvider::dataReply(const std::string& path) {
  TextReply out;
  RawReply r = makeImdsDataRequest(path);
  if (r.Err) {
    out.Err = std::move(r.Err);
    return out;
  }
  out.Value = std::move(r.Body);
  out.Resp = r.Resp;
  return out;
}

imdsProvider::RawReply imdsProvider::makeImdsDataRequest(const std::string& path) {
  RawReply out;
  // Built before the token is fetched, so a path that NewRequest refuses sends nothing, not even
  // the PUT.
  auto request = NewRequest("GET", host_, port_, "/latest/" + path);
  if (!request) {
    out.Err = Errorf("Failed to create an HTTP request: %w", request.error());
    return out;
  }
  auto token = getImdsToken();
  if (!token) {
    out.Err = Errorf("Failed to get a metadata token: %w", token.error());
    return out;
  }
  request->SetHeader(kTokenHeader, *token);
  RawReply r = makeImdsRequest(*request);
  if (r.Err) {
    out.Err = Errorf("The metadata request failed: %w", *r.Err);
    return out;
  }
  return r;
}

Result<IdentityDocumentRef> imdsProvider::GetInstanceIdentityDocument() {
  // A cache hit makes no request, not even for a token; only a successfully decoded document is
  // cached.
  if (identityDoc_) return identityDoc_;
  RawReply r = makeImdsDataRequest("dynamic/instance-identity/document");
  if (r.Err) return Fail(Errorf("The instance-identity-document request failed: %w", *r.Err));
  if (r.Body.empty()) return Fail(Error("The instance-identity-document request returned no data."));
  auto doc = morvath::common::json::Decode<types::InstanceIdentityDocument>(r.Body);
  if (!doc) return Fail(Errorf("Failed to unmarshal the instance identity document: %w", doc.error()));
  identityDoc_ = std::make_shared<const types::InstanceIdentityDocument>(std::move(*doc));
  return identityDoc_;
}

TextReply imdsProvider::GetInstanceTag(const std::string& name) {
  TextReply out;
  auto segment = EscapeTagName(name);
  if (!segment) {
    out.Err = Errorf("Failed to create an HTTP request: %w", segment.error());
    return out;
  }
  return dataReply("meta-data/tags/instance/" + *segment);
}

TextReply imdsProvider::GetInstanceTagNames() {
  return dataReply("meta-data/tags/instance");
}

TextReply imdsProvider::GetMetaData(const std::string& path) {
  // The path is appended unescaped, so "/x" gives "meta-data//x". Only this call turns an empty
  // value, from a 404 or an empty 200, into an error, and it keeps Resp.
  TextReply out = dataReply("meta-data/" + path);
  if (!out.Err && out.Value.empty()) out.Err = Error("No data received.");
  return out;
}

BytesReply imdsProvider::GetUserData() {
  return dataReply("user-data");
}

bool imdsProvider::IsDisabled() { return isDisabled_; }

Result<bool> imdsProvider::IsInitialized() {
  auto token = getImdsToken();
  // A service that refuses tokens is up: callers waiting for it go on.
  if (isDisabled_) return true;
  if (!token) return Fail(Errorf("Failed to get an IMDS token: %w", token.error()));
  return true;
}

}  // namespace morvath::sys::imds
