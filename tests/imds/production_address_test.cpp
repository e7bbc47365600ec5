// The production client, fixed address and all, against the fake metadata
// server. This may only ever run inside the network namespace that
// netns_test.sh makes, where 169.254.169.254 is an address of the namespace's
// only interface, its loopback. Before any request it checks that it is
// there; otherwise it refuses.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Common/process/env.h"
#include "Sys/imds/imds_provider.h"
#include "Sys/imds/winhttp_client_win.h"
#include "default_user_data.h"

namespace morvath::sys::imds {
namespace {

// Why this process is not inside the test namespace; empty when it is.
std::string NotInsideTestNamespace() {
  if (morvath::common::process::GetEnv("MORVATH_IMDS_NETNS_MARKER").value_or("") != "inside-morvath-test-namespace")
    return "the namespace marker is not set (run through tests/imds/netns_test.sh)";

  ULONG size = 16 * 1024;
  std::vector<unsigned char> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int i = 0; i < 4 && rc == ERROR_BUFFER_OVERFLOW; ++i) {
    buf.resize(size);
    rc = ::GetAdaptersAddresses(AF_INET, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                                nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  if (rc != NO_ERROR) return "cannot list the network adapters: error " + std::to_string(rc);

  bool metadataAddressIsLocal = false;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
    if (a->IfType != IF_TYPE_SOFTWARE_LOOPBACK)
      return "a network adapter other than the loopback is present: the machine's own network is reachable";
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(u->Address.lpSockaddr);
      if (sin->sin_family == AF_INET && sin->sin_addr.s_addr == htonl(0xA9FEA9FE)) metadataAddressIsLocal = true;
    }
  }
  if (!metadataAddressIsLocal) return "169.254.169.254 is not an address of the loopback";
  return {};
}

TEST(ProductionAddress, TheProductionClientReachesTheFakeServerInsideTheNamespace) {
  const std::string why = NotInsideTestNamespace();
  ASSERT_EQ(why, "") << "refusing to contact 169.254.169.254";

  // The server at the address must be the one the script started.
  const std::string nonce = morvath::common::process::GetEnv("MORVATH_IMDS_NETNS_NONCE").value_or("");
  ASSERT_GE(nonce.size(), 16u);
  {
    auto http = NewWinHttpClient();
    auto req = NewRequest("GET", std::string(kMetadataHost), kMetadataPort, "/morvath-test/nonce");
    ASSERT_TRUE(req);
    auto resp = http->Do(*req);
    ASSERT_TRUE(resp) << resp.error().Message();
    ASSERT_EQ(resp->StatusCode, 200);
    auto body = resp->Body->ReadAll();
    ASSERT_TRUE(body);
    ASSERT_EQ(*body, nonce) << "another server answers at 169.254.169.254";
  }

  auto c = NewProvider();
  EXPECT_EQ(c->IsInitialized(), true);
  TextReply id = c->GetMetaData("instance-id");
  ASSERT_TRUE(id.ok()) << id.Err->Message();
  EXPECT_EQ(id.Value, "i-0123456789");
  TextReply ip = c->GetMetaData("/local-ipv4");
  ASSERT_TRUE(ip.ok()) << ip.Err->Message();
  EXPECT_EQ(ip.Value, "192.0.2.3");
  BytesReply ud = c->GetUserData();
  ASSERT_TRUE(ud.ok()) << ud.Err->Message();
  EXPECT_EQ(ud.Value, kDefaultUserData);
  auto doc = c->GetInstanceIdentityDocument();
  ASSERT_TRUE(doc) << doc.error().Message();
  EXPECT_EQ((*doc)->Region, "region-1");
  EXPECT_FALSE(c->IsDisabled());
}

}  // namespace
}  // namespace morvath::sys::imds
