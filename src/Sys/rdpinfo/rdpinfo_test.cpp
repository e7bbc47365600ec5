/*
 * Runs PrintRdpInfo against a fake WMI provider and a fake clock, so the two-minute wait passes at
 * once and its sleeps can be counted. CertificateWmi rewrites the terminal-services records before
 * each query, which lets a test script when a valid hash appears; the computer name is set once in
 * the backend. Each test checks the console and log lines, the returned error text and the clock.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Sys/rdpinfo/rdpinfo.h"
#include "TestSupport/fake_clock.h"
#include "TestSupport/fake_wmi.h"

namespace morvath::sys::rdpinfo {
namespace {

using ::testing::ElementsAre;

const std::string kNamespace(morvath::sys::wmi::kTerminalServicesNamespace);

// The certificate hash shows `before` until the given attempt, `after` from then on.
class CertificateWmi : public testing::FakeWmiProvider {
 public:
  // The hash returned before appearsAt; nullopt makes the query return no row at all.
  std::optional<std::string> before;  // nullopt: no row
  std::optional<std::string> after;
  // A negative value means after is never used.
  int appearsAt = -1;                 // never
  // Counts namespace queries and is raised after the hash is chosen, so attempt numbers start at
  // 0.
  int attempts = 0;

  Status QueryNamespace(const std::string& query, morvath::sys::wmi::RowList& dest, const std::string& ns) override {
    if (ns == kNamespace) {
      // With appearsAt 10, attempts 0 to 9 see before and attempts from 10 onward see after.
      const auto& hash = (appearsAt >= 0 && attempts >= appearsAt) ? after : before;
      ++attempts;
      std::vector<Win32_TSGeneralSetting> rows;
      if (hash) rows.push_back({*hash});
      // Replaces the records, so each attempt sees only this call's row; the base class then
      // answers from them.
      Backend().SetRecords(rows, kNamespace);
    }
    return testing::FakeWmiProvider::QueryNamespace(query, dest, ns);
  }
};

struct Printed {
  std::vector<std::string> log, console;
  Status result;
};

Printed PrintWith(morvath::sys::wmi::Provider& wmi, testing::FakeClock& clock) {
  Printed r;
  r.result = PrintRdpInfo([&](const std::string& s) { r.log.push_back(s); },
                          [&](const std::string& s) { r.console.push_back(s); }, wmi, clock);
  return r;
}

void SetComputerName(testing::FakeWmiProvider& wmi, const std::string& name) {
  wmi.Backend().SetRecords(std::vector<Win32_ComputerSystem>{{name}});
}

TEST(PrintRdpInfo, CertificatePresentAtOnce) {
  CertificateWmi wmi;
  wmi.before = "5A3C9F0E1D2B4A6C8E0F1A2B3C4D5E6F7A8B9C0D";
  SetComputerName(wmi, "TALVERN-ABC123");
  testing::FakeClock clock;
  Printed r = PrintWith(wmi, clock);
  ASSERT_TRUE(r.result.has_value()) << r.result.error().Message();
  EXPECT_THAT(r.console, ElementsAre("RDPCERTIFICATE-SUBJECTNAME: TALVERN-ABC123",
                                     "RDPCERTIFICATE-THUMBPRINT: 5A3C9F0E1D2B4A6C8E0F1A2B3C4D5E6F7A8B9C0D"));
  EXPECT_TRUE(r.log.empty());
  // There are no sleeps because the first attempt succeeded.
  EXPECT_TRUE(clock.Sleeps().empty());

  const auto queries = wmi.Backend().Queries();
  ASSERT_EQ(queries.size(), 2u);
  EXPECT_EQ(queries[0].wql, kThumbprintQuery);
  // The thumbprint query connects with an empty first argument and the terminal-services
  // namespace; the subject query passes no connect arguments.
  EXPECT_THAT(queries[0].connectArgs, ElementsAre("", kNamespace));
  EXPECT_EQ(queries[1].wql, kSubjectNameQuery);
  EXPECT_TRUE(queries[1].connectArgs.empty());
}

TEST(PrintRdpInfo, CertificateNeverCreated) {
  CertificateWmi wmi;
  SetComputerName(wmi, "HOST");
  testing::FakeClock clock;
  Printed r = PrintWith(wmi, clock);
  ASSERT_FALSE(r.result.has_value());
  EXPECT_EQ(r.result.error().Message(), "Failed to get RDP thumbprint: No RDP thumbprint found.");
  EXPECT_THAT(r.console, ElementsAre("Waiting for RDP info.", "RDPCERTIFICATE-SUBJECTNAME: HOST",
                                     "RDPCERTIFICATE-THUMBPRINT: None"));
  // Notices at 0 s, then 30, 60 and 90 s; none after the attempt at 120 s.
  EXPECT_THAT(r.log, ElementsAre("Waiting for RDP info.", "Still waiting for RDP info.", "Still waiting for RDP info.",
                                 "Still waiting for RDP info."));
  EXPECT_EQ(clock.Elapsed(), std::chrono::seconds(120));
  // One query at 0 s, plus one after each of the 480 sleeps of 250 ms that fill the 120 s.
  EXPECT_EQ(wmi.attempts, 481);
  for (Duration d : clock.Sleeps()) ASSERT_EQ(d, std::chrono::milliseconds(250));
}

TEST(PrintRdpInfo, AnAllZeroHashIsWaitedForLikeAMissingOne) {
  CertificateWmi wmi;
  wmi.before = std::string(40, '0');
  wmi.after = "ABCDEF";
  wmi.appearsAt = 10;
  SetComputerName(wmi, "HOST");
  testing::FakeClock clock;
  Printed r = PrintWith(wmi, clock);
  ASSERT_TRUE(r.result.has_value());
  EXPECT_THAT(r.console, ElementsAre("Waiting for RDP info.", "RDPCERTIFICATE-SUBJECTNAME: HOST",
                                     "RDPCERTIFICATE-THUMBPRINT: ABCDEF"));
  EXPECT_THAT(r.log, ElementsAre("Waiting for RDP info."));
  // Ten sleeps of 250 ms come before attempt 10 succeeds.
  EXPECT_EQ(clock.Elapsed(), std::chrono::milliseconds(2500));

  // Never valid: the last attempt's reason is the one reported.
  for (std::string hash : {std::string(40, '0'), std::string()}) {
    CertificateWmi zeros;
    zeros.before = hash;
    SetComputerName(zeros, "HOST");
    testing::FakeClock c;
    Printed z = PrintWith(zeros, c);
    ASSERT_FALSE(z.result.has_value());
    EXPECT_EQ(z.result.error().Message(), "Failed to get RDP thumbprint: RDP thumbprint is not valid.");
  }
}

TEST(PrintRdpInfo, AFailingThumbprintQueryIsRetried) {
  testing::FakeWmiProvider failing;
  SetComputerName(failing, "HOST");
  failing.Backend().FailQuery("Win32_TSGeneralSetting", Error("Invalid namespace"), kNamespace);
  testing::FakeClock clock;
  Printed r = PrintWith(failing, clock);
  ASSERT_FALSE(r.result.has_value());
  EXPECT_EQ(r.result.error().Message(), "Failed to get RDP thumbprint: Failed to query WMI: Invalid namespace");
  // A failing query is retried until the timeout, like an invalid hash.
  EXPECT_EQ(clock.Elapsed(), std::chrono::seconds(120));
}

TEST(PrintRdpInfo, WithoutTheComputerNameBothLinesSayNone) {
  for (bool failQuery : {true, false}) {
    CertificateWmi wmi;
    wmi.before = "ABCDEF";
    // Without the injected failure, the backend simply has no computer rows.
    if (failQuery) wmi.Backend().FailQuery("Win32_ComputerSystem", Error("Access denied"));
    testing::FakeClock clock;
    Printed r = PrintWith(wmi, clock);
    ASSERT_FALSE(r.result.has_value());
    EXPECT_EQ(r.result.error().Message(), failQuery ? "Failed to get RDP subjectname: Failed to query WMI: Access denied"
                                                    : "Failed to get RDP subjectname: No RDP subjectname found.");
    // Both lines read None even though the thumbprint was valid.
    EXPECT_THAT(r.console, ElementsAre("RDPCERTIFICATE-SUBJECTNAME: None", "RDPCERTIFICATE-THUMBPRINT: None"));
  }
}

}  // namespace
}  // namespace morvath::sys::rdpinfo
