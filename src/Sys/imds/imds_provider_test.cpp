/*
 * Unit tests for imdsProvider, run against a scripted transport and a clock moved by hand. Each
 * test queues Scripted answers that ScriptedTransport hands out in order while logging every
 * request; an answer may also advance ManualTime to stand for time spent sending. Assertions then
 * check the replies, the error texts and the request log. TearDown requires every response body
 * created to have been destroyed and every queued answer to have been used, so each test must
 * script exactly the requests the client makes.
 */
#include "Sys/imds/imds_provider.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>

namespace morvath::sys::imds {
namespace {

using namespace std::chrono_literals;

// One queued answer: a status and body, or a failure at send or at read.
struct Scripted {
  int status = 200;
  std::string body;
  std::optional<Error> transportError;  // Do fails
  std::optional<Error> readError;       // ReadAll fails
  // Added to ManualTime inside Do, before any transport failure, so a slow request moves the clock
  // the client reads next.
  std::chrono::nanoseconds takes{0};    // time that passes while sending
};

Scripted Answered(int status, std::string body = "") {
  Scripted s;
  s.status = status;
  s.body = std::move(body);
  return s;
}
Scripted TransportFails(Error e) {
  Scripted s;
  s.transportError = std::move(e);
  return s;
}
Scripted ReadFails(Error e) {
  Scripted s;
  s.readError = std::move(e);
  return s;
}

// Bodies created and destroyed; TearDown expects the two counts to be equal, so a body left alive
// fails the test.
struct Counters {
  int opened = 0;
  int closed = 0;
};

class ScriptedBody : public ResponseBody {
 public:
  ScriptedBody(Scripted s, Counters* c) : s_(std::move(s)), c_(c) { ++c_->opened; }
  ~ScriptedBody() override { ++c_->closed; }
  // A scripted read error wins even when a body was scripted too.
  Result<std::string> ReadAll() override {
    if (s_.readError) return Fail(*s_.readError);
    return s_.body;
  }

 private:
  Scripted s_;
  Counters* c_;
};

class ManualTime : public timeProvider {
 public:
  MonoTime Now() override { return now; }
  // Fixed starting reading; only tests and scripted takes move it.
  MonoTime now = MonoTime(1000h);
};

// Answers requests from a script, in order, and records them.
class ScriptedTransport : public httpProvider {
 public:
  ScriptedTransport(ManualTime* time, Counters* c) : time_(time), c_(c) {}
  // The request is logged before the script is checked, so an unexpected request shows up in Lines
  // and fails through the empty-script error. Every answered response, including a 404 or an empty
  // 200, carries a body, so each one opens exactly one counted body.
  Result<HttpResponse> Do(const HttpRequest& request) override {
    requests.push_back(request);
    if (script.empty()) return Fail(Error("unexpected request " + request.Method + " " + request.Path));
    Scripted s = std::move(script.front());
    script.pop_front();
    time_->now += s.takes;
    if (s.transportError) return Fail(*s.transportError);
    HttpResponse r;
    r.StatusCode = s.status;
    r.Body = std::make_unique<ScriptedBody>(std::move(s), c_);
    return r;
  }

  std::deque<Scripted> script;
  std::vector<HttpRequest> requests;

 private:
  ManualTime* time_;
  Counters* c_;
};

class ImdsProviderTest : public ::testing::Test {
 protected:
  // Raw pointers are taken before ownership moves into the client; they stay valid because client_
  // lives as long as the fixture.
  ImdsProviderTest() {
    auto t = std::make_unique<ManualTime>();
    time_ = t.get();
    auto h = std::make_unique<ScriptedTransport>(time_, &counters_);
    http_ = h.get();
    client_ = std::make_unique<imdsProvider>(std::move(h), std::move(t));
  }
  void TearDown() override {
    EXPECT_EQ(counters_.opened, counters_.closed) << "a response body was left open";
    EXPECT_TRUE(http_->script.empty()) << "scripted answers left over";
  }

  void Answer(Scripted s) { http_->script.push_back(std::move(s)); }
  void AnswerToken(std::string token = "tok") { Answer(Answered(200, std::move(token))); }
  // Method and path of each logged request, in order.
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (const auto& r : http_->requests) out.push_back(r.Method + " " + r.Path);
    return out;
  }

  Counters counters_;
  ManualTime* time_;
  ScriptedTransport* http_;
  std::unique_ptr<imdsProvider> client_;
};

// Trace: the PUT starts at 1000h, so the expiry is 1000h+300s. It takes 2 s, then +298 s puts now
// exactly at the expiry, where <= still reuses the token. One more nanosecond forces a new PUT.
TEST_F(ImdsProviderTest, TokenIsReusedUpToItsLifetimeCountedFromBeforeTheRequest) {
  // The token request itself takes 2 s: reuse still ends 300 s after it began.
  Scripted slow = Answered(200, " tok-1 \n");
  slow.takes = 2s;
  Answer(slow);
  Answer(Answered(200, "a"));
  ASSERT_TRUE(client_->GetMetaData("a").ok());

  time_->now += 298s;  // exactly the expiry moment: still valid
  Answer(Answered(200, "b"));
  ASSERT_TRUE(client_->GetMetaData("b").ok());

  time_->now += 1ns;
  AnswerToken("tok-2");
  Answer(Answered(200, "c"));
  ASSERT_TRUE(client_->GetMetaData("c").ok());

  EXPECT_EQ(Lines(), (std::vector<std::string>{"PUT /latest/api/token", "GET /latest/meta-data/a",
                                               "GET /latest/meta-data/b", "PUT /latest/api/token",
                                               "GET /latest/meta-data/c"}));
  // Header names come out canonical from SetHeader, and GetHeader also finds them by a lower-case
  // name.
  const auto& put = http_->requests[0];
  EXPECT_EQ(put.Host, "169.254.169.254");
  EXPECT_EQ(put.Port, 80);
  ASSERT_EQ(put.Header.size(), 1u);
  EXPECT_EQ(put.Header[0].first, "X-Velk-Qarn-Metadata-Token-Ttl-Seconds");
  EXPECT_EQ(put.Header[0].second, "360");
  // The token travels exactly as received, white space and all.
  ASSERT_EQ(http_->requests[1].Header.size(), 1u);
  EXPECT_EQ(http_->requests[1].Header[0].first, "X-Velk-Qarn-Metadata-Token");
  EXPECT_EQ(http_->requests[1].Header[0].second, " tok-1 \n");
  EXPECT_EQ(*http_->requests[2].GetHeader("x-velk-qarn-metadata-token"), " tok-1 \n");
  EXPECT_EQ(*http_->requests[4].GetHeader(kTokenHeader), "tok-2");
}

TEST_F(ImdsProviderTest, FailedTokenRequestsLeaveNoTokenAndAreRetriedByTheNextCall) {
  struct Case {
    Scripted answer;
    std::string tokenError;
  };
  // A 404 with a body still gives "No token received." because makeImdsRequest drops that body. A
  // transport error's code survives both wrappings.
  const Case cases[] = {
      {Answered(200, ""), "No token received."},
      {Answered(404, "nothing"), "No token received."},
      {Answered(500, "oops"),
       "The metadata token request failed: The metadata request returned non-200 response: 500"},
      {Answered(401), "The metadata token request failed: The metadata request returned non-200 response: 401"},
      {TransportFails(Error::WithCode("connection refused", 12029)),
       "The metadata token request failed: The metadata request failed: connection refused"},
      {ReadFails(Error("reset by peer")),
       "The metadata token request failed: Failed to read the metadata response body: reset by peer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tokenError);
    http_->requests.clear();

    // Each case is answered twice, once for GetUserData and once for IsInitialized. Both calls
    // fail before any data GET, so the reply has no Resp and the log holds two PUTs.
    Answer(c.answer);
    BytesReply data = client_->GetUserData();
    ASSERT_TRUE(data.Err);
    EXPECT_EQ(data.Err->Message(), "Failed to get a metadata token: " + c.tokenError);
    EXPECT_FALSE(data.Resp);
    if (c.answer.transportError) {
      EXPECT_TRUE(data.Err->HasCode(12029));
    }

    Answer(c.answer);
    auto init = client_->IsInitialized();
    ASSERT_FALSE(init);
    EXPECT_EQ(init.error().Message(), "Failed to get an IMDS token: " + c.tokenError);
    EXPECT_FALSE(client_->IsDisabled());
    EXPECT_EQ(Lines(), (std::vector<std::string>{"PUT /latest/api/token", "PUT /latest/api/token"}));
  }
  // Nothing was stored: the next call asks again and then holds the token.
  http_->requests.clear();
  // A later success stores the token; the second IsInitialized reuses it without a request.
  AnswerToken("good");
  EXPECT_EQ(client_->IsInitialized(), true);
  EXPECT_EQ(client_->IsInitialized(), true);
  EXPECT_EQ(http_->requests.size(), 1u);
}

// After 301 s the token is past its expiry. Failed renewals must not bring it back, so every call
// sends a new PUT.
TEST_F(ImdsProviderTest, ExpiredTokenIsNeverReusedWhenRenewalFails) {
  AnswerToken("old");
  ASSERT_EQ(client_->IsInitialized(), true);
  time_->now += 301s;
  Answer(Answered(500));
  EXPECT_FALSE(client_->IsInitialized());
  Answer(Answered(500));
  BytesReply r = client_->GetUserData();  // must not fall back to "old"
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(Lines(), (std::vector<std::string>{"PUT /latest/api/token", "PUT /latest/api/token",
                                               "PUT /latest/api/token"}));
}

// A token 403 makes IsInitialized succeed and sets IsDisabled, while data calls still fail with
// the wrapped 403. The log holds four PUTs: the one that disabled the client, the one from
// GetMetaData, the timeout and "late". The flag neither stops requests nor clears on success.
TEST_F(ImdsProviderTest, TokenRefusedWith403DisablesTheClientForGood) {
  EXPECT_FALSE(client_->IsDisabled());
  Answer(Answered(403, "forbidden"));
  EXPECT_EQ(client_->IsInitialized(), true);
  EXPECT_TRUE(client_->IsDisabled());

  Answer(Answered(403));
  TextReply r = client_->GetMetaData("instance-id");
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->Message(),
            "Failed to get a metadata token: Instance metadata is not enabled: The metadata request returned non-200 "
            "response: 403");
  EXPECT_FALSE(r.Resp);

  // Still sends a token request every time, and stays disabled whatever it gets.
  Answer(TransportFails(Error("timeout")));
  EXPECT_EQ(client_->IsInitialized(), true);
  AnswerToken("late");
  EXPECT_EQ(client_->IsInitialized(), true);
  EXPECT_TRUE(client_->IsDisabled());
  EXPECT_EQ(Lines(), std::vector<std::string>(4, "PUT /latest/api/token"));
}

TEST_F(ImdsProviderTest, NotFoundAndEmptyBodiesPerOperation) {
  struct Case {
    std::string name;
    std::function<TextReply(Provider&)> call;
    std::string errorOn404;    // empty: no error
    std::string errorOnEmpty;  // for a 200 with no body
  };
  const Case cases[] = {
      {"GetMetaData", [](Provider& p) { return p.GetMetaData("x"); }, "No data received.", "No data received."},
      {"GetUserData", [](Provider& p) { return p.GetUserData(); }, "", ""},
      {"GetInstanceTag", [](Provider& p) { return p.GetInstanceTag("Name"); }, "", ""},
      {"GetInstanceTagNames", [](Provider& p) { return p.GetInstanceTagNames(); }, "", ""},
  };
  // One token serves all twelve data requests because the clock never moves. Only GetMetaData
  // turns a 404 or an empty 200 into an error; the other calls return an empty value with the
  // response.
  AnswerToken();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int status : {404, 200}) {
      Answer(Answered(status, status == 404 ? "<html>not found</html>" : ""));
      TextReply r = c.call(*client_);
      ASSERT_TRUE(r.Resp) << "the response comes back with a 200 or a 404";
      EXPECT_EQ(r.Resp->StatusCode, status);
      EXPECT_EQ(r.Value, "") << "a 404 body is never handed out";
      const std::string& want = status == 404 ? c.errorOn404 : c.errorOnEmpty;
      EXPECT_EQ(r.Err ? r.Err->Message() : "", want);
    }
    Answer(Answered(200, "value\n"));
    TextReply r = c.call(*client_);
    EXPECT_FALSE(r.Err);
    EXPECT_EQ(r.Value, "value\n");
    EXPECT_EQ(r.Resp->StatusCode, 200);
  }

  // The identity-document call reads a 404 as having no data.
  Answer(Answered(404));
  auto doc = client_->GetInstanceIdentityDocument();
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().Message(), "The instance-identity-document request returned no data.");
}

TEST_F(ImdsProviderTest, DataRequestErrorsCarryNoResponse) {
  struct Case {
    Scripted answer;
    std::string error;
  };
  // A 403 on a data request, unlike one on the token request, does not disable the client. A 302
  // is an error because only 200 and 404 are accepted.
  const Case cases[] = {
      {Answered(403, "denied"),
       "The metadata request failed: The metadata request returned non-200 response: 403"},
      {Answered(500), "The metadata request failed: The metadata request returned non-200 response: 500"},
      {Answered(302, "moved"),
       "The metadata request failed: The metadata request returned non-200 response: 302"},
      {TransportFails(Error::WithCode("operation timed out", 12002)),
       "The metadata request failed: The metadata request failed: operation timed out"},
      {ReadFails(Error("too large")),
       "The metadata request failed: Failed to read the metadata response body: too large"},
  };
  AnswerToken();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    Answer(c.answer);
    TextReply r = client_->GetInstanceTagNames();
    ASSERT_TRUE(r.Err);
    EXPECT_EQ(r.Err->Message(), c.error);
    EXPECT_FALSE(r.Resp);
    EXPECT_EQ(r.Value, "");
    if (c.answer.transportError) {
      EXPECT_TRUE(r.Err->HasCode(12002));
    }
  }
  // A data request that failed does not cost the token.
  EXPECT_EQ(http_->requests.size(), 1u + std::size(cases));
  EXPECT_FALSE(client_->IsDisabled());
}

TEST_F(ImdsProviderTest, RequestPaths) {
  AnswerToken();
  for (int i = 0; i < 8; ++i) Answer(Answered(200, "v"));
  // The leading '/' is kept, which gives a double slash. Tag names are escaped byte by byte in
  // upper-case hex.
  client_->GetMetaData("/local-ipv4");
  client_->GetMetaData("public-keys/0/openssh-key");
  client_->GetUserData();
  client_->GetInstanceTagNames();
  client_->GetInstanceTag("Name");
  client_->GetInstanceTag("my tag");
  client_->GetInstanceTag("a+b%c=d:e");
  client_->GetInstanceTag("grüße");
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "PUT /latest/api/token",
                         "GET /latest/meta-data//local-ipv4",
                         "GET /latest/meta-data/public-keys/0/openssh-key",
                         "GET /latest/user-data",
                         "GET /latest/meta-data/tags/instance",
                         "GET /latest/meta-data/tags/instance/Name",
                         "GET /latest/meta-data/tags/instance/my%20tag",
                         "GET /latest/meta-data/tags/instance/a%2Bb%25c%3Dd%3Ae",
                         "GET /latest/meta-data/tags/instance/gr%C3%BC%C3%9Fe",
                     }));
  for (const auto& r : http_->requests) {
    EXPECT_EQ(r.Host, kMetadataHost);
    EXPECT_EQ(r.Port, kMetadataPort);
  }
}

TEST_F(ImdsProviderTest, RequestsThatCannotBeBuiltSendNothing) {
  // Names fail in EscapeTagName ("../user-data" for its '/'); paths fail in NewRequest. Both
  // checks run before the token request, so the log stays empty.
  for (const std::string name : {"a/b", "../user-data", "a?b", "a#b", "", ".", ".."}) {
    SCOPED_TRACE(name);
    TextReply r = client_->GetInstanceTag(name);
    ASSERT_TRUE(r.Err);
    EXPECT_TRUE(r.Err->Message().starts_with("Failed to create an HTTP request: the instance tag name"))
        << r.Err->Message();
    EXPECT_FALSE(r.Resp);
  }
  // The length-taking constructor keeps the embedded NUL.
  for (const std::string& path : std::vector<std::string>{"a b", "x\r\nHost: elsewhere", std::string("a\0b", 3)}) {
    TextReply r = client_->GetMetaData(path);
    ASSERT_TRUE(r.Err);
    EXPECT_TRUE(r.Err->Message().starts_with("Failed to create an HTTP request: invalid character"))
        << r.Err->Message();
  }
  EXPECT_TRUE(http_->requests.empty()) << "not even a token is requested";
}

TEST_F(ImdsProviderTest, IdentityDocumentIsCachedOnlyAfterSuccess) {
  AnswerToken();
  Answer(Answered(500));
  // billingProducts is given as a string rather than a list, so decoding fails, as it does for the
  // "not json" answer after it.
  Answer(Answered(200, "{\"region\": \"r1\", \"billingProducts\": \"bp-1\"}"));
  Answer(Answered(200, "not json"));
  Answer(Answered(200,
          R"({"availabilityZone":"zone-1a","billingProducts":["bp-1","bp-2"],"imageId":"img-1",)"
                  R"("instanceId":"i-1","instanceType":"t.large","privateIp":"192.0.2.5","region":"r1",)"
                  R"("accountId":"123","pendingTime":"2024-01-01T00:00:00Z","version":"2017-09-30"})"));

  auto r1 = client_->GetInstanceIdentityDocument();
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error().Message(),
            "The instance-identity-document request failed: The metadata request failed: The metadata request "
            "returned non-200 response: 500");
  auto r2 = client_->GetInstanceIdentityDocument();
  ASSERT_FALSE(r2);
  EXPECT_TRUE(r2.error().Message().starts_with("Failed to unmarshal the instance identity document: "))
      << r2.error().Message();
  // The decoder's own detail follows the prefix.
  EXPECT_GT(r2.error().Message().size(), std::string("Failed to unmarshal the instance identity document: ").size());
  auto r3 = client_->GetInstanceIdentityDocument();
  ASSERT_FALSE(r3);
  EXPECT_TRUE(r3.error().Message().starts_with("Failed to unmarshal the instance identity document: "));

  auto ok = client_->GetInstanceIdentityDocument();
  ASSERT_TRUE(ok) << ok.error().Message();
  const auto& d = **ok;
  EXPECT_EQ(d.AvailabilityZone, "zone-1a");
  EXPECT_EQ(d.BillingProducts, (std::vector<std::string>{"bp-1", "bp-2"}));
  EXPECT_EQ(d.ImageID, "img-1");
  EXPECT_EQ(d.InstanceID, "i-1");
  EXPECT_EQ(d.InstanceType, "t.large");
  EXPECT_EQ(d.PrivateIP, "192.0.2.5");
  EXPECT_EQ(d.Region, "r1");

  // Cached: no request, even with the token long expired.
  time_->now += 1h;
  // Served from cache with the same pointer. The log still holds five requests (one PUT, four
  // GETs), with no new PUT although the token has expired.
  auto again = client_->GetInstanceIdentityDocument();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), ok->get());
  EXPECT_EQ(http_->requests.size(), 5u);
  for (size_t i = 1; i < http_->requests.size(); ++i)
    EXPECT_EQ(http_->requests[i].Path, "/latest/dynamic/instance-identity/document");
}

// Keys missing from the JSON leave their fields empty.
TEST_F(ImdsProviderTest, IdentityDocumentWithMissingKeysLeavesFieldsEmpty) {
  AnswerToken();
  Answer(Answered(200, R"({"instanceId":"i-9"})"));
  auto r = client_->GetInstanceIdentityDocument();
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->InstanceID, "i-9");
  EXPECT_EQ((*r)->Region, "");
  EXPECT_TRUE((*r)->BillingProducts.empty());
}

// Every letter after a '-' is raised; every other letter is lowered.
TEST(ImdsHelpers, CanonicalHeaderKey) {
  EXPECT_EQ(CanonicalHeaderKey("X-velk-qarn-metadata-token-ttl-seconds"), "X-Velk-Qarn-Metadata-Token-Ttl-Seconds");
  EXPECT_EQ(CanonicalHeaderKey("CONTENT-TYPE"), "Content-Type");
  EXPECT_EQ(CanonicalHeaderKey("x"), "X");
}

}  // namespace
}  // namespace morvath::sys::imds
