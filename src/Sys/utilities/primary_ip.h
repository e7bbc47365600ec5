// The instance's primary private IPv4 address: from the metadata service
// when it can, from the primary network adapter otherwise.
#pragma once

#include <optional>
#include <string_view>

#include "Common/conversions/conversions.h"
#include "Sys/imds/provider.h"
#include "Sys/wmi/provider.h"
#include "Types/error.h"
#include "Types/logger.h"

namespace morvath::sys::utilities {

inline constexpr std::string_view kLocalIpv4Item = "/local-ipv4";

// Exactly one of the three is set.
struct PrimaryIp {
  // The address (16-byte form).
  std::optional<morvath::common::conversions::IP> Address{};
  // The primary adapter has several private addresses: worth reporting at
  // the ClientError level only.
  MaybeError Ambiguity{};
  MaybeError Failure{};
};

PrimaryIp GetPrimaryIpAddress(morvath::sys::imds::Provider& imds, morvath::sys::wmi::Provider& wmi, types::Logger& logger);

}  // namespace morvath::sys::utilities
