/*
 * Runs the route-replacement task. Execute reads the primary interface index and its metric
 * through WMI, clamps the metric into route.exe's range, and turns the fixed IPv4 and IPv6
 * destination texts into host-masked IPNet values. It deletes every destination's route, then adds
 * each one back on that interface, all through runRouteCommand, which builds one route.exe command
 * line and maps its outcome to a Status. Failures at single destinations are logged and gathered
 * into one final error. The time resync is started after the route commands whatever their
 * outcome.
 */
#include "Agent/task/routes/routes.h"

#include <bit>
#include <memory>
#include <optional>
#include <utility>

#include "Agent/task/decode.h"
#include "Common/config/paths.h"
#include "Common/process/stop.h"
#include "Common/text/ascii.h"
#include "Dependencies/util/util.h"
#include "Sys/wmi/provider.h"
#include "Types/format.h"
#include "Types/logger.h"
#include "Types/runner.h"

namespace morvath::agent::task::routes {

namespace {

// On-link routes: the gateway is the unspecified address of the family.
morvath::common::conversions::IP UnspecifiedGateway(IpVersion version) {
  return *morvath::common::conversions::ParseIP(version == IpVersion::kIPv4 ? "0.0.0.0" : "::");
}

// Parses every text in order and gives each a full host mask, so the result has one IPNet per text
// in the same order; the four IPv4 texts give four /32 networks.
std::vector<IPNet> HostDestinations(const auto& texts, IpVersion version) {
  std::vector<std::string> all(texts.begin(), texts.end());
  std::vector<IPNet> out;
  for (const auto& ip : morvath::common::conversions::ParseIPs(all)) {
    // The texts are constants of this file; one that does not parse is a
    // fault of the build, not of the machine.
    if (!ip) morvath::common::process::Panic("invalid route destination constant");
    out.push_back(applyHostMask(*ip, version));
  }
  return out;
}

// Warns whenever it changes the metric: 0 becomes 1, 10000 becomes 9999, and 25 stays 25.
uint32_t ClampMetric(types::Logger& log, uint32_t metric) {
  if (metric < kMinRouteMetric) {
    log.Warn("The route.exe program can't accept a route metric less than 1. Changing the route metric to 1.");
    return kMinRouteMetric;
  }
  if (metric > kMaxRouteMetric) {
    log.Warn("The route.exe program can't accept a route metric greater than 9999. Changing the route metric to 9999.");
    return kMaxRouteMetric;
  }
  return metric;
}

}  // namespace

// Counts leading one bits byte by byte and stops after the first byte that is not 0xFF: FF FF FF
// 00 gives 8+8+8+0 = 24, and FF FF F0 00 gives 8+8+4 = 20, with the loop ending at the F0 byte.
int IPNet::PrefixLength() const {
  int ones = 0;
  for (uint8_t b : Mask) {
    ones += std::countl_one(b);
    if (b != 0xFF) break;
  }
  return ones;
}

std::string IPNet::String() const { return IP.ToString() + "/" + std::to_string(PrefixLength()); }

IPNet applyHostMask(const morvath::common::conversions::IP& ip, IpVersion version) {
  switch (version) {
    case IpVersion::kIPv4:
      return IPNet{ip, std::vector<uint8_t>(4, 0xFF)};
    case IpVersion::kIPv6:
      return IPNet{ip, std::vector<uint8_t>(16, 0xFF)};
  }
  morvath::common::process::Panic("unknown IpVersion enum value");
}

// Decodes the inputs into a fresh Routes and returns it as the only task; a decoding failure
// returns the wrapped error and no task.
Result<task::TaskList> InitializeRoutes(const TaskInputs& inputs, Util&) {
  auto routes = std::make_shared<Routes>();
  if (auto st = DecodeInputs(inputs, *routes); !st)
    return Fail(Errorf("Failed to unmarshal the inputs for addRoutes task: %w", st.error()));
  return task::TaskList{std::move(routes)};
}

Result<TaskStatus> Routes::Execute(Util& util, const TaskStatus&, const Stage&) {
  types::Logger& log = *util.Logger;
  log.Info("Adding routes.");

  auto nic = util.Wmi->GetPrimaryNic();
  // Written before the answer is looked at: a failed lookup shows index 0.
  log.Infof("Routes will be added to Network Interface Card (NIC) at interface index '%d'", nic.value_or(0));
  // A failed interface lookup, a failed configuration lookup or a missing metric returns before
  // any route.exe run.
  if (!nic) return Fail(nic.error());
  const uint32_t interfaceIndex = *nic;

  auto adapter = util.Wmi->GetPrimaryAdapterConfiguration();
  if (!adapter) return Fail(adapter.error());
  if (!adapter->Metric) return Fail(Error("Primary network interface metric not available."));

  log.Infof("The interface route metric is '%d'.", *adapter->Metric);
  const uint32_t metric = ClampMetric(log, *adapter->Metric);

  const std::vector<IPNet> v4 = HostDestinations(kIpv4Destinations, IpVersion::kIPv4);
  const std::vector<IPNet> v6 = HostDestinations(kIpv6Destinations, IpVersion::kIPv6);
  // All eight destinations, IPv4 first, so every delete runs before any add; v4 and v6 stay
  // separate for the add passes, which need a gateway per family.
  std::vector<IPNet> all = v4;
  all.insert(all.end(), v6.begin(), v6.end());

  // A failure at one destination is logged and remembered, but the loops go on, so every other
  // destination is still deleted and added.
  bool failed = false;
  for (const IPNet& destination : all) {
    if (auto st = deleteRoute(util, destination); !st) {
      log.Errorf("Error deleting route for destination `%s`: %+v", destination.String(), st.error());
      failed = true;
    }
  }
  const std::pair<const std::vector<IPNet>*, IpVersion> passes[] = {{&v4, IpVersion::kIPv4}, {&v6, IpVersion::kIPv6}};
  for (const auto& [destinations, version] : passes) {
    const morvath::common::conversions::IP gateway = UnspecifiedGateway(version);
    for (const IPNet& destination : *destinations) {
      if (auto st = addRoute(util, destination, metric, interfaceIndex, gateway, IsPersistentIndicated); !st) {
        log.Errorf("Failed to add network route with destination '%s': %+v", destination.IP.ToString(), st.error());
        failed = true;
      }
    }
  }

  log.Info("Resyncing w32tm");
  {
    // Not waited for; the command (and with it the process handles) goes
    // when this block ends, and the tool finishes on its own.
    types::Command resync = types::Command::New(morvath::common::config::Paths().W32tmExe, {"/resync", "/rediscover"});
    if (auto st = util.Runner->Start(resync); !st) log.Warnf("Error resyncing w32tm: %v", st.error());
  }
  log.Info("Finished adding routes.");

  // Route failures give one fixed message, and the detail for each destination is only in the log.
  if (failed) return Fail(Error(std::string(kRoutesError)));
  return TaskStatus::Success;
}

Status deleteRoute(Util& util, const IPNet& destination) {
  // A route that is not there makes route.exe complain; only a failed run counts.
  return runRouteCommand(util, false, false, "DELETE", destination.String(), {});
}

Status addRoute(Util& util, const IPNet& destination, uint32_t metric, uint32_t interfaceIndex,
                const morvath::common::conversions::IP& gateway, bool persistent) {
  return runRouteCommand(util, true, persistent, "ADD", destination.String(),
                         {gateway.ToString(), "METRIC", std::to_string(metric), "IF", std::to_string(interfaceIndex)});
}

Status runRouteCommand(Util& util, bool stderrIsFailure, bool persistent, std::string_view verb,
                       const std::string& destination, const std::vector<std::string>& furtherArgs) {
  types::Logger& log = *util.Logger;
  log.Infof("Running '%v' route command with destination '%v'", verb, destination);

  std::vector<std::string> args;
  if (persistent) {
    args.emplace_back("-p");
    log.Info("Adding a persistent route.");
  }
  args.emplace_back(verb);
  args.push_back(destination);
  args.insert(args.end(), furtherArgs.begin(), furtherArgs.end());

  types::Command command = types::Command::New(morvath::common::config::Paths().RouteExe, std::move(args));
  types::RunOutput out = util.Runner->Run(command);
  // A run error always fails; output on standard error fails only when stderrIsFailure is set,
  // which addRoute sets and deleteRoute does not.
  const bool failed = out.Err.has_value() || (stderrIsFailure && !out.Stderr.empty());
  if (!failed) return Ok();

  std::string suffix;
  if (!out.Stdout.empty()) suffix += "\nStdout from route.exe: " + out.Stdout;
  if (!out.Stderr.empty()) suffix += "\nStderr from route.exe: " + out.Stderr;
  const std::string lowerVerb = morvath::common::text::ToLowerAscii(verb);
  if (out.Err)
    return Fail(Errorf("Failed to %s route for destination '%v': %w%s", lowerVerb, destination, *out.Err, suffix));
  return Fail(Errorf("Failed to %s route for destination '%v'.%s", lowerVerb, destination, suffix));
}

}  // namespace morvath::agent::task::routes
