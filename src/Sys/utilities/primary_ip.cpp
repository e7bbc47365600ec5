/*
 * Finds the primary IPv4 address. It reads the /local-ipv4 metadata item first and falls back to
 * the WMI primary-adapter configuration when the service is disabled, the request fails or the
 * answer does not parse. Each result sets exactly one of Address, Ambiguity or Failure. A fallback
 * is logged once: at Info when the service is disabled, and at Error when it failed.
 */
#include "Sys/utilities/primary_ip.h"

#include "Types/format.h"

namespace morvath::sys::utilities {

namespace {

PrimaryIp FromAdapter(morvath::sys::wmi::Provider& wmi) {
  auto config = wmi.GetPrimaryAdapterConfiguration();
  if (!config) return {.Failure = Errorf("Failed to get the primary network adapter configuration: %w", config.error())};
  if (!config->PrimaryIp) return {.Failure = Error("Didn't find a potential primary IP address.")};
  // Two or more private addresses make the result Ambiguity and not Address, even though PrimaryIp
  // is set.
  if (config->PrivateIps.size() >= 2)
    return {.Ambiguity = Error(
                "Primary IP address cannot be determined because primary network interface has more than one private "
                "address.")};
  return {.Address = config->PrimaryIp};
}

}  // namespace

PrimaryIp GetPrimaryIpAddress(morvath::sys::imds::Provider& imds, morvath::sys::wmi::Provider& wmi, types::Logger& logger) {
  if (imds.IsDisabled()) {
    logger.Info("Getting primary IP from WMI because IMDS is disabled.");
    return FromAdapter(wmi);
  }
  // The item path comes from kLocalIpv4Item.
  auto reply = imds.GetMetaData(std::string(kLocalIpv4Item));
  Error imdsError;
  // A failed reply carries its error in Err; that error is only used for the log line below.
  if (!reply.ok()) {
    imdsError = Errorf("Failed to get the primary IP address from IMDS: %w", *reply.Err);
  } else if (auto ip = morvath::common::conversions::ParseIP(reply.Value)) {
    return {.Address = *ip};
  } else {
    imdsError = Errorf("Unable to parse IP address from IMDS: %s", reply.Value);
  }
  // The metadata error is logged and then dropped; the result comes from WMI alone.
  logger.Errorf("Fall back to get primary IP from WMI due to IMDS failure. %v", imdsError);
  return FromAdapter(wmi);
}

}  // namespace morvath::sys::utilities
