/*
 * Tests that Management trusts a file only when the API reports result 0 together with a signer
 * equal to the configured one. The fake API returns one preset verdict and records every path it
 * is asked about. That record shows which paths were refused before any system call, and how a
 * UTF-8 path arrives as UTF-16. A last test covers the shared FakeTrustManager helper.
 */
#include "Sys/trust/trust.h"

#include <gtest/gtest.h>

#include "TestSupport/fake_trust.h"

namespace morvath::sys::trust {
namespace {

// Every Verify call answers with the same preset verdict; `asked` keeps the paths in call order.
struct FakeTrustApi : TrustApi {
  Verdict verdict;
  std::vector<std::u16string> asked;
  Verdict Verify(const std::u16string& path) override {
    asked.push_back(path);
    return verdict;
  }
};

TEST(TrustTest, OnlyAVerifiedSignatureOfTheExpectedSignerIsTrusted) {
  struct Case {
    const char* name;
    std::string expected;
    int32_t result;
    std::optional<std::string> signer;
    bool trusted;
  };
  // The signer comparison is exact and case-sensitive. A signer that differs only in case, a
  // missing signer, a non-zero result or an empty expected name each gives false.
  const Case cases[] = {
      {"verified, expected signer", "Ductel Corporation", 0, "Ductel Corporation", true},
      {"verified, another signer", "Ductel Corporation", 0, "Mallory Ltd", false},
      {"verified, signer differs in case", "Ductel Corporation", 0, "ductel corporation", false},
      {"verified, signer unknown", "Ductel Corporation", 0, std::nullopt, false},
      {"not signed", "Ductel Corporation", static_cast<int32_t>(0x800B0100), std::nullopt, false},
      {"tampered", "Ductel Corporation", static_cast<int32_t>(0x80096010), "Ductel Corporation", false},
      {"no expected signer configured", "", 0, "Ductel Corporation", false},
  };
  for (const auto& c : cases) {
    auto api = std::make_shared<FakeTrustApi>();
    // Each case gets a fresh fake, so no verdict or recorded path leaks between cases.
    api->verdict = {c.result, c.signer};
    Management trust(c.expected, api);
    EXPECT_EQ(trust.VerifySignature("C:\\tmp\\installer.msi"), c.trusted) << c.name;
  }
}

TEST(TrustTest, PathsThatCannotReachTheSystemAreNotTrusted) {
  auto api = std::make_shared<FakeTrustApi>();
  api->verdict = {0, "S"};
  Management trust("S", api);
  // The length of 10 keeps the embedded NUL that the literal would otherwise end at. Such a path
  // is refused before the API is asked, so `asked` stays empty.
  EXPECT_FALSE(trust.VerifySignature(std::string("C:\\a\0b.exe", 10)));
  EXPECT_TRUE(api->asked.empty());
  // The ü takes two bytes in UTF-8 but reaches the API as one UTF-16 unit.
  EXPECT_TRUE(trust.VerifySignature("C:\\ü\\a.exe"));
  EXPECT_EQ(api->asked.back(), u"C:\\ü\\a.exe");
}

TEST(FakeTrustManagerTest, TrustsOnlyWhatItIsTold) {
  testing::FakeTrustManager fake;
  fake.Trust("C:\\ok.msi");
  EXPECT_TRUE(fake.VerifySignature("C:\\ok.msi"));
  EXPECT_FALSE(fake.VerifySignature("C:\\other.msi"));
  EXPECT_EQ(fake.Calls("VerifySignature").size(), 2u);
}

}  // namespace
}  // namespace morvath::sys::trust
