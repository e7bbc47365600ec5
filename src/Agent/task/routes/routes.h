// The task "addRoutes": host routes to the instance's link-local services on
// the primary network interface, rebuilt at every boot, followed by a
// resynchronisation of the Windows time service.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "Agent/task/task.h"
#include "Common/conversions/conversions.h"
#include "Types/error.h"
#include "Types/record.h"

namespace morvath::agent::task::routes {

// The IPv4 service addresses, in the order they are replaced: metadata, a
// further link-local endpoint, time, name service.
inline constexpr std::array<std::string_view, 4> kIpv4Destinations = {"169.254.169.254", "169.254.169.249",
                                                                      "169.254.169.123", "169.254.169.253"};

// The same four services over IPv6, in the same order. They live in the
// unique-local prefix fdd0:2264:dde8::/48 (fd00::/8 and a random 40-bit global
// ID), each interface ID echoing its IPv4 sibling's last byte. Written in
// their compressed form, which is also how they appear on the command line.
inline constexpr std::string_view kMetadataIpv6 = "fdd0:2264:dde8::254";
inline constexpr std::string_view kEndpointIpv6 = "fdd0:2264:dde8::249";
inline constexpr std::string_view kTimeServiceIpv6 = "fdd0:2264:dde8::123";
inline constexpr std::string_view kNameServiceIpv6 = "fdd0:2264:dde8::253";
inline constexpr std::array<std::string_view, 4> kIpv6Destinations = {kMetadataIpv6, kEndpointIpv6, kTimeServiceIpv6,
                                                                      kNameServiceIpv6};

// route.exe takes metrics from 1 to 9999.
inline constexpr uint32_t kMinRouteMetric = 1;
inline constexpr uint32_t kMaxRouteMetric = 9999;

inline constexpr std::string_view kRoutesError = "Encountered an error while deleting or adding routes.";

enum class IpVersion { kIPv4, kIPv6 };

// An address with its mask, as route.exe takes a destination.
struct IPNet {
  morvath::common::conversions::IP IP;
  // 4 bytes for IPv4, 16 for IPv6.
  std::vector<uint8_t> Mask;

  // The prefix length: leading one bits of the mask.
  int PrefixLength() const;
  // "169.254.169.254/32", "fdd0:2264:dde8::254/128".
  std::string String() const;
  std::string ToString() const { return String(); }
};

// The address with a host mask (32 or 128 bits set from the most significant
// bit). Any other version is a programming error that stops the process.
IPNet applyHostMask(const morvath::common::conversions::IP& ip, IpVersion version);

class Routes final : public task::Task {
 public:
  Routes() = default;
  explicit Routes(bool persistent) : IsPersistentIndicated(persistent) {}

  // Every route is added as one that Windows keeps across restarts.
  bool IsPersistentIndicated = false;

  static constexpr auto Fields() {
    return std::tuple{Field{"IsPersistentIndicated", "persistent", &Routes::IsPersistentIndicated}};
  }

  Result<TaskStatus> Execute(Util& util, const TaskStatus& previous, const Stage& stage) override;
};

Result<task::TaskList> InitializeRoutes(const TaskInputs& inputs, Util& util);

// One route.exe run; see Execute for the argument lists.
Status deleteRoute(Util& util, const IPNet& destination);
Status addRoute(Util& util, const IPNet& destination, uint32_t metric, uint32_t interfaceIndex,
                const morvath::common::conversions::IP& gateway, bool persistent);
// Runs route.exe with [-p] verb destination further... and turns its outcome
// into an error: a failed run, or (when stderrIsFailure) any standard error.
Status runRouteCommand(Util& util, bool stderrIsFailure, bool persistent, std::string_view verb,
                       const std::string& destination, const std::vector<std::string>& furtherArgs);

}  // namespace morvath::agent::task::routes
