/*
 * Tests GetPrimaryIpAddress with a fake metadata service that records its calls, a fake logger,
 * and AdapterWmi, a fake WMI provider whose configuration each case sets and whose calls are
 * counted. The first test shows that a good metadata answer is used without touching WMI or the
 * log. The second runs three metadata outcomes against four adapter states.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Sys/utilities/primary_ip.h"
#include "TestSupport/fake_imds.h"
#include "TestSupport/fake_logger.h"
#include "TestSupport/fake_wmi.h"

namespace morvath::sys::utilities {
namespace {

using morvath::common::conversions::IP;
using morvath::common::conversions::ParseIP;
using types::LogKind;

class AdapterWmi : public testing::FakeWmiProvider {
 public:
  // Starts as an empty configuration; each case replaces it, including with a failure.
  Result<morvath::sys::wmi::AdapterConfiguration> config = morvath::sys::wmi::AdapterConfiguration{};
  int calls = 0;
  Result<morvath::sys::wmi::AdapterConfiguration> GetPrimaryAdapterConfiguration() override {
    ++calls;
    return config;
  }
};

// Parses each text into PrivateIps and makes the first one PrimaryIp. An empty list leaves
// PrimaryIp unset, which is the not-found case. Every text must parse, because the parse result is
// dereferenced.
morvath::sys::wmi::AdapterConfiguration WithPrivate(std::vector<std::string> ips) {
  morvath::sys::wmi::AdapterConfiguration c;
  for (const auto& s : ips) c.PrivateIps.push_back(*ParseIP(s));
  if (!c.PrivateIps.empty()) c.PrimaryIp = c.PrivateIps.front();
  return c;
}

TEST(GetPrimaryIpAddress, TakesTheMetadataServicesAnswer) {
  testing::FakeImds imds;
  imds.MetaData["/local-ipv4"] = "192.0.2.5";
  AdapterWmi wmi;
  testing::FakeLogger logger;
  auto r = GetPrimaryIpAddress(imds, wmi, logger);
  ASSERT_TRUE(r.Address.has_value());
  EXPECT_EQ(r.Address->ToString(), "192.0.2.5");
  // Even an IPv4 answer is held in its 16-byte form.
  EXPECT_EQ(r.Address->bytes.size(), 16u);
  EXPECT_TRUE(r.Address->Is4());
  EXPECT_FALSE(r.Ambiguity || r.Failure);
  EXPECT_EQ(wmi.calls, 0);
  // The disabled check comes before the item is fetched, and nothing else is asked.
  EXPECT_THAT(imds.Calls, ::testing::ElementsAre("IsDisabled", "GetMetaData /local-ipv4"));
  EXPECT_EQ(logger.Lines().size(), 0u);
}

TEST(GetPrimaryIpAddress, FallsBackToThePrimaryAdapter) {
  const std::string fallback = "Fall back to get primary IP from WMI due to IMDS failure. ";
  const struct {
    const char* name;
    bool disabled;
    std::optional<std::string> answer;  // nullopt: the request fails
    std::string logged;                 // the line that explains the fallback
  } sources[] = {
      {"disabled", true, "192.0.2.99", "Info: Getting primary IP from WMI because IMDS is disabled."},
      {"request failed", false, std::nullopt,
       "Error: " + fallback + "Failed to get the primary IP address from IMDS: connection refused"},
      {"not an address", false, "<html>", "Error: " + fallback + "Unable to parse IP address from IMDS: <html>"},
  };
  for (const auto& src : sources) {
    SCOPED_TRACE(src.name);
    testing::FakeImds imds;
    imds.Disabled = src.disabled;
    if (src.answer) imds.MetaData["/local-ipv4"] = *src.answer;
    else imds.MetaDataErrors.emplace("/local-ipv4", Error("connection refused"));
    AdapterWmi wmi;
    testing::FakeLogger logger;

    // A single private address gives a plain Address from the adapter.
    wmi.config = WithPrivate({"192.0.2.9"});
    auto one = GetPrimaryIpAddress(imds, wmi, logger);
    ASSERT_TRUE(one.Address.has_value());
    EXPECT_EQ(one.Address->ToString(), "192.0.2.9");
    // Only the first call's log is checked; later calls in the same loop append to the same
    // logger.
    EXPECT_EQ(logger.Dump(), src.logged + "\n");

    // Two private addresses give Ambiguity, with neither Address nor Failure set.
    wmi.config = WithPrivate({"192.0.2.9", "192.0.2.10"});
    auto two = GetPrimaryIpAddress(imds, wmi, logger);
    EXPECT_FALSE(two.Address || two.Failure);
    ASSERT_TRUE(two.Ambiguity.has_value());
    EXPECT_EQ(two.Ambiguity->Message(),
              "Primary IP address cannot be determined because primary network interface has more than one private "
              "address.");

    // No addresses leave PrimaryIp unset, which gives Failure.
    wmi.config = WithPrivate({});
    auto none = GetPrimaryIpAddress(imds, wmi, logger);
    EXPECT_FALSE(none.Address || none.Ambiguity);
    ASSERT_TRUE(none.Failure.has_value());
    EXPECT_EQ(none.Failure->Message(), "Didn't find a potential primary IP address.");

    // A failed WMI call becomes a Failure whose message wraps the provider's error.
    wmi.config = Fail(Error("primary network adapter not found"));
    auto failed = GetPrimaryIpAddress(imds, wmi, logger);
    EXPECT_FALSE(failed.Address || failed.Ambiguity);
    ASSERT_TRUE(failed.Failure.has_value());
    EXPECT_EQ(failed.Failure->Message(),
              "Failed to get the primary network adapter configuration: primary network adapter not found");
  }
}

}  // namespace
}  // namespace morvath::sys::utilities
