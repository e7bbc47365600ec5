/*
 * Builds the DNS suffix search list and writes it back through a WMI method. Execute gathers
 * candidates in a fixed order: the registry SearchList, the primary domain and its devolved
 * parents, NV Domain, each adapter's suffix, and then the configured suffixes with their region
 * and zone placeholders filled from the instance identity document. SuffixList keeps the first of
 * each normalized name, so this order becomes the final order.
 */
#include "Agent/task/dnssuffix/dnssuffix.h"

#include <algorithm>

#include "Agent/task/decode.h"
#include "Common/text/ascii.h"
#include "Common/text/join.h"
#include "Dependencies/util/util.h"
#include "Sys/imds/provider.h"
#include "Sys/registry/registry.h"
#include "Sys/wmi/provider.h"
#include "Types/format.h"
#include "Types/logger.h"
#include "Types/value.h"

namespace morvath::agent::task::dnssuffix {

namespace {

// Returns a view into s, so the caller's text must outlive it; text made only of whitespace gives
// an empty view.
std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const size_t last = s.find_last_not_of(kSpace);
  return s.substr(first, last - first + 1);
}

// Resumes the search after the inserted text, so a replacement that contains `from` is not
// rescanned and the loop ends; an empty `from` returns the text unchanged.
std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  if (from.empty()) return text;
  size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
  return text;
}

using morvath::common::text::Join;

}  // namespace

// Trims and lowercases ASCII before comparing, so " Example.COM" and "example.com" are one entry.
// Empty and repeated names are dropped, the earliest position is kept, and an empty source logs
// nothing.
void SuffixList::Add(std::string_view candidate, std::string_view source, types::Logger& logger) {
  const std::string suffix = morvath::common::text::ToLowerAscii(TrimSpace(candidate));
  if (suffix.empty() || std::find(items_.begin(), items_.end(), suffix) != items_.end()) return;
  if (!source.empty()) logger.Infof("Add suffix from %s: %s", source, suffix);
  items_.push_back(suffix);
}

// Yields exactly one task; a decoding error is returned as it came.
Result<TaskList> InitializeDnsSuffix(const TaskInputs& inputs, Util&) {
  DnsSuffixInputs decoded;
  if (auto st = DecodeInputs(inputs, decoded); !st) return Fail(st.error());
  return TaskList{std::make_shared<DnsSuffix>(std::move(decoded))};
}

// Trace for "a.b.example.com" at level 2: the label starts are 0, 2, 4 and 12. At i=1, 3 labels
// are left ("b.example.com"); at i=2, 2 are left ("example.com"); at i=3 only 1 is left and it is
// skipped. Suffixes are cut from domain, not from name, so each one keeps a final dot.
Result<std::vector<std::string>> DevolvedSuffixes(std::string_view domain, uint64_t level) {
  domain = TrimSpace(domain);
  // A final dot marks the name as complete; it ends no label of its own.
  const std::string_view name = domain.ends_with('.') ? domain.substr(0, domain.size() - 1) : domain;
  // A single label is a top-level domain, never a suffix to search.
  level = std::max<uint64_t>(level, 2);
  // Where each label starts; none of them may be empty.
  std::vector<size_t> starts;
  // An empty name records no starts and yields an empty list, not an error. A second final dot, as
  // in "example.com..", leaves start at the end and counts as two dots together.
  for (size_t start = 0; !name.empty();) {
    const size_t dot = name.find('.', start);
    if (dot == start || start == name.size())
      return Fail(Error(start == 0 ? "it starts with a dot" : "two dots stand together"));
    starts.push_back(start);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  std::vector<std::string> out;
  // Starting at 1 leaves out the full name itself, which Execute adds as the domain.
  for (size_t i = 1; i < starts.size(); ++i) {
    const uint64_t labels = starts.size() - i;
    if (labels >= level) out.emplace_back(domain.substr(starts[i]));
  }
  return out;
}

// Every failure here is logged and gives an empty list, so a broken devolution setting never fails
// the task.
std::vector<std::string> devolveDomainIntoSuffixes(Util& util, std::string_view domain) {
  types::Logger& log = *util.Logger;
  const std::string tcpip(kTcpipParametersKey);
  auto use = util.Reg->GetLocalMachineIntegerValue(tcpip, std::string(kUseDevolutionValue));
  if (!use) {
    if (use.error().IsNotExist()) {
      log.Info("Optional registry key UseDomainNameDevolution doesn't exist. Skipping domain devolution.");
    } else {
      log.Errorf("Error reading UseDomainNameDevolution TCP/IP parameter: %w", use.error());
    }
    return {};
  }
  if (use->Number != 1) {
    log.Infof("UseDomainNameDevolution set to %d.  Skipping domain devolution.", use->Number);
    return {};
  }

  uint64_t level = kDefaultDevolutionLevel;
  auto configured =
      util.Reg->GetLocalMachineIntegerValue(std::string(kDnscacheParametersKey), std::string(kDevolutionLevelValue));
  if (!configured) {
    if (!configured.error().IsNotExist()) {
      log.Errorf(
          "Failed to get DomainNameDevolutionLevel from registry. Skipping domain devolution because safe level "
          "cannot be determined. Error was: %w",
          configured.error());
      return {};
    }
    log.Infof("Optional registry key DomainNameDevolutionLevel doesn't exist. Using default devolution level of %d.",
              kDefaultDevolutionLevel);
  } else if (configured->Number > 1) {
    level = configured->Number;
    log.Infof("DomainNameDevolutionLevel set. Using devolution level of %d.", level);
  } else {
    log.ClientErrorf("DomainNameDevolutionLevel isn't a valid value: %d. Skipping domain devolution.",
                     configured->Number);
    return {};
  }
  auto suffixes = DevolvedSuffixes(domain, level);
  if (!suffixes) {
    log.Warnf(
        "Skipping domain devolution: the primary domain \"%s\" (registry value %s under HKEY_LOCAL_MACHINE\\%s) has "
        "an empty label: %s.",
        TrimSpace(domain), kDomainValue, kTcpipParametersKey, suffixes.error().Message());
    return {};
  }
  return std::move(*suffixes);
}

// A failed read of the domain, the adapters or the identity document, or a refused set, fails the
// task; SearchList and NV Domain errors are only logged.
Result<TaskStatus> DnsSuffix::Execute(Util& util, const TaskStatus&, const Stage&) {
  types::Logger& log = *util.Logger;
  const std::string tcpip(kTcpipParametersKey);
  log.Info("Add DNS suffixes.");

  SuffixList list;
  auto searchList = util.Reg->GetLocalMachineStringValue(tcpip, std::string(kSearchListValue));
  if (!searchList) {
    if (searchList.error().IsNotExist()) {
      log.Info("Optional registry key SearchList doesn't exist. Creating new suffix list.");
    } else {
      log.Errorf("Error reading SearchList TCP/IP parameter: %w", searchList.error());
    }
  } else {
    // Entries are split on commas and added with no source, so existing names are not logged one
    // by one, and Add drops the empty entries.
    std::string_view rest = searchList->Text;
    for (;;) {
      const size_t comma = rest.find(',');
      list.Add(rest.substr(0, comma), "", log);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  log.Infof("Current suffix list: %s", Join(list.Items(), ", "));

  auto domain = util.Reg->GetLocalMachineStringValue(tcpip, std::string(kDomainValue));
  if (!domain) return Fail(Errorf("Failed to get the domain: %w ", domain.error()));
  list.Add(domain->Text, "domain", log);
  for (const auto& parent : devolveDomainIntoSuffixes(util, domain->Text)) list.Add(parent, "domain devolution", log);

  std::string nvDomain;
  if (auto nv = util.Reg->GetLocalMachineStringValue(tcpip, std::string(kNvDomainValue)); nv) {
    nvDomain = nv->Text;
  } else if (nv.error().IsNotExist()) {
    log.Info("Optional registry key NV Domain doesn't exist.");
  } else {
    log.Errorf("Error reading NV Domain TCP/IP parameter: %w", nv.error());
  }
  // Added even when unread, because Add ignores empty text.
  list.Add(nvDomain, "NV Domain", log);

  auto adapters = util.Wmi->GetDNSDomain();
  if (!adapters) return Fail(Errorf("Failed to get domains for network interface cards: %w ", adapters.error()));
  for (const auto& adapter : *adapters)
    list.Add(adapter.Suffix, Sprintf("network interface card with GUID '%s'", adapter.SourceAdapterGuid), log);

  // Fetched even when no suffixes are configured, so an unreachable document fails the task
  // regardless.
  auto document = util.Imds->GetInstanceIdentityDocument();
  if (!document) return Fail(Errorf("Failed to get the instance identity document: %w", document.error()));
  for (const auto& configured : inputs_.Suffixes) {
    std::string suffix = ReplaceAll(configured.str(), kRegionPlaceholder, (*document)->Region);
    suffix = ReplaceAll(std::move(suffix), kAzPlaceholder, (*document)->AvailabilityZone);
    list.Add(suffix, "agent configuration file", log);
  }

  // The whole list goes to the method as a single array argument.
  Value::Array suffixes;
  for (const auto& s : list.Items()) suffixes.push_back(Value::String(s));
  if (auto st = util.Wmi->InvokeWmiMethod(log, std::string(kAdapterConfigurationPath), std::string(kSetSuffixMethod),
                                          {Value::MakeArray(std::move(suffixes))});
      !st) {
    // The method answers 1 when the list is set and takes full effect after a
    // restart; every other answer is a refusal.
    if (morvath::sys::wmi::MethodReturnValue(st.error()) != kSuccessRebootRequired)
      return Fail(Errorf("Failed to set the suffix list: %w ", st.error()));
  }
  log.Info("Finished adding DNS suffixes in search list.");
  return TaskStatus::Success;
}

}  // namespace morvath::agent::task::dnssuffix
