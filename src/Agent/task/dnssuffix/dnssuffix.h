// "setDnsSuffix": the machine-wide DNS suffix search list. The suffixes
// already in the list stay; the primary domain, the parents that domain name
// devolution would try, the "NV Domain", the connected adapters' DNS domains
// and the configured suffixes are added, each once, and the whole list is
// handed to WMI.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "Agent/task/inputs.h"
#include "Agent/task/task.h"
#include "Types/error.h"

namespace morvath::types {
class Logger;
}

namespace morvath::agent::task::dnssuffix {

// Registry places, under the local machine.
inline constexpr std::string_view kTcpipParametersKey = R"(System\CurrentControlSet\Services\Tcpip\Parameters)";
inline constexpr std::string_view kDnscacheParametersKey = R"(System\CurrentControlSet\Services\Dnscache\Parameters)";
inline constexpr std::string_view kSearchListValue = "SearchList";
inline constexpr std::string_view kDomainValue = "Domain";
inline constexpr std::string_view kNvDomainValue = "NV Domain";
inline constexpr std::string_view kUseDevolutionValue = "UseDomainNameDevolution";
inline constexpr std::string_view kDevolutionLevelValue = "DomainNameDevolutionLevel";
// The fewest labels a devolved suffix keeps when the level is not set.
inline constexpr uint64_t kDefaultDevolutionLevel = 2;

// The method that takes the list, and its answer for "done, restart needed".
inline constexpr std::string_view kAdapterConfigurationPath = R"(\\.\root\cimv2:Win32_NetworkAdapterConfiguration)";
inline constexpr std::string_view kSetSuffixMethod = "SetDNSSuffixSearchOrder";
inline constexpr uint32_t kSuccessRebootRequired = 1;

// Placeholders of a configured suffix.
inline constexpr std::string_view kRegionPlaceholder = "$REGION";
inline constexpr std::string_view kAzPlaceholder = "$AZ";

struct DnsSuffixInputs {
  std::vector<DomainSuffix> Suffixes;
  static constexpr auto Fields() { return std::tuple{Field{"Suffixes", "suffixes", &DnsSuffixInputs::Suffixes}}; }
};

// The list being built: candidates are trimmed of surrounding white space
// and lower-cased; empty ones and ones already held are dropped silently.
class SuffixList {
 public:
  // Appends the candidate unless it is dropped; a non-empty source logs
  // "Add suffix from <source>: <suffix>".
  void Add(std::string_view candidate, std::string_view source, types::Logger& logger);
  const std::vector<std::string>& Items() const { return items_; }

 private:
  std::vector<std::string> items_;
};

class DnsSuffix : public Task {
 public:
  explicit DnsSuffix(DnsSuffixInputs inputs) : inputs_(std::move(inputs)) {}
  Result<TaskStatus> Execute(Util& util, const TaskStatus& previous, const Stage& stage) override;
  const DnsSuffixInputs& Inputs() const { return inputs_; }

 private:
  DnsSuffixInputs inputs_;
};

Result<TaskList> InitializeDnsSuffix(const TaskInputs& inputs, Util& util);

// The parent domains that devolution would try for `domain`, longest first:
// each keeps at least the configured number of labels; never the domain
// itself. Empty when devolution is off, its settings cannot be read or the
// domain is malformed (logged as a warning).
std::vector<std::string> devolveDomainIntoSuffixes(Util& util, std::string_view domain);

// The pure part: the parents of `domain` with at least `level` labels, and
// never fewer than two (a final dot counts as no label). A name with an empty
// label (a dot at its start, two dots together) is malformed: the error says
// which.
Result<std::vector<std::string>> DevolvedSuffixes(std::string_view domain, uint64_t level);

}  // namespace morvath::agent::task::dnssuffix
