/*
 * Tests the DNS suffix task by running InitializeDnsSuffix and then Execute against a FakeUtil. A
 * fake registry holds the TCP/IP and DNS client values, DomainsWmi reports the adapters' domains,
 * and a fake identity document supplies the region and zone for placeholders. Each case builds a
 * fresh Fixture, sets up its values, and runs the single task at PreReady. It then reads back the
 * one SetDNSSuffixSearchOrder call that the WMI backend recorded, along with the logger's
 * messages. DevolvedSuffixes is checked directly from a table, and the failure cases check that no
 * method call was recorded at all.
 */
#include "Agent/task/dnssuffix/dnssuffix.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "Common/text/ascii.h"
#include "TestSupport/fake_util.h"

namespace morvath::agent::task::dnssuffix {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using morvath::testing::FakeUtil;
using types::LogKind;

// Copies of the header's key paths, so every case sets registry values under the same places the
// task reads.
const std::string kTcpip(kTcpipParametersKey);
const std::string kDnscache(kDnscacheParametersKey);

// The adapters' DNS domains as the provider reports them (the fake backend
// cannot tell one adapter's configuration query from another's).
class DomainsWmi : public morvath::testing::FakeWmiProvider {
 public:
  // What GetDNSDomain reports, in order, when DomainsError is unset. Each entry pairs a domain
  // with an adapter GUID that the task puts in its log line.
  std::vector<types::DnsDomain> Domains;
  // When set, GetDNSDomain fails with this error instead, which the "adapters" failure case relies
  // on.
  MaybeError DomainsError;
  Result<std::vector<types::DnsDomain>> GetDNSDomain() override {
    if (DomainsError) return Fail(*DomainsError);
    return Domains;
  }
};

// A fresh fake world for each case, so registry values, log lines and recorded method calls never
// carry over from one case to the next.
struct Fixture {
  FakeUtil f;
  std::shared_ptr<DomainsWmi> wmi = std::make_shared<DomainsWmi>();

  Fixture() {
    f.util.Wmi = wmi;
    // An empty Domain lets the required read succeed while adding nothing, since SuffixList drops
    // empty candidates. Removing the whole key is what makes the read fail.
    f.reg->SetString(kTcpip, "Domain", "");
    types::InstanceIdentityDocument doc;
    // "$REGION" becomes "tv-north-1" and "$AZ" becomes "tv-north-1b". For example, "x.$REGION.$AZ"
    // becomes "x.tv-north-1.tv-north-1b".
    doc.Region = "tv-north-1";
    doc.AvailabilityZone = "tv-north-1b";
    f.imds->IdentityDocument = doc;
  }
  // Decodes the inputs and runs the first task with a Pending previous status at PreReady. A
  // decoding error comes back as the failure without anything running.
  Result<TaskStatus> Execute(const std::string& inputs = "") {
    auto tasks = InitializeDnsSuffix(inputs, f.util);
    if (!tasks) return Fail(tasks.error());
    return tasks->front()->Execute(f.util, TaskStatus::Pending, Stage::PreReady);
  }
  // The list handed to WMI, or nothing when the method was not called.
  std::optional<std::vector<std::string>> Applied() const {
    // An empty record means the task never reached the method. FailuresChangeNothing relies on
    // this to prove that no list was set.
    auto methods = wmi->Backend().Methods();
    if (methods.empty()) return std::nullopt;
    EXPECT_EQ(methods.size(), 1u);
    EXPECT_EQ(methods[0].objectPath, R"(\\.\root\cimv2:Win32_NetworkAdapterConfiguration)");
    EXPECT_EQ(methods[0].method, "SetDNSSuffixSearchOrder");
    // The list goes as a single argument: an array of strings, read back in the order the task
    // built it.
    EXPECT_EQ(methods[0].args.size(), 1u);
    std::vector<std::string> out;
    for (const auto& v : methods[0].args.at(0).AsArray()) out.push_back(v.AsString());
    return out;
  }
};

// Unknown keys such as "x" are ignored. A single label "a" is refused, and its column is 12
// because the "a" in "suffixes: [a]" is the twelfth character. A plain string where a list is
// expected is refused too.
TEST(DnsSuffixTest, ConstructorDecodesTheSuffixes) {
  FakeUtil f;
  auto tasks = InitializeDnsSuffix("suffixes:\n  - $REGION.example.internal\n  - corp.example.com\nx: 1\n", f.util);
  ASSERT_TRUE(tasks) << tasks.error().Message();
  ASSERT_EQ(tasks->size(), 1u);
  auto* task = dynamic_cast<DnsSuffix*>(tasks->front().get());
  ASSERT_NE(task, nullptr);
  ASSERT_EQ(task->Inputs().Suffixes.size(), 2u);
  EXPECT_EQ(task->Inputs().Suffixes[0], "$REGION.example.internal");

  auto refused = InitializeDnsSuffix("suffixes: [a]\n", f.util);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "invalid DNS suffix: a (line 1, column 12)");
  EXPECT_FALSE(InitializeDnsSuffix("suffixes: example.com\n", f.util)) << "a text is no list";
}

// Worked example: "a.b.example.com" has four labels. At level 3 only "b.example.com" (three
// labels) qualifies; "example.com" has two, and the domain itself is never included. Levels 0 and
// 1 still stop at two labels, and UINT64_MAX yields nothing.
TEST(DnsSuffixTest, DevolvedSuffixesByLevel) {
  const struct {
    std::string domain;
    uint64_t level;
    std::vector<std::string> want;
    std::string malformed;  // the reason a domain is refused
  } cases[] = {
      {"a.b.example.com", 2, {"b.example.com", "example.com"}, ""},
      {"a.b.example.com", 3, {"b.example.com"}, ""},
      {"a.b.example.com", 4, {}, ""},
      {"x.y.example.com", 2, {"y.example.com", "example.com"}, ""},
      {"example.com", 2, {}, ""},
      {"", 2, {}, ""},
      {"a.b.example.com", UINT64_MAX, {}, ""},
      // A final dot ends the name but adds no label, and no level lets a
      // single label (a top-level domain) through.
      {"corp.example.com.", 2, {"example.com."}, ""},
      {"a.b.example.com.", 3, {"b.example.com."}, ""},
      {"example.com.", 2, {}, ""},
      {"corp.example.com", 1, {"example.com"}, ""},
      {"corp.example.com", 0, {"example.com"}, ""},
      {" corp.example.com. ", 2, {"example.com."}, ""},
      {".", 2, {}, ""},
      // Labels are counted, not dots: an empty label makes the name malformed.
      {"corp.example.com..", 2, {}, "two dots stand together"},
      {"corp.example..com", 2, {}, "two dots stand together"},
      {"a..b.example.com", 3, {}, "two dots stand together"},
      {".corp.example.com", 2, {}, "it starts with a dot"},
      {"..", 2, {}, "it starts with a dot"},
  };
  for (const auto& c : cases) {
    auto got = DevolvedSuffixes(c.domain, c.level);
    if (c.malformed.empty()) {
      ASSERT_TRUE(got) << c.domain << ": " << got.error().Message();
      EXPECT_THAT(*got, ElementsAreArray(c.want)) << c.domain << " " << c.level;
    } else {
      ASSERT_FALSE(got) << c.domain;
      EXPECT_EQ(got.error().Message(), c.malformed) << c.domain;
    }
  }
}

// A malformed primary domain does not fail the task. The domain is still added, lower-cased with
// its dots as written. Exactly one warning quotes the value as read (not lower-cased), names the
// registry value and gives the reason.
TEST(DnsSuffixTest, AMalformedPrimaryDomainIsWarnedAboutAndNotDevolved) {
  for (const std::string domain : {"Corp.Example.com..", "corp.example..com", ".corp.example.com"}) {
    Fixture x;
    x.f.reg->SetString(kTcpip, "Domain", domain);
    x.f.reg->SetDword(kTcpip, "UseDomainNameDevolution", 1);
    auto status = x.Execute();
    ASSERT_TRUE(status) << domain << ": " << status.error().Message();
    EXPECT_EQ(*status, TaskStatus::Success) << domain;
    const std::string lower = morvath::common::text::ToLowerAscii(domain);
    EXPECT_THAT(*x.Applied(), ElementsAre(lower)) << domain;
    auto warnings = x.f.logger->Messages(LogKind::kWarn);
    ASSERT_EQ(warnings.size(), 1u) << domain << "\n" << x.f.logger->Dump();
    EXPECT_EQ(warnings[0], "Skipping domain devolution: the primary domain \"" + domain +
                               "\" (registry value Domain under "
                               "HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\Tcpip\\Parameters) "
                               "has an empty label: " +
                               (domain.starts_with('.') ? "it starts with a dot." : "two dots stand together."));
  }
}

// Sources are added in this order: existing SearchList, primary domain, devolved parents, NV
// Domain, adapters, configured suffixes. Each case checks the whole list, plus the info lines that
// must appear among the logged ones.
TEST(DnsSuffixTest, TheListFromEverySource) {
  struct Case {
    std::string name;
    std::function<void(Fixture&)> arrange;
    std::string inputs;
    std::vector<std::string> want;
    std::vector<std::string> wantInfo;  // Info lines that must be among the logged ones
  };
  const Case cases[] = {
      {"existing list keeps one of each, silently",
       [](Fixture& x) { x.f.reg->SetString(kTcpip, "SearchList", "Corp.Example.com, corp.example.com ,,"); },
       "",
       {"corp.example.com"},
       {"Current suffix list: corp.example.com"}},
      {"no list yet",
       [](Fixture& x) { x.f.reg->SetString(kTcpip, "Domain", "Example.COM "); },
       "",
       {"example.com"},
       {"Optional registry key SearchList doesn't exist. Creating new suffix list.", "Current suffix list: ",
        "Add suffix from domain: example.com"}},
      {"default devolution level",
       [](Fixture& x) {
         // With devolution on and no level set, the default level of 2 gives both parents of the
         // three-label part below "x".
         x.f.reg->SetString(kTcpip, "Domain", "x.y.example.com");
         x.f.reg->SetDword(kTcpip, "UseDomainNameDevolution", 1);
       },
       "",
       {"x.y.example.com", "y.example.com", "example.com"},
       {"Optional registry key DomainNameDevolutionLevel doesn't exist. Using default devolution level of 2.",
        "Add suffix from domain devolution: y.example.com", "Add suffix from domain devolution: example.com"}},
      {"a final dot, and no top-level domain",
       [](Fixture& x) {
         // The final dot is kept. "com." is a single label, so "example.com." is the only parent.
         x.f.reg->SetString(kTcpip, "Domain", "Corp.Example.com.");
         x.f.reg->SetDword(kTcpip, "UseDomainNameDevolution", 1);
       },
       "",
       {"corp.example.com.", "example.com."},
       {"Add suffix from domain devolution: example.com."}},
      {"devolution level 3",
       [](Fixture& x) {
         x.f.reg->SetString(kTcpip, "Domain", "a.b.example.com");
         x.f.reg->SetDword(kTcpip, "UseDomainNameDevolution", 1);
         // The level is read from the DNS client key, not the TCP/IP one.
         x.f.reg->SetDword(kDnscache, "DomainNameDevolutionLevel", 3);
       },
       "",
       {"a.b.example.com", "b.example.com"},
       {"DomainNameDevolutionLevel set. Using devolution level of 3."}},
      {"devolution off",
       [](Fixture& x) {
         x.f.reg->SetString(kTcpip, "Domain", "a.b.example.com");
         x.f.reg->SetDword(kTcpip, "UseDomainNameDevolution", 0);
       },
       "",
       {"a.b.example.com"},
       {"UseDomainNameDevolution set to 0.  Skipping domain devolution."}},
      {"devolution switch missing",
       [](Fixture& x) { x.f.reg->SetString(kTcpip, "Domain", "a.b.example.com"); },
       "",
       {"a.b.example.com"},
       {"Optional registry key UseDomainNameDevolution doesn't exist. Skipping domain devolution."}},
      {"NV Domain after the devolved ones",
       [](Fixture& x) {
         x.f.reg->SetString(kTcpip, "Domain", "a.example.com");
         x.f.reg->SetDword(kTcpip, "UseDomainNameDevolution", 1);
         x.f.reg->SetString(kTcpip, "NV Domain", " NV.Example.net");
       },
       "",
       {"a.example.com", "example.com", "nv.example.net"},
       {"Add suffix from NV Domain: nv.example.net"}},
      {"adapters in their order",
       [](Fixture& x) {
         // The adapter with an empty domain ({guid-2}) is dropped without any "Add suffix" line.
         // The other two keep the provider's order.
         x.wmi->Domains = {{"Talvern.Example.org", "{guid-1}"}, {"", "{guid-2}"}, {"b.example.org", "{guid-3}"}};
       },
       "",
       {"talvern.example.org", "b.example.org"},
       {"Optional registry key NV Domain doesn't exist.",
        "Add suffix from network interface card with GUID '{guid-1}': talvern.example.org",
        "Add suffix from network interface card with GUID '{guid-3}': b.example.org"}},
      {"configured suffixes with placeholders",
       [](Fixture&) {},
       "suffixes:\n  - $REGION.example.internal\n  - $AZ.example.internal\n  - x.$REGION.$AZ\n",
       {"tv-north-1.example.internal", "tv-north-1b.example.internal", "x.tv-north-1.tv-north-1b"},
       {"Add suffix from agent configuration file: tv-north-1.example.internal"}},
      {"every source in order, duplicates dropped",
       [](Fixture& x) {
         // Traced through: the list keeps "old.example.com" and "example.com", then the domain
         // adds "a.b.example.com". Devolution adds "b.example.com", while its "example.com" is
         // already held. NV Domain lowers to the held "b.example.com". The adapters add
         // "nic.example.com". The configured entries add only "tv-north-1.example.com".
         x.f.reg->SetString(kTcpip, "SearchList", "old.example.com,example.com");
         x.f.reg->SetString(kTcpip, "Domain", "a.b.example.com");
         x.f.reg->SetDword(kTcpip, "UseDomainNameDevolution", 1);
         x.f.reg->SetString(kTcpip, "NV Domain", "B.Example.com");
         x.wmi->Domains = {{"nic.example.com", "{g}"}, {"a.b.example.com", "{g}"}};
       },
       "suffixes: [OLD.example.com, $REGION.example.com, nic.example.com]\n",
       {"old.example.com", "example.com", "a.b.example.com", "b.example.com", "nic.example.com",
        "tv-north-1.example.com"},
       {"Current suffix list: old.example.com, example.com"}},
  };
  for (const auto& c : cases) {
    Fixture x;
    c.arrange(x);
    auto status = x.Execute(c.inputs);
    ASSERT_TRUE(status) << c.name << ": " << status.error().Message();
    EXPECT_EQ(*status, TaskStatus::Success) << c.name;
    auto applied = x.Applied();
    ASSERT_TRUE(applied) << c.name;
    EXPECT_THAT(*applied, ElementsAreArray(c.want)) << c.name;
    const auto info = x.f.logger->Messages(LogKind::kInfo);
    for (const auto& line : c.wantInfo)
      EXPECT_THAT(info, ::testing::Contains(line)) << c.name << "\n" << x.f.logger->Dump();
    // Every successful run opens and closes with these fixed lines. The closing one is absent when
    // setting the list fails (see TheMethodsAnswer).
    EXPECT_EQ(info.front(), "Add DNS suffixes.") << c.name;
    EXPECT_EQ(info.back(), "Finished adding DNS suffixes in search list.") << c.name;
    // A suffix is announced once, when it is added, never when dropped.
    for (const auto& suffix : *applied) {
      size_t announced = 0;
      for (const auto& line : info)
        if (line.starts_with("Add suffix from ") && line.ends_with(": " + suffix)) ++announced;
      EXPECT_LE(announced, 1u) << c.name << " " << suffix;
    }
  }
}

// Levels 0 and 1 count as client errors, while a string where a DWORD belongs counts as an error.
// In every case the primary domain is still applied alone and the task succeeds.
TEST(DnsSuffixTest, DevolutionProblemsAreLoggedAndTheTaskGoesOn) {
  struct Case {
    std::string name;
    std::function<void(Fixture&)> arrange;
    LogKind kind;
    std::string line;
  };
  const Case cases[] = {
      {"level 1", [](Fixture& x) { x.f.reg->SetDword(kDnscache, "DomainNameDevolutionLevel", 1); },
       LogKind::kClientError, "DomainNameDevolutionLevel isn't a valid value: 1. Skipping domain devolution."},
      {"level 0", [](Fixture& x) { x.f.reg->SetDword(kDnscache, "DomainNameDevolutionLevel", 0); },
       LogKind::kClientError, "DomainNameDevolutionLevel isn't a valid value: 0. Skipping domain devolution."},
      {"level unreadable", [](Fixture& x) { x.f.reg->SetString(kDnscache, "DomainNameDevolutionLevel", "2"); },
       LogKind::kError,
       "Failed to get DomainNameDevolutionLevel from registry. Skipping domain devolution because safe level cannot "
       "be determined. Error was: "},
      {"switch unreadable", [](Fixture& x) { x.f.reg->SetString(kTcpip, "UseDomainNameDevolution", "1"); },
       LogKind::kError, "Error reading UseDomainNameDevolution TCP/IP parameter: "},
  };
  for (const auto& c : cases) {
    Fixture x;
    x.f.reg->SetString(kTcpip, "Domain", "a.b.example.com");
    x.f.reg->SetDword(kTcpip, "UseDomainNameDevolution", 1);
    c.arrange(x);
    auto status = x.Execute();
    ASSERT_TRUE(status) << c.name;
    EXPECT_THAT(*x.Applied(), ElementsAre("a.b.example.com")) << c.name;
    auto lines = x.f.logger->Messages(c.kind);
    ASSERT_EQ(lines.size(), 1u) << c.name << "\n" << x.f.logger->Dump();
    // The messages are matched by prefix because the underlying cause follows the fixed text.
    EXPECT_THAT(lines[0], ::testing::StartsWith(c.line)) << c.name;
  }
}

// An optional value of the wrong type logs an error and is skipped. The two errors come in reading
// order, SearchList before NV Domain.
TEST(DnsSuffixTest, UnreadableOptionalValuesAreLogged) {
  Fixture x;
  x.f.reg->SetDword(kTcpip, "SearchList", 7);
  x.f.reg->SetDword(kTcpip, "NV Domain", 7);
  x.f.reg->SetString(kTcpip, "Domain", "example.com");
  ASSERT_TRUE(x.Execute());
  EXPECT_THAT(*x.Applied(), ElementsAre("example.com"));
  auto errors = x.f.logger->Messages(LogKind::kError);
  ASSERT_EQ(errors.size(), 2u) << x.f.logger->Dump();
  EXPECT_THAT(errors[0], ::testing::StartsWith("Error reading SearchList TCP/IP parameter: "));
  EXPECT_THAT(errors[1], ::testing::StartsWith("Error reading NV Domain TCP/IP parameter: "));
}

// A missing TCP/IP key, a failed adapter query or a failed identity document each fail the task,
// and Applied() shows that no list was handed to WMI.
TEST(DnsSuffixTest, FailuresChangeNothing) {
  struct Case {
    std::string name;
    std::function<void(Fixture&)> arrange;
    std::string wantPrefix;
  };
  const Case cases[] = {
      {"no domain", [](Fixture& x) { x.f.reg->RemoveKey(kTcpip); }, "Failed to get the domain: "},
      {"adapters", [](Fixture& x) { x.wmi->DomainsError = Error("query failed"); },
       "Failed to get domains for network interface cards: query failed "},
      {"identity document", [](Fixture& x) { x.f.imds->IdentityDocumentError = Error("timeout"); },
       "Failed to get the instance identity document: timeout"},
  };
  for (const auto& c : cases) {
    Fixture x;
    c.arrange(x);
    auto status = x.Execute("suffixes: [example.com]\n");
    ASSERT_FALSE(status) << c.name;
    EXPECT_THAT(status.error().Message(), ::testing::StartsWith(c.wantPrefix)) << c.name;
    EXPECT_FALSE(x.Applied()) << c.name;
  }
  // The same domain failure without inputs, checked for the trailing blank after the cause text.
  Fixture x;
  x.f.reg->RemoveKey(kTcpip);
  auto status = x.Execute();
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().Message().ends_with(" ")) << "the domain message ends with a blank after the cause";
}

// Return values 0 and 1 (success, restart needed) both succeed. 70 and a signed -1 fail with the
// value in the message, and no closing log line is written.
TEST(DnsSuffixTest, TheMethodsAnswer) {
  const struct {
    Value answer;
    bool ok;
  } cases[] = {{Value::Uint(0), true}, {Value::Uint(1), true}, {Value::Uint(70), false}, {Value::Int(-1), false}};
  for (const auto& c : cases) {
    Fixture x;
    x.wmi->Backend().SetMethodResult(c.answer);
    auto status = x.Execute();
    EXPECT_EQ(status.has_value(), c.ok) << c.answer.ToString();
    if (!c.ok) {
      EXPECT_EQ(status.error().Message(),
                "Failed to set the suffix list: WMI method 'SetDNSSuffixSearchOrder' of "
                R"('\\.\root\cimv2:Win32_NetworkAdapterConfiguration' failed with return value )" +
                    c.answer.ToString() + " ");
      EXPECT_FALSE(x.f.logger->ContainsAny("Finished adding DNS suffixes"));
    }
  }
  // A failed call is an error carrying code 1, not a method answer of 1, so the task fails instead
  // of treating it as "restart needed".
  Fixture x;
  x.wmi->Backend().FailOperation("CallMethod", Error::WithCode("call failed", 1));
  auto status = x.Execute();
  ASSERT_FALSE(status) << "a failed call with code 1 is no answer of the method";
  EXPECT_EQ(status.error().Message(), "Failed to set the suffix list: call failed ");
}

}  // namespace
}  // namespace morvath::agent::task::dnssuffix
