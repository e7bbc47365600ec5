// The metadata client with its real WinHTTP transport against the fake
// metadata server on loopback. Run by winhttp_test.sh, which starts the
// server and passes its ports in the environment.
#include <windows.h>
#include <winhttp.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "Common/process/env.h"
#include "Types/format.h"
#include "Sys/imds/imds_provider.h"
#include "Sys/imds/winhttp_client_win.h"
#include "default_user_data.h"

namespace morvath::sys::imds {
namespace {

std::string Env(const char* name) {
  auto v = morvath::common::process::GetEnv(name);
  if (!v || v->empty()) {
    ADD_FAILURE() << name << " is not set: run this program through tests/imds/winhttp_test.sh";
    return {};
  }
  return *v;
}

uint16_t PortFromEnv(const char* name) { return static_cast<uint16_t>(std::atoi(Env(name).c_str())); }

class WinHttpLive : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = Env("MORVATH_IMDS_TEST_HOST");
    ASSERT_TRUE(host_ == "127.0.0.1") << "loopback only";
    port_ = PortFromEnv("MORVATH_IMDS_TEST_PORT");
    ASSERT_NE(port_, 0);
  }
  std::unique_ptr<Provider> Client(uint16_t port = 0) { return NewProviderForTesting(host_, port ? port : port_); }

  std::string host_;
  uint16_t port_ = 0;
};

TEST_F(WinHttpLive, TokenThenDataWithTheTokenHeader) {
  auto c = Client();
  EXPECT_EQ(c->IsInitialized(), true);

  // The server answers data only to a token it issued, under the exact
  // header names; and only the two-slash form of "/local-ipv4".
  struct Case {
    std::string path;
    std::string want;
  };
  for (const Case& k : {Case{"instance-id", "i-0123456789"}, Case{"/local-ipv4", "192.0.2.3"}}) {
    TextReply r = c->GetMetaData(k.path);
    ASSERT_TRUE(r.ok()) << r.Err->Message();
    EXPECT_EQ(r.Value, k.want);
    EXPECT_EQ(r.Resp->StatusCode, 200);
  }

  BytesReply ud = c->GetUserData();
  ASSERT_TRUE(ud.ok()) << ud.Err->Message();
  EXPECT_EQ(ud.Value, kDefaultUserData);

  TextReply names = c->GetInstanceTagNames();
  ASSERT_TRUE(names.ok());
  EXPECT_EQ(names.Value, "Name\nmy tag");
  TextReply tag = c->GetInstanceTag("my tag");
  ASSERT_TRUE(tag.ok()) << tag.Err->Message();
  EXPECT_EQ(tag.Value, "spaced");
  TextReply missing = c->GetInstanceTag("absent");
  EXPECT_TRUE(missing.ok());
  EXPECT_EQ(missing.Resp->StatusCode, 404);
  EXPECT_EQ(missing.Value, "");

  auto doc = c->GetInstanceIdentityDocument();
  ASSERT_TRUE(doc) << doc.error().Message();
  EXPECT_EQ((*doc)->InstanceID, "i-0123456789");
  EXPECT_EQ((*doc)->BillingProducts, std::vector<std::string>{"bp-6ba4"});
  EXPECT_EQ((*doc)->PrivateIP, "192.0.2.3");
}

TEST_F(WinHttpLive, TheServerRefusesDataWithoutItsToken) {
  // Proof that the header check above is real: the transport alone, no token.
  auto http = NewWinHttpClient();
  auto req = NewRequest("GET", host_, port_, "/latest/meta-data/instance-id");
  ASSERT_TRUE(req);
  req->SetHeader(kTokenHeader, "forged");
  auto resp = http->Do(*req);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->StatusCode, 401);
}

TEST_F(WinHttpLive, StatusCodes) {
  auto c = Client();
  for (int status : {401, 403, 500, 503}) {
    TextReply r = c->GetMetaData("status/" + std::to_string(status));
    ASSERT_TRUE(r.Err);
    EXPECT_EQ(r.Err->Message(),
              "The metadata request failed: The metadata request returned non-200 response: " + std::to_string(status));
    EXPECT_FALSE(r.Resp);
  }
  TextReply nf = c->GetMetaData("status/404");
  ASSERT_TRUE(nf.Err);
  EXPECT_EQ(nf.Err->Message(), "No data received.");
  ASSERT_TRUE(nf.Resp);
  EXPECT_EQ(nf.Resp->StatusCode, 404);

  TextReply empty = c->GetMetaData("empty");
  ASSERT_TRUE(empty.Err);
  EXPECT_EQ(empty.Err->Message(), "No data received.");
  EXPECT_EQ(empty.Resp->StatusCode, 200);
}

// What the client does with a body by its size alone. The client here has
// a time limit that no load on the machine reaches, so that the size rules
// decide every outcome however late a busy machine answers; the 5 s limit
// has a test of its own below.
TEST_F(WinHttpLive, LargeBodies) {
  constexpr std::chrono::minutes kBeyondAnyLoad{10};
  // The body as the client gives it, asked with a token of the server's.
  const auto get = [&](httpProvider& http, const std::string& item) -> Result<std::string> {
    auto token = NewRequest("PUT", host_, port_, std::string(kTokenPath));
    if (!token) return Fail(token.error());
    token->SetHeader(kTokenTTLHeader, "360");
    auto tr = http.Do(*token);
    if (!tr) return Fail(tr.error());
    auto tokenText = tr->Body->ReadAll();
    if (!tokenText) return Fail(tokenText.error());
    auto req = NewRequest("GET", host_, port_, "/latest/meta-data/" + item);
    if (!req) return Fail(req.error());
    req->SetHeader(kTokenHeader, *tokenText);
    auto resp = http.Do(*req);
    if (!resp) return Fail(resp.error());
    if (resp->StatusCode != 200) return Fail(Errorf("status %d", resp->StatusCode));
    return resp->Body->ReadAll();
  };

  // Within the limit: the whole body, with its length announced or not.
  auto http = NewWinHttpClient(kBeyondAnyLoad);
  for (std::string item : {"big", "big-chunked"}) {
    SCOPED_TRACE(item);
    auto big = get(*http, item);
    ASSERT_TRUE(big) << big.error().Message();
    ASSERT_EQ(big->size(), 1u << 20);
    for (size_t i = 0; i < big->size(); ++i) {
      if (static_cast<unsigned char>((*big)[i]) != i % 256) FAIL() << "wrong byte at " << i;
    }
  }

  // Announced as larger than the limit: refused unread.
  auto huge = get(*http, "huge");
  ASSERT_FALSE(huge) << "a body of " << huge->size() << " bytes was given";
  EXPECT_EQ(huge.error().Message(), "the response body is larger than 33554432 bytes");

  // Found to be larger only while reading (no length announced), or announced;
  // the limit is lowered so that this stays quick.
  auto small = NewWinHttpClient(kBeyondAnyLoad, 64 * 1024);
  for (std::string item : {"big", "big-chunked"}) {
    SCOPED_TRACE(item);
    auto body = get(*small, item);
    ASSERT_FALSE(body) << "a body of " << body->size() << " bytes was given";
    EXPECT_EQ(body.error().Message(), "the response body is larger than 65536 bytes");
  }
}

TEST_F(WinHttpLive, RedirectIsNotFollowed) {
  auto c = Client();
  TextReply r = c->GetMetaData("redirect");
  ASSERT_TRUE(r.Err) << "followed to: " << r.Value;
  EXPECT_EQ(r.Err->Message(), "The metadata request failed: The metadata request returned non-200 response: 302");
}

TEST_F(WinHttpLive, StalledRequestsEndAtTheTimeLimitWhicheverPhaseStalls) {
  // The server stalls for 8 s (headers, mid-body), or sends every byte of
  // the body within a fraction of a second but takes 10 s for all of it.
  auto c = Client();
  ASSERT_EQ(c->IsInitialized(), true);
  struct Case {
    std::string path;
    std::string prefix;
  };
  const Case cases[] = {
      {"stall-headers", "The metadata request failed: The metadata request failed: "},
      {"stall-body", "The metadata request failed: Failed to read the metadata response body: "},
      {"drip", "The metadata request failed: Failed to read the metadata response body: "},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.path);
    const auto start = std::chrono::steady_clock::now();
    TextReply r = c->GetMetaData(k.path);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r.Err) << "got " << r.Value;
    EXPECT_TRUE(r.Err->HasCode(ERROR_WINHTTP_TIMEOUT)) << r.Err->Message();
    EXPECT_TRUE(r.Err->Message().starts_with(k.prefix)) << r.Err->Message();
    EXPECT_GE(took, std::chrono::milliseconds(4500));
    EXPECT_LT(took, std::chrono::milliseconds(7500));
  }
}

TEST_F(WinHttpLive, TokenRefusedDisablesTheClient) {
  auto c = Client(PortFromEnv("MORVATH_IMDS_TEST_REFUSING_PORT"));
  EXPECT_EQ(c->IsInitialized(), true);
  EXPECT_TRUE(c->IsDisabled());
  TextReply r = c->GetMetaData("instance-id");
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->Message(),
            "Failed to get a metadata token: Instance metadata is not enabled: The metadata request returned non-200 "
            "response: 403");
}

TEST_F(WinHttpLive, ServerThatIsNotThere) {
  auto c = Client(PortFromEnv("MORVATH_IMDS_TEST_CLOSED_PORT"));
  auto r = c->IsInitialized();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with(
      "Failed to get an IMDS token: The metadata token request failed: The metadata request failed: "))
      << r.error().Message();
  EXPECT_TRUE(r.error().HasCode(ERROR_WINHTTP_CANNOT_CONNECT)) << r.error().Message();
  EXPECT_FALSE(c->IsDisabled());
}

TEST_F(WinHttpLive, HeaderValuesThatWouldEndTheirLineAreRefused) {
  auto http = NewWinHttpClient();
  for (const std::string& value : std::vector<std::string>{"tok\r\nX-Injected: 1", "tok\n", std::string("a\0b", 3)}) {
    auto req = NewRequest("GET", host_, port_, "/latest/meta-data/instance-id");
    ASSERT_TRUE(req);
    req->SetHeader(kTokenHeader, value);
    auto resp = http->Do(*req);
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().Message(), "invalid character in the value of header X-Velk-Qarn-Metadata-Token");
  }
}

}  // namespace
}  // namespace morvath::sys::imds
