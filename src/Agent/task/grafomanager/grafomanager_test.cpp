#include "Agent/task/grafomanager/grafomanager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>

#include "Agent/task/inputs.h"
#include "Common/config/paths.h"
#include "Sys/imds/imds_provider.h"
#include "Sys/trust/trust.h"
#include "TestSupport/fake_util.h"

namespace morvath::agent::task::grafomanager {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using types::LogKind;
namespace imds = morvath::sys::imds;

// Becomes LocalTempDir, so the work folder, the installer and its log must all lie under it.
constexpr char kTemp[] = R"(C:\Windows\Temp)";
constexpr char kMsiexec[] = R"(C:\Windows\system32\msiexec.exe)";
// The association record whose ipv4Address and port every scripted request must report as its
// proxy; the other fields are not checked.
constexpr char kAssociation[] =
    R"({"version":"1","ductelGpuId":"dg-1","ductelGpuType":"t1",)"
    R"("connectionConfig":{"connectionType":"x","ipv4Address":"192.0.2.7","port":"3128"}})";
// Two components: the task must fetch the first one listed, /pkg/manager.msi, even though its
// priority is the larger.
constexpr char kVersions[] =
    R"({"version":"2","components":[{"priority":2,"id":"m","version":"2.0","path":"/pkg/manager.msi"},)"
    R"({"priority":1,"id":"n","version":"1.0","path":"/pkg/other.msi"}]})";

// One scripted outcome of a request: no answer (an error) or an answer.
struct Outcome {
  // When set, the transport fails with this error and Status and Body are ignored, as for a send
  // that got no answer.
  MaybeError SendError;
  int Status = 200;
  std::string Body;
};

Outcome Answer(std::string body, int status = 200) { return Outcome{std::nullopt, status, std::move(body)}; }
// Status 0 and an empty body match what HttpAnswer holds when no answer came.
Outcome NoAnswer(const char* why) { return Outcome{Error(why), 0, ""}; }

// Overrides only the host and signer; DocumentationUrl keeps its default, which the never-answers
// test relies on.
GrafoSettings With(std::string host, std::string signer) {
  GrafoSettings s;
  s.EndpointHost = std::move(host);
  s.ExpectedSigner = std::move(signer);
  return s;
}

// The proxy host, port and timeout come from the factory arguments; Request is filled in by Do.
struct SentRequest {
  imds::HttpRequest Request;
  std::string ProxyHost;
  uint16_t ProxyPort = 0;
  std::chrono::milliseconds Timeout{};
};

class StringBody final : public imds::ResponseBody {
 public:
  explicit StringBody(std::string s) : s_(std::move(s)) {}
  // Returns the whole string on every call.
  Result<std::string> ReadAll() override { return s_; }

 private:
  std::string s_;
};

// Shared by every transport the factory makes, so one script spans the POST and the GET even
// though each use builds a new transport.
struct Endpoint {
  std::deque<Outcome> Script;
  std::vector<SentRequest> Sent;
};

class ScriptedTransport final : public imds::httpProvider {
 public:
  ScriptedTransport(Endpoint& e, SentRequest base) : e_(e), base_(std::move(base)) {}
  // The request is recorded before the script is consumed, so a request past the end of the script
  // still shows up in Sent.
  Result<imds::HttpResponse> Do(const imds::HttpRequest& r) override {
    base_.Request = r;
    e_.Sent.push_back(base_);
    // An empty script fails the request instead of inventing an answer, so a test that
    // under-scripts sees an error.
    if (e_.Script.empty()) return Fail(Error("unscripted request"));
    Outcome o = std::move(e_.Script.front());
    e_.Script.pop_front();
    if (o.SendError) return Fail(*o.SendError);
    return imds::HttpResponse{o.Status, std::make_unique<StringBody>(o.Body)};
  }

 private:
  Endpoint& e_;
  SentRequest base_;
};

class ScriptedTrust final : public morvath::sys::trust::Manager {
 public:
  // The verdict decides each check; the fixture's verdict also records the path and asserts on
  // open handles.
  explicit ScriptedTrust(std::function<bool(const std::string&)> verdict) : verdict_(std::move(verdict)) {}
  bool VerifySignature(const std::string& path) override { return verdict_(path); }

 private:
  std::function<bool(const std::string&)> verdict_;
};

class GrafoManagerTest : public ::testing::Test {
 protected:
  GrafoManagerTest() {
    // The trailing newline checks that the list answer is trimmed before the name is used.
    f_.imds->MetaData["ductel-gpus/associations"] = "assoc-1\n";
    f_.imds->MetaData["ductel-gpus/associations/assoc-1"] = kAssociation;
  }

  Result<TaskStatus> Run() {
    GrafoManager task;
    return task.Execute(f_.util, TaskStatus::Pending, Stage::PreReady);
  }

  // The installer that the fake msiexec run "installs".
  void InstallerSucceeds(const std::string& version = "2.0.1") {
    testing::FakeRunner::Response installs;
    // Runs during the fake msiexec call. It notes whether the installer (Arg(1)) is held by
    // exactly one handle. It then writes the version into the registry so the post-install check
    // finds it.
    installs.Effect = [this, version] {
      runnerSawHold_ = f_.file->OpenHandles(Arg(1)) == 1;
      f_.reg->SetString(std::string(kVersionKey), "Version", version);
    };
    f_.runner->OnProgram(kMsiexec, installs);
  }

  // Argument i of the last Output call, counted after the program path in Args[0]; empty when
  // there is no call or too few arguments. For Args {msiexec, /i, msi, /qn, /log, log}, Arg(1) is
  // msi and Arg(4) is log.
  std::string Arg(size_t i) {
    auto calls = f_.runner->CallsOf("Output");
    return calls.empty() || calls.back().Args.size() <= i + 1 ? "" : calls.back().Args[i + 1];
  }

  testing::FakeUtil f_;
  morvath::common::config::ScopedPaths paths_{[](morvath::common::config::PathValues& p) {
    p.LocalTempDir = kTemp;
    p.MsiexecExe = kMsiexec;
  }};
  // 10.0 passes the Windows check, so the fixture's runs reach the metadata.
  ScopedWindowsVersion windows_{[] { return Result<std::string>("10.0.20348"); }};
  Endpoint endpoint_;
  std::vector<std::string> signersAsked_;
  std::vector<std::string> checked_;
  // Verdict every trust check returns; a test sets it false to reject the installer.
  bool trustAnswer_ = true;
  bool runnerSawHold_ = false;
  // The file system of the record that the task runs with.
  testing::FakeFileSystem* files_ = f_.file.get();
  ScopedGrafoFactories factories_{GrafoFactories{
      .Http =
          [this](const std::string& host, uint16_t port, std::chrono::milliseconds timeout, size_t) {
            // The body-size limit is ignored here; the host, port and timeout go into each
            // recorded request.
            return std::make_unique<ScriptedTransport>(endpoint_, SentRequest{{}, host, port, timeout});
          },
      .Trust = [this](const std::string& signer) -> std::shared_ptr<morvath::sys::trust::Manager> {
        // Each call records the signer it was built for, so tests can check that ExpectedSigner is
        // passed through.
        signersAsked_.push_back(signer);
        return std::make_shared<ScriptedTrust>([this](const std::string& path) {
          checked_.push_back(path);
          // The task must keep the installer open with exactly one handle while its signature is
          // checked.
          EXPECT_EQ(files_->OpenHandles(path), 1) << "the installer is not held open during the check";
          return trustAnswer_;
        });
      }}};
};

TEST_F(GrafoManagerTest, InstallsTheFirstComponentThroughTheAssociationsProxy) {
  endpoint_.Script = {Answer(kVersions), Answer("MSI-BYTES")};
  InstallerSucceeds();
  auto st = Run();
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(*st, TaskStatus::Success);

  // Exactly one POST for the versions, then one GET for the installer.
  ASSERT_EQ(endpoint_.Sent.size(), 2u);
  const auto& post = endpoint_.Sent[0];
  EXPECT_EQ(post.Request.Method, "POST");
  EXPECT_EQ(post.Request.Host, Settings().EndpointHost);
  EXPECT_EQ(post.Request.Port, 8080);
  EXPECT_EQ(post.Request.Path, "/vorp/rest/versions");
  EXPECT_EQ(post.Request.Body, "{}");
  ASSERT_NE(post.Request.GetHeader("Content-Type"), nullptr);
  EXPECT_EQ(*post.Request.GetHeader("Content-Type"), "application/json");
  // Both requests go through the proxy from the association record, not to the endpoint directly.
  EXPECT_EQ(post.ProxyHost, "192.0.2.7");
  EXPECT_EQ(post.ProxyPort, 3128);
  EXPECT_EQ(post.Timeout, std::chrono::seconds(20));
  const auto& get = endpoint_.Sent[1];
  EXPECT_EQ(get.Request.Method, "GET");
  EXPECT_EQ(get.Request.Path, "/pkg/manager.msi");  // the first, whatever its priority
  EXPECT_EQ(get.Request.Port, 8080);
  EXPECT_EQ(get.ProxyHost, "192.0.2.7");
  EXPECT_EQ(get.Timeout, std::chrono::seconds(120));

  auto calls = f_.runner->CallsOf("Output");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Path, kMsiexec);
  // The msi and log paths are taken from the single msiexec call rather than predicted.
  const std::string msi = Arg(1), log = Arg(4);
  EXPECT_THAT(calls[0].Args, ElementsAre(kMsiexec, "/i", msi, "/qn", "/log", log));
  // kTemp followed by the work-folder prefix.
  EXPECT_THAT(msi, StartsWith(std::string(kTemp) + "\\Morvath"));
  // gtest's regular expressions differ between Windows and POSIX; the
  // name is "tarnim_" and digits either way.
  auto numbered = [](const std::string& path, std::string_view ext) {
    // Takes the file name after the last backslash. For "tarnim_42.msi" the digits between the
    // 7-character "tarnim_" and ".msi" are "42".
    const std::string name = path.substr(path.rfind('\\') + 1);
    if (!name.starts_with("tarnim_") || !name.ends_with(ext)) return false;
    const std::string digits = name.substr(7, name.size() - 7 - ext.size());
    return !digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos;
  };
  EXPECT_TRUE(numbered(msi, ".msi")) << msi;
  EXPECT_TRUE(numbered(log, ".log")) << log;
  // The installer and its log share one work folder.
  EXPECT_EQ(msi.substr(0, msi.rfind('\\')), log.substr(0, log.rfind('\\')));
  EXPECT_EQ(f_.file->Contents(msi), "MSI-BYTES");
  EXPECT_EQ(f_.file->Contents(log), "");
  EXPECT_THAT(checked_, ElementsAre(msi));
  EXPECT_THAT(signersAsked_, ElementsAre(Settings().ExpectedSigner));
  // The installer is held open while msiexec runs and released once the task ends.
  EXPECT_TRUE(runnerSawHold_) << "the installer is not held open while msiexec runs";
  EXPECT_EQ(f_.file->OpenHandles(msi), 0);
  EXPECT_THAT(f_.logger->Messages(LogKind::kInfo),
              ElementsAre("Installing DuctelGPUs manager", "Installed DuctelGPUs manager 2.0.1"));
}

// Both settings flow through: the host into the request and the signer into the trust factory, and
// a rejected signature stops before msiexec.
TEST_F(GrafoManagerTest, TheExpectedSignerIsASetting) {
  ScopedGrafoSettings settings(With("mgr.example.com", "Someone Else"));
  endpoint_.Script = {Answer(kVersions), Answer("MSI")};
  trustAnswer_ = false;
  auto st = Run();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "cannot verify digital signature");
  EXPECT_THAT(signersAsked_, ElementsAre("Someone Else"));
  EXPECT_EQ(endpoint_.Sent[0].Request.Host, "mgr.example.com");
  EXPECT_THAT(f_.runner->CallsOf("Output"), IsEmpty()) << "an unverified installer ran";
}

// Cases that end with Success before any HTTP request. Windows below 6.2 stops before any metadata
// call, and the message shows only major.minor. An installed version also stops there. An empty
// installed version counts as none, so the task reads the list and finds it missing after one
// call.
TEST_F(GrafoManagerTest, EarlyEndsNeedNoNetwork) {
  struct Case {
    const char* name;
    std::string windows;
    std::optional<std::string> installed;
    bool listMissing;
    std::vector<std::string> info;
    size_t metadataCalls;
  };
  const Case cases[] = {
      {"old windows", "6.1.7601", std::nullopt, false,
       {"Installing DuctelGPUs manager", "DuctelGPUs are not supported in this version of Windows 6.1"}, 0},
      {"windows 5", "5.2.3790", std::nullopt, false,
       {"Installing DuctelGPUs manager", "DuctelGPUs are not supported in this version of Windows 5.2"}, 0},
      {"installed", "6.2.9200", "1.4", false,
       {"Installing DuctelGPUs manager", "DuctelGPU already installed, version:1.4"}, 0},
      {"no association", "10.0.1", std::nullopt, true,
       {"Installing DuctelGPUs manager", "Welm is not available on this instance"}, 1},
      {"empty version value", "10.0.1", "", true,
       {"Installing DuctelGPUs manager", "Welm is not available on this instance"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh FakeUtil per case keeps registry and metadata from leaking between cases. The
    // fixture's factories still route any request to endpoint_, which must stay empty.
    testing::FakeUtil f;
    if (c.installed) f.reg->SetString(std::string(kVersionKey), "Version", *c.installed);
    if (!c.listMissing) f.imds->MetaData["ductel-gpus/associations"] = "assoc-1";
    ScopedWindowsVersion windows([v = c.windows] { return Result<std::string>(v); });
    GrafoManager task;
    auto st = task.Execute(f.util, TaskStatus::Pending, Stage::PreReady);
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(*st, TaskStatus::Success);
    EXPECT_EQ(f.imds->Calls.size(), c.metadataCalls);
    EXPECT_EQ(f.logger->Messages(LogKind::kInfo), c.info);
    EXPECT_THAT(endpoint_.Sent, IsEmpty());
  }
}

// The list read's error is wrapped with a prefix. A missing record gives "No data received.". A
// malformed record fails before any request.
TEST_F(GrafoManagerTest, MetadataFailures) {
  f_.imds->MetaDataErrors.emplace("ductel-gpus/associations", Error("connection refused"));
  auto st = Run();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "Failed to get duktel GPU associations from instance metadata: connection refused");

  f_.imds->MetaDataErrors.clear();
  f_.imds->MetaData.erase("ductel-gpus/associations/assoc-1");
  st = Run();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "No data received.");

  f_.imds->MetaData["ductel-gpus/associations/assoc-1"] = "{not json";
  EXPECT_FALSE(Run());
  EXPECT_THAT(endpoint_.Sent, IsEmpty());
}

// Blank space before the first name is dropped, so the name read is assoc-1 and assoc-2 is never
// fetched.
TEST_F(GrafoManagerTest, OnlyTheFirstTrimmedLineOfTheListNamesTheAssociation) {
  f_.imds->MetaData["ductel-gpus/associations"] = "  \r\n assoc-1 \r\nassoc-2\n";
  // Three failed sends let the POST give up without hitting an unscripted request.
  endpoint_.Script = {NoAnswer("stop here"), NoAnswer("x"), NoAnswer("x")};
  (void)Run();  // only the metadata paths matter here
  EXPECT_THAT(f_.imds->Calls,
              ElementsAre("GetMetaData ductel-gpus/associations", "GetMetaData ductel-gpus/associations/assoc-1"));

  // Names with path separators, "..", query characters, or nothing but space are rejected after
  // the single list call, before any record is read.
  for (const char* bad : {"../meta", "a/b", "x?y", "", " \n "}) {
    SCOPED_TRACE(bad);
    f_.imds->MetaData["ductel-gpus/associations"] = bad;
    f_.imds->Calls.clear();
    auto st = Run();
    ASSERT_FALSE(st);
    EXPECT_EQ(f_.imds->Calls.size(), 1u);
  }
}

TEST_F(GrafoManagerTest, ABadProxyAddressStopsBeforeAnyRequest) {
  f_.imds->MetaData["ductel-gpus/associations/assoc-1"] =
      R"({"ConnectionConfig":{"ipv4Address":"192.0.2.7/evil","port":"3128"}})";
  auto st = Run();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("parse \"http://192.0.2.7/evil:3128\""));
  EXPECT_THAT(endpoint_.Sent, IsEmpty());
}

// Three failed sends give one warning each, the last naming "try 3 of 3". The error points at
// DocumentationUrl, and no work folder exists yet.
TEST_F(GrafoManagerTest, AnEndpointThatNeverAnswersIsTriedThreeTimes) {
  endpoint_.Script = {NoAnswer("timed out"), NoAnswer("timed out"),
                      NoAnswer("timed out")};
  auto st = Run();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "Failed to get ductel GPU version information. Make sure you followed the steps documented here: " +
                Settings().DocumentationUrl);
  EXPECT_EQ(endpoint_.Sent.size(), 3u);
  EXPECT_EQ(f_.logger->Messages(LogKind::kWarn).size(), 3u);
  EXPECT_THAT(f_.logger->Messages(LogKind::kWarn)[2], HasSubstr("try 3 of 3"));
  EXPECT_FALSE(f_.file->Exists(kTemp)) << "no work folder before the version answer";
}

// Tries are counted per request: the POST succeeds on its third try and the GET on its second,
// five sends in all.
TEST_F(GrafoManagerTest, AnswersAfterFailedTriesAreUsed) {
  endpoint_.Script = {NoAnswer("reset"), NoAnswer("reset"), Answer(kVersions),
                      NoAnswer("reset"), Answer("MSI")};
  InstallerSucceeds();
  auto st = Run();
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(endpoint_.Sent.size(), 5u);
}

// A status other than 200 names the status and the try. An empty or missing component list, an
// unparseable answer and a failed download each stop before msiexec. In every case no .msi file
// holds an error page.
TEST_F(GrafoManagerTest, FailuresNameTheStatusAndTheTry) {
  struct Case {
    const char* name;
    std::deque<Outcome> script;
    std::string message;
  };
  const Case cases[] = {
      {"version status",
       {NoAnswer("reset"), Answer("<html>busy</html>", 503)},
       "The DuctelGPUs manager endpoint's version request answered with HTTP status 503 on try 2 of 3"},
      {"empty components",
       {Answer(R"({"version":"2","components":[]})")},
       "The DuctelGPUs manager endpoint listed no installer (HTTP status 200 on try 1 of 3)"},
      {"no components key", {Answer(R"({"version":"2"})")}, "listed no installer"},
      {"bad version answer", {Answer("[1,2")}, "Failed to unmarshal ductel GPU version information: "},
      {"download status",
       {Answer(kVersions), Answer("<html>not found</html>", 404)},
       "The DuctelGPUs manager installer download answered with HTTP status 404 on try 1 of 3"},
      {"download never answers",
       {Answer(kVersions), NoAnswer("a"), NoAnswer("b"), NoAnswer("c")},
       "The DuctelGPUs manager installer could not be downloaded: no answer after 3 tries: c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeUtil f;
    // Shares the fixture's metadata fake so each case reaches the endpoint.
    f.imds = f_.imds;
    f.util.Imds = f_.imds;
    endpoint_.Script = c.script;
    GrafoManager task;
    auto st = task.Execute(f.util, TaskStatus::Pending, Stage::PreReady);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Message(), HasSubstr(c.message));
    EXPECT_THAT(f.runner->CallsOf("Output"), IsEmpty());
    // No error page ever lands in an installer file.
    for (const auto& path : f.file->AllPaths()) {
      if (path.ends_with(".msi")) {
        EXPECT_EQ(f.file->Contents(path), "") << path;
      }
    }
  }
  // No case reaches the signature check, since every failure comes before or during the download.
  EXPECT_THAT(checked_, IsEmpty());
}

TEST_F(GrafoManagerTest, InstallerAndCheckFailures) {
  endpoint_.Script = {Answer(kVersions), Answer("MSI")};
  testing::FakeRunner::Response fails;
  fails.Stderr = "fatal";
  // msiexec's exit code 1603 must come back as the error's ExitCode, and its message must be the
  // only error logged.
  fails.ExitCode = 1603;
  f_.runner->OnProgram(kMsiexec, fails);
  auto st = Run();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().ExitCode(), 1603);
  EXPECT_THAT(f_.logger->Messages(LogKind::kError), ElementsAre(st.error().Message()));

  // The installer ran but left no version behind.
  testing::FakeUtil f;
  f.util.Imds = f_.imds;
  // The trust check's handle assertion must look at this run's file system.
  files_ = f.file.get();
  endpoint_.Script = {Answer(kVersions), Answer("MSI")};
  GrafoManager task;
  // The runner here has no effect, so no version reaches the registry and the post-install check
  // fails.
  st = task.Execute(f.util, TaskStatus::Pending, Stage::PreReady);
  ASSERT_FALSE(st);
  ASSERT_EQ(f.logger->Messages(LogKind::kError).size(), 1u);
  EXPECT_THAT(f.logger->Messages(LogKind::kError)[0], StartsWith("Failed checking DuctelGPUs installation: "));

  // No work folder.
  testing::FakeUtil g;
  g.util.Imds = f_.imds;
  // The work-folder failure comes back unchanged and is logged; only the POST is scripted because
  // the download is never reached.
  g.file->FailNext("TempDir", Error("disk full"));
  endpoint_.Script = {Answer(kVersions)};
  st = task.Execute(g.util, TaskStatus::Pending, Stage::PreReady);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "disk full");
  EXPECT_THAT(g.logger->Messages(LogKind::kError), ElementsAre("disk full"));
}

TEST(GrafoManagerParts, ProxyUrls) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    uint16_t port;
  };
  // Accepted: "http", an IPv4 address with four octets of 0 to 255, and a port of 1 to 65535.
  // Rejected: a missing, zero or too-large port, a missing host, a bad octet, a host name, a path,
  // user info, https, a sign, leading zeros, and a second port.
  const Case cases[] = {
      {"http://192.0.2.7:3128", true, "192.0.2.7", 3128},
      {"http://0.0.0.0:65535", true, "0.0.0.0", 65535},
      {"http://192.0.2.7:0", false, "", 0},
      {"http://192.0.2.7:65536", false, "", 0},
      {"http://192.0.2.7:", false, "", 0},
      {"http://192.0.2.7", false, "", 0},
      {"http://:80", false, "", 0},
      {"http://192.0.2.256:80", false, "", 0},
      {"http://192.0.2:80", false, "", 0},
      {"http://example.com:80", false, "", 0},
      {"http://192.0.2.7:80/x", false, "", 0},
      {"http://user@192.0.2.7:80", false, "", 0},
      {"https://192.0.2.7:80", false, "", 0},
      {"http://192.0.2.7:+80", false, "", 0},
      {"http://192.0.2.7:080", false, "", 0},
      {"http://192.0.02.7:80", false, "", 0},
      {"http://192.0.2.7:80:80", false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto p = ParseProxyUrl(c.text);
    ASSERT_EQ(p.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(p->Host, c.host);
      EXPECT_EQ(p->Port, c.port);
    }
  }
}

TEST(GrafoManagerParts, ConstructorAndSchedule) {
  testing::FakeUtil f;
  // With no inputs, it schedules exactly one task.
  auto tasks = InitializeGrafoManager("", f.util);
  ASSERT_TRUE(tasks) << tasks.error().Message();
  ASSERT_EQ(tasks->size(), 1u);
}

}  // namespace
}  // namespace morvath::agent::task::grafomanager
