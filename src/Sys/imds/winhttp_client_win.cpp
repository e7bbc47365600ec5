#include "Sys/imds/winhttp_client_win.h"

#include <winsock2.h>
#include <windows.h>
#include <winhttp.h>

#include <cwchar>
#include <functional>
#include <string>

#include "Common/syserror/syserror_win.h"
#include "Common/win/system_library_win.h"
#include "Common/win/unique_any_win.h"
#include "Types/format.h"

namespace morvath::sys::imds {

namespace {

using SteadyClock = std::chrono::steady_clock;

// winhttp.dll is no Known DLL: it is bound from the system folder only, once,
// and stays loaded for the life of the process.
struct WinHttpApi {
  decltype(&::WinHttpOpen) Open = nullptr;
  decltype(&::WinHttpConnect) Connect = nullptr;
  decltype(&::WinHttpOpenRequest) OpenRequest = nullptr;
  decltype(&::WinHttpSetOption) SetOption = nullptr;
  decltype(&::WinHttpSetTimeouts) SetTimeouts = nullptr;
  decltype(&::WinHttpSendRequest) SendRequest = nullptr;
  decltype(&::WinHttpReceiveResponse) ReceiveResponse = nullptr;
  decltype(&::WinHttpQueryHeaders) QueryHeaders = nullptr;
  decltype(&::WinHttpQueryDataAvailable) QueryDataAvailable = nullptr;
  decltype(&::WinHttpReadData) ReadData = nullptr;
  decltype(&::WinHttpCloseHandle) CloseHandle = nullptr;
};

Result<WinHttpApi*> LoadApi() {
  auto lib = morvath::common::win::SystemLibrary::Load("winhttp.dll");
  if (!lib) return Fail(lib.error());
  auto* api = new WinHttpApi;  // never freed: see above
  for (Status s : {lib->Bind(api->Open, "WinHttpOpen"), lib->Bind(api->Connect, "WinHttpConnect"),
                   lib->Bind(api->OpenRequest, "WinHttpOpenRequest"), lib->Bind(api->SetOption, "WinHttpSetOption"),
                   lib->Bind(api->SetTimeouts, "WinHttpSetTimeouts"), lib->Bind(api->SendRequest, "WinHttpSendRequest"),
                   lib->Bind(api->ReceiveResponse, "WinHttpReceiveResponse"),
                   lib->Bind(api->QueryHeaders, "WinHttpQueryHeaders"),
                   lib->Bind(api->QueryDataAvailable, "WinHttpQueryDataAvailable"),
                   lib->Bind(api->ReadData, "WinHttpReadData"), lib->Bind(api->CloseHandle, "WinHttpCloseHandle")}) {
    if (!s) return Fail(s.error());
  }
  return api;
}

const Result<WinHttpApi*>& Api() {
  static const Result<WinHttpApi*> api = LoadApi();
  return api;
}

struct InternetTraits {
  using Type = HINTERNET;
  static Type Invalid() { return nullptr; }
  static bool IsValid(Type h) { return h != nullptr; }
  // A handle exists only once the API was bound.
  static void Close(Type h) { (*Api())->CloseHandle(h); }
};
using UniqueInternet = morvath::common::win::UniqueAny<InternetTraits>;

std::string Describe(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT:
      return "the operation timed out";
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return "cannot connect to the server";
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return "the connection was reset or closed";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return "the server response could not be parsed";
    case ERROR_WINHTTP_OPERATION_CANCELLED:
      return "the operation was cancelled";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return "the server name could not be resolved";
    case ERROR_WINHTTP_INVALID_URL:
      return "the URL is invalid";
    default:
      return morvath::common::syserror::SystemText(code);
  }
}

Error WinHttpError(const char* what, DWORD code) {
  // Wine reports a socket time-out where Windows reports its own code.
  if (code == WSAETIMEDOUT) code = ERROR_WINHTTP_TIMEOUT;
  return morvath::common::syserror::SyscallError(what, morvath::common::syserror::SystemError(code, Describe(code)));
}
Error LastError(const char* what) { return WinHttpError(what, ::GetLastError()); }

// Milliseconds left before the deadline, or nullopt when it has passed.
std::optional<int> Remaining(SteadyClock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
  if (left <= 0) return std::nullopt;
  return static_cast<int>(std::min<long long>(left, INT_MAX));
}

Error DeadlineError(std::chrono::milliseconds timeout, const char* phase) {
  return Error::WithCode(Sprintf("the request did not complete within %v (%s)", timeout, phase),
                         ERROR_WINHTTP_TIMEOUT);
}

// WinHTTP's own limits apply per phase; each phase gets only what is left of
// the whole request's time.
Status Arm(const WinHttpApi& api, HINTERNET request, SteadyClock::time_point deadline,
           std::chrono::milliseconds timeout, const char* phase) {
  const auto left = Remaining(deadline);
  if (!left) return Fail(DeadlineError(timeout, phase));
  if (!api.SetTimeouts(request, *left, *left, *left, *left)) return Fail(LastError("WinHttpSetTimeouts"));
  DWORD ms = static_cast<DWORD>(*left);
  if (!api.SetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &ms, sizeof ms))
    return Fail(LastError("WinHttpSetOption(receive response timeout)"));
  return Ok();
}

// Header text as WinHTTP wants it. A value able to end its line would let the
// sender add headers of its own, so such values are refused.
Result<std::wstring> HeaderLines(const HttpRequest& r) {
  std::wstring out;
  for (const auto& [name, value] : r.Header) {
    if (name.empty()) return Fail(Error("empty header name"));
    for (unsigned char c : name) {
      if (c <= 0x20 || c >= 0x7F || c == ':') return Fail(Errorf("invalid header name %q", name));
    }
    for (unsigned char c : value) {
      // The value is never quoted: it may be the metadata token.
      if ((c < 0x20 && c != '\t') || c >= 0x7F) return Fail(Errorf("invalid character in the value of header %s", name));
    }
    out += morvath::common::win::Wide(name);
    out += L": ";
    out += morvath::common::win::Wide(value);
    out += L"\r\n";
  }
  return out;
}

Error TooLarge(size_t maxBody) { return Errorf("the response body is larger than %d bytes", maxBody); }

class winHttpBody final : public ResponseBody {
 public:
  winHttpBody(UniqueInternet connection, UniqueInternet request, SteadyClock::time_point deadline,
              std::chrono::milliseconds timeout, size_t maxBody)
      : connection_(std::move(connection)),
        request_(std::move(request)),
        deadline_(deadline),
        timeout_(timeout),
        maxBody_(maxBody) {}

  Result<std::string> ReadAll() override {
    std::string out;
    auto st = CopyTo([&](std::string_view piece) -> Status {
      out.append(piece);
      return Ok();
    });
    if (!st) return Fail(st.error());
    return out;
  }

  Status CopyTo(const std::function<Status(std::string_view)>& sink) override {
    const WinHttpApi& api = **Api();
    std::string piece;
    size_t total = 0;
    for (;;) {
      const auto left = Remaining(deadline_);
      if (!left) return Fail(DeadlineError(timeout_, "reading the body"));
      DWORD ms = static_cast<DWORD>(*left);
      if (!api.SetOption(request_.get(), WINHTTP_OPTION_RECEIVE_TIMEOUT, &ms, sizeof ms))
        return Fail(LastError("WinHttpSetOption(receive timeout)"));
      // Only what has arrived is read: a read of more would wait for it with
      // a fresh time-out per piece, and a slow sender could go on for ever.
      DWORD available = 0;
      if (!api.QueryDataAvailable(request_.get(), &available)) return Fail(LastError("WinHttpQueryDataAvailable"));
      if (available == 0) break;  // the end of the body
      if (available > maxBody_ - total) return Fail(TooLarge(maxBody_));
      piece.resize(available);
      DWORD read = 0;
      if (!api.ReadData(request_.get(), piece.data(), available, &read)) return Fail(LastError("WinHttpReadData"));
      if (read == 0) break;
      total += read;
      if (auto st = sink(std::string_view(piece.data(), read)); !st) return st;
    }
    return Ok();
  }

 private:
  // Declared in this order so that the request closes before its connection.
  UniqueInternet connection_;
  UniqueInternet request_;
  SteadyClock::time_point deadline_;
  std::chrono::milliseconds timeout_;
  size_t maxBody_;
};

// A body refused unread; the request closes with the response.
class refusedBody final : public ResponseBody {
 public:
  explicit refusedBody(size_t maxBody) : maxBody_(maxBody) {}
  Result<std::string> ReadAll() override { return Fail(TooLarge(maxBody_)); }

 private:
  size_t maxBody_;
};

class winHttpClient final : public httpProvider {
 public:
  // An empty proxy: direct connections only.
  winHttpClient(std::chrono::milliseconds timeout, size_t maxBody, std::wstring proxy = {})
      : timeout_(timeout), maxBody_(maxBody), proxy_(std::move(proxy)) {}

  Result<HttpResponse> Do(const HttpRequest& r) override {
    const auto deadline = SteadyClock::now() + timeout_;
    const auto& loaded = Api();
    if (!loaded) return Fail(loaded.error());
    const WinHttpApi& api = **loaded;

    auto headers = HeaderLines(r);
    if (!headers) return Fail(headers.error());
    if (auto s = OpenSession(api); !s) return Fail(s.error());

    UniqueInternet connection(api.Connect(session_.get(), morvath::common::win::Wide(r.Host).c_str(), r.Port, 0));
    if (!connection) return Fail(LastError("WinHttpConnect"));
    // The path is escaped by the caller; WinHTTP must send it byte for byte
    // ("//" included).
    UniqueInternet request(api.OpenRequest(connection.get(), morvath::common::win::Wide(r.Method).c_str(), morvath::common::win::Wide(r.Path).c_str(),
                                           nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                           WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY));
    if (!request) return Fail(LastError("WinHttpOpenRequest"));

    // A redirect would carry the token and the user data elsewhere: the 3xx
    // answer goes back to the caller as it is. No connection is kept open
    // between requests: there are only a handful in a boot.
    DWORD features = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_AUTHENTICATION |
                     WINHTTP_DISABLE_KEEP_ALIVE;
    if (!api.SetOption(request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features))
      return Fail(LastError("WinHttpSetOption(disable features)"));
    DWORD logon = WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH;
    if (!api.SetOption(request.get(), WINHTTP_OPTION_AUTOLOGON_POLICY, &logon, sizeof logon))
      return Fail(LastError("WinHttpSetOption(autologon policy)"));

    if (auto s = Arm(api, request.get(), deadline, timeout_, "sending"); !s) return Fail(s.error());
    const DWORD bodySize = static_cast<DWORD>(r.Body.size());
    if (r.Body.size() > maxBody_) return Fail(Errorf("the request body is larger than %d bytes", maxBody_));
    if (!api.SendRequest(request.get(), headers->empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers->c_str(),
                         static_cast<DWORD>(headers->size()),
                         r.Body.empty() ? WINHTTP_NO_REQUEST_DATA : const_cast<char*>(r.Body.data()), bodySize,
                         bodySize, 0))
      return Fail(LastError("WinHttpSendRequest"));
    if (auto s = Arm(api, request.get(), deadline, timeout_, "waiting for the response"); !s) return Fail(s.error());
    if (!api.ReceiveResponse(request.get(), nullptr)) return Fail(LastError("WinHttpReceiveResponse"));

    DWORD status = 0;
    DWORD size = sizeof status;
    if (!api.QueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                          WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
      return Fail(LastError("WinHttpQueryHeaders(status)"));

    // A body announced as too large is refused before it is read.
    uint64_t announced = 0;
    wchar_t lengthText[32] = {};
    DWORD lengthSize = sizeof lengthText;
    if (api.QueryHeaders(request.get(), WINHTTP_QUERY_CONTENT_LENGTH, WINHTTP_HEADER_NAME_BY_INDEX, lengthText,
                         &lengthSize, WINHTTP_NO_HEADER_INDEX)) {
      announced = std::wcstoull(lengthText, nullptr, 10);
    }

    HttpResponse out;
    out.StatusCode = static_cast<int>(status);
    if (announced > maxBody_) out.Body = std::make_unique<refusedBody>(maxBody_);
    else out.Body = std::make_unique<winHttpBody>(std::move(connection), std::move(request), deadline, timeout_, maxBody_);
    return out;
  }

 private:
  Status OpenSession(const WinHttpApi& api) {
    if (session_) return Ok();
    // A named proxy with no bypass list: every host, local ones included,
    // is reached through it.
    UniqueInternet session(
        proxy_.empty()
            ? api.Open(L"Morvath", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0)
            : api.Open(L"Morvath", WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxy_.c_str(), WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session) return Fail(LastError("WinHttpOpen"));
    DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    if (!api.SetOption(session.get(), WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy))
      return Fail(LastError("WinHttpSetOption(redirect policy)"));
    session_ = std::move(session);
    return Ok();
  }

  std::chrono::milliseconds timeout_;
  size_t maxBody_;
  std::wstring proxy_;
  UniqueInternet session_;  // opened by the first request
};

}  // namespace

std::unique_ptr<httpProvider> NewWinHttpClient(std::chrono::milliseconds timeout, size_t maxBody) {
  return std::make_unique<winHttpClient>(timeout, maxBody);
}

std::unique_ptr<httpProvider> NewProxiedHttpClient(const std::string& proxyHost, uint16_t proxyPort,
                                                   std::chrono::milliseconds timeout, size_t maxBody) {
  // WinHTTP's proxy list form: "host:port", plain HTTP to the proxy.
  return std::make_unique<winHttpClient>(timeout, maxBody,
                                         morvath::common::win::Wide(Sprintf("%s:%d", proxyHost, proxyPort)));
}

std::unique_ptr<Provider> NewProvider() {
  return std::make_unique<imdsProvider>(NewWinHttpClient(), std::make_unique<realTimeProvider>());
}

std::unique_ptr<Provider> NewProviderForTesting(const std::string& host, uint16_t port) {
  return std::make_unique<imdsProvider>(NewWinHttpClient(), std::make_unique<realTimeProvider>(), host, port);
}

}  // namespace morvath::sys::imds
