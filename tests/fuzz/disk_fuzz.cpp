// What the disk code reads from outside the agent: the NVMe identification
// tool's output, WMI's partition associations, a drive layout and a file's
// access list as the system hands them over.
#include <algorithm>

#include "Agent/disk/mapping.h"
#include "Sys/acl/acl.h"
#include "Sys/disk/layout.h"
#include "fuzz.h"

using namespace morvath;

namespace {

bool Trimmed(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  return s.empty() || (!space(s.front()) && !space(s.back()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  const std::string_view text = fuzz::AsText(data, size);

  const auto ids = agent::disk::ParseKelbNvmeIds(text);
  for (const auto& id : ids.Ids) {
    for (const std::string* field : {&id.DiskNumber, &id.VolumeId, &id.KelbDeviceName}) {
      fuzz::Check(field->find(':') == std::string::npos, "a value stops at its colon");
      fuzz::Check(field->find('\n') == std::string::npos, "a value stays on its line");
      fuzz::Check(Trimmed(*field), "values are trimmed");
    }
  }

  // The first line as an Antecedent, the rest as a Dependent.
  const std::size_t eol = text.find('\n');
  types::Win32_LogicalDiskToPartition assoc;
  assoc.Antecedent = std::string(text.substr(0, eol));
  assoc.Dependent = eol == std::string_view::npos ? "" : std::string(text.substr(eol + 1));
  for (int disk : {0, 1, 12}) {
    if (auto parts = agent::disk::GetPartitions(disk, {assoc})) {
      for (const auto& [number, letter] : *parts) {
        fuzz::Check(number.size() >= 1 && number.size() <= 2, "partition numbers have one or two digits");
        fuzz::Check(letter.size() == 1 && letter[0] >= 'C' && letter[0] <= 'Z', "letters are C to Z");
      }
    }
  }

  const std::span<const uint8_t> bytes(data, size);
  const auto used = sys::disk::layout::CountUsedEntries(bytes);
  if (size < sys::disk::layout::kHeaderSize) {
    fuzz::Check(!used, "a layout without a whole header is an error");
  } else {
    const uint32_t count = static_cast<uint32_t>(data[4]) | static_cast<uint32_t>(data[5]) << 8 |
                           static_cast<uint32_t>(data[6]) << 16 | static_cast<uint32_t>(data[7]) << 24;
    const std::size_t held = (size - sys::disk::layout::kHeaderSize) / sys::disk::layout::kEntrySize;
    fuzz::Check(static_cast<bool>(used) == (count <= held), "a count beyond the entries held is an error");
    if (used) fuzz::Check(*used <= count, "no more used entries than counted");
  }

  if (auto aces = sys::acl::ParseAcl(bytes)) {
    for (const auto& ace : *aces)
      fuzz::Check(ace.Sid.empty() || ace.Sid.starts_with("S-1-"), "identifiers read as S-1-...");
  }
  // The same bytes as an owner and as a list, as the ownership check reads them.
  const sys::acl::SidBytes owner(data, data + std::min<size_t>(size, 68));
  if (auto security = sys::acl::ToFileSecurity({owner, true, sys::acl::AclBytes(data, data + size)})) {
    fuzz::Check(security->Owner.empty() || security->Owner.starts_with("S-1-"), "the owner reads as S-1-...");
    const auto why = sys::acl::WhyNotAdministratorsOnly("C:\\x", *security);
    fuzz::Check(!why || !why->empty(), "a refusal says why");
  }
  return 0;
}
