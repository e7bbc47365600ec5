/*
 * Joins the instance metadata's block-device mapping with the disks that WMI lists and the records
 * of the NVMe identification tool. GetDiskInfo reads all three, then MapDevices sorts the disks by
 * number and sorts each disk into one of three kinds. A block-store NVMe disk is matched by the
 * tool's device name, and an instance-store NVMe disk gets a new "nvmeSsd" entry. Any other disk
 * fills the first free entry, or the entry its SCSI target id names. An entry that two disks claim
 * is cleared and remembered, so neither disk is filed under it. The partition helpers read
 * Win32_LogicalDiskToPartition rows to pair partitions with drive letters.
 */
#include "Agent/disk/mapping.h"

#include <algorithm>
#include <charconv>
#include <iostream>
#include <utility>

#include "Common/algorithm/algorithm.h"
#include "Common/config/paths.h"
#include "Types/format.h"
#include "Common/text/ascii.h"
#include "Common/text/trim.h"
#include "Sys/acl/acl.h"
#include "Sys/imds/provider.h"
#include "Sys/wmi/provider.h"
#include "Types/acl_manager.h"
#include "Types/filesystem.h"
#include "Types/logger.h"
#include "Types/runner.h"

namespace morvath::agent::disk {

namespace {

namespace text = morvath::common::text;

using morvath::common::text::TrimSpace;

// Always gives at least one piece: empty input gives one empty piece, and a trailing separator
// gives a trailing empty piece ("a\nb\n" gives "a", "b", "").
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (std::size_t start = 0;;) {
    const std::size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

// Compares ASCII-lowercased copies, so "nvme" finds "NVMe"; an empty needle always matches.
bool ContainsFold(std::string_view haystack, std::string_view needle) {
  return text::ToLowerAscii(haystack).find(text::ToLowerAscii(needle)) != std::string::npos;
}

bool HasPrefixFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && text::EqualFold(s.substr(0, prefix.size()), prefix);
}

// The number for sorting: a text that is no number counts as 0.
int64_t SortNumber(std::string_view deviceId) {
  // DiskNumber fails on text that is not a whole decimal number, so such disks sort together with
  // disk 0; the callers' stable sorts then keep their input order.
  auto n = DiskNumber(deviceId);
  return n ? *n : 0;
}

// A new entry for a disk the metadata does not name.
DeviceMapping NewEntry(std::string device, std::string deviceName, std::string deviceId, bool ephemeral) {
  DeviceMapping m;
  m.Device = std::move(device);
  m.DeviceName = std::move(deviceName);
  m.DeviceId = std::move(deviceId);
  m.Ephemeral = ephemeral;
  return m;
}

// Reads 1 or 2 digits at `pos`; the position after them, or npos.
std::size_t ReadSmallNumber(std::string_view s, std::size_t pos, std::string& out) {
  std::size_t end = pos;
  while (end < s.size() && end - pos < 3 && s[end] >= '0' && s[end] <= '9') ++end;
  if (end == pos || end - pos > 2) return std::string_view::npos;
  out = std::string(s.substr(pos, end - pos));
  return end;
}

// DeviceID="Disk #<1-2 digits>, Partition #<1-2 digits>" in an Antecedent.
bool ParseAntecedent(std::string_view s, std::string& disk, std::string& partition) {
  constexpr std::string_view kDisk = "DeviceID=\"Disk #";
  constexpr std::string_view kPartition = ", Partition #";
  // Every occurrence of the disk marker is tried in turn. A failed attempt may already have
  // overwritten `disk` or `partition`, so the outputs only count when this returns true.
  for (std::size_t at = s.find(kDisk); at != std::string_view::npos; at = s.find(kDisk, at + 1)) {
    std::size_t pos = ReadSmallNumber(s, at + kDisk.size(), disk);
    if (pos == std::string_view::npos || s.substr(pos, kPartition.size()) != kPartition) continue;
    pos = ReadSmallNumber(s, pos + kPartition.size(), partition);
    // The closing quote must follow the partition digits directly: `#1"` is accepted, while `#1x`
    // and text that ends after the digits are not.
    if (pos == std::string_view::npos || pos >= s.size() || s[pos] != '"') continue;
    return true;
  }
  return false;
}

// DeviceID="<C to Z>:" in a Dependent.
std::optional<std::string> ParseDependentLetter(std::string_view s) {
  constexpr std::string_view kId = "DeviceID=\"";
  for (std::size_t at = s.find(kId); at != std::string_view::npos; at = s.find(kId, at + 1)) {
    const std::size_t p = at + kId.size();
    // `p + 2 < s.size()` keeps all three reads in range. Lowercase letters and A or B never match,
    // so such a row gives no letter.
    if (p + 2 < s.size() && s[p] >= 'C' && s[p] <= 'Z' && s[p + 1] == ':' && s[p + 2] == '"')
      return std::string(1, s[p]);
  }
  return std::nullopt;
}

}  // namespace

std::string DeviceMapping::String() const { return morvath::common::algorithm::StructToString(*this); }

std::string DiskNumberText(std::string_view deviceId) {
  // Only the first prefix is removed, and any text before it is kept: "\\.\PHYSICALDRIVE3" gives
  // "3", and "disk3" is returned unchanged.
  const std::size_t at = deviceId.find(kPhysicalDrivePrefix);
  if (at == std::string_view::npos) return std::string(deviceId);
  return std::string(deviceId.substr(0, at)) + std::string(deviceId.substr(at + kPhysicalDrivePrefix.size()));
}

Result<int64_t> DiskNumber(std::string_view deviceId) {
  const std::string t = DiskNumberText(deviceId);
  int64_t n = 0;
  // from_chars accepts a leading '-' but not '+' or spaces. The end check rejects trailing text
  // such as "3a", and the empty check rejects "".
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (ec != std::errc() || end != t.data() + t.size() || t.empty())
    return Fail(Errorf("strconv.Atoi: parsing %q: invalid syntax", t));
  return n;
}

Result<std::vector<DeviceMapping>> GetBlockDeviceMapping(morvath::sys::imds::Provider& imds) {
  // The listing names one key per line; each key's own path then gives its device name.
  auto keys = imds.GetMetaData(std::string(kBlockDeviceMappingPath));
  if (keys.Err) return Fail(*keys.Err);
  std::vector<DeviceMapping> out;
  for (std::string_view key : Split(keys.Value, '\n')) {
    // An empty piece (a trailing line feed) names no key; asking for it
    // would read the listing itself as a device name.
    if (key == kSkippedMappingKey || key.empty()) continue;
    auto value = imds.GetMetaData(std::string(kBlockDeviceMappingPath) + "/" + std::string(key));
    // A single failed read fails the whole mapping; no partial list is returned.
    if (value.Err) return Fail(*value.Err);
    DeviceMapping m;
    m.Device = std::string(key);
    m.DeviceName = value.Value;
    out.push_back(std::move(m));
  }
  return out;
}

KelbNvmeIds ParseKelbNvmeIds(std::string_view output) {
  KelbNvmeIds out;
  // Trimming the whole output removes leading and trailing blank lines; the check on the next line
  // skips blank lines inside it.
  for (std::string_view line : Split(TrimSpace(output), '\n')) {
    if (TrimSpace(line).empty()) continue;
    // Splits at every ':' but uses only the second piece, so "Device Name: a:b" gives the value
    // "a".
    const auto parts = Split(line, ':');
    if (parts.size() < 2) {
      out.Err = Error("Kelbnvme-id key/value mapping is malformed.");
      return out;
    }
    const std::string_view key = TrimSpace(parts[0]);
    const std::string value(TrimSpace(parts[1]));
    // A "Disk Number" line opens a new record whose other fields are empty.
    if (key == "Disk Number") {
      out.Ids.push_back(KelbNvmeId{value, "", ""});
      continue;
    }
    // The pointer to member picks the field the line fills; lines with any other key are ignored.
    std::string KelbNvmeId::*field = nullptr;
    if (key == "Volume ID") field = &KelbNvmeId::VolumeId;
    else if (key == "Device Name") field = &KelbNvmeId::KelbDeviceName;
    else continue;
    // A Volume ID or Device Name before any Disk Number, or a second one in the same block, stops
    // the parse. The records read so far are kept next to the error.
    if (out.Ids.empty() || !(out.Ids.back().*field).empty()) {
      out.Err = Error("Kelbnvme-id output is malformed");
      return out;
    }
    out.Ids.back().*field = value;
  }
  return out;
}

KelbNvmeIds GetKelbNvmeIds(types::Runner& runner, types::Logger& logger, types::FileSystem& files,
                           types::AclManager& acl, bool verbose) {
  const auto& paths = morvath::common::config::Paths();
  std::string tool;
  auto shared = files.Stat(paths.SharedNvmeIdToolPath);
  if (shared) {
    // The shared copy runs as the local system account: only a copy that no
    // ordinary account can replace, in a folder where none can plant one,
    // is used.
    auto owned = morvath::sys::acl::CheckAdministratorsOnly(acl, paths.SharedNvmeIdToolPath);
    if (owned) tool = paths.SharedNvmeIdToolPath;
    else
      logger.Warnf("Not using the Velk NVMe drivers kelbnvme-id.exe program, as accounts other than the administrators "
                   "may change it: %v",
                   owned.error());
  } else if (!files.IsNotExist(shared.error())) {
    logger.Error("Failed to use the Velk NVMe drivers kelbnvme-id.exe program: " + shared.error().Message());
  }
  if (tool.empty()) {
    logger.Info("Falling back to the kelbnvme-id.exe program bundled with the launch agent.");
    // If the bundled copy is missing too, the result is an error with no records.
    if (auto bundled = files.Stat(paths.NvmeIdToolPath); !bundled)
      return {{}, Errorf("Failed to use the kelbnvme-id.exe program bundled with the launch agent: %w", bundled.error())};
    tool = paths.NvmeIdToolPath;
  }

  types::Command command = types::Command::New(tool);
  auto run = runner.Output(command);
  // A failed run returns no records and no error, so GetDiskInfo goes on. Any block-store disk
  // then fails in GetNvmeKelbName, because no record carries its number.
  if (run.Err) {
    if (verbose) logger.Infof("Encountered an error while calling kelbnvme-id.exe: %+v", *run.Err);
    return {};
  }
  if (verbose) logger.Info("Running kelbnvme-id.exe: " + run.Output);
  return ParseKelbNvmeIds(run.Output);
}

Result<std::string> GetNvmeKelbName(std::string_view diskNumber, const std::vector<KelbNvmeId>& ids) {
  // The first record with the disk number wins; later duplicates are never read.
  for (const auto& id : ids) {
    if (id.DiskNumber != diskNumber) continue;
    if (id.KelbDeviceName == "sda1") return std::string("/dev/sda1");
    return id.KelbDeviceName;
  }
  return Fail(Errorf("Can't find NVMe Kelb with disk number %s", diskNumber));
}

Result<std::size_t> FindDeviceFromMapping(const std::vector<DeviceMapping>& mapping, std::string_view name) {
  // Only the first entry with the name is found, so a later entry with the same DeviceName is
  // never returned.
  for (std::size_t i = 0; i < mapping.size(); ++i)
    if (mapping[i].DeviceName == name) return i;
  return Fail(Errorf("Couldn't find device %s in device mapping", name));
}

Result<bool> hasNvmeVolumeTypePatterns(morvath::sys::wmi::Provider& wmi, std::string_view namePattern,
                                       std::string_view serialPrefix, const types::Win32_DiskDrive& disk) {
  // A disk counts only when its Model contains "NVMe". The serial prefix is checked first, because
  // it needs no extra WMI query.
  if (!ContainsFold(disk.Model, "NVMe")) return false;
  if (HasPrefixFold(disk.SerialNumber, serialPrefix)) return true;
  auto number = DiskNumber(disk.DeviceId);
  if (!number) return Fail(Errorf("Failed to convert disk index to an integer value: %w", number.error()));
  // The range check comes before the narrowing cast, so a negative or oversized number fails
  // instead of wrapping.
  if (*number < 0 || *number > UINT32_MAX)
    return Fail(Errorf("Failed to convert disk index to an integer value: %w",
                       Errorf("disk number %d is out of range", *number)));
  auto info = wmi.MicrosoftDisk(static_cast<uint32_t>(*number));
  if (!info) return Fail(Errorf("Failed to get disk's information: %w", info.error()));
  if (info->UniqueId && (HasPrefixFold(*info->UniqueId, serialPrefix) || ContainsFold(*info->UniqueId, namePattern)))
    return true;
  // FriendlyName is consulted only when UniqueId is absent or matches neither pattern.
  if (info->FriendlyName) return ContainsFold(*info->FriendlyName, namePattern);
  return false;
}

std::string XvdName(uint16_t id) {
  std::string name = "xvd";
  const auto letter = [](int i) { return i >= 0 && i < 26 ? static_cast<char>('a' + i) : '?'; };
  // Ids below 26 give one letter; larger ids give two: 27 gives 27/26-1 = 0 ('a') and 27%26 = 1
  // ('b'), so "xvdab". From 702 on, the first index reaches 26 and shows as '?'.
  if (id < 26) {
    name += letter(id);
  } else {
    name += letter(id / 26 - 1);
    name += letter(id % 26);
  }
  return name;
}

Result<std::vector<DeviceMapping>> MapDevices(types::Logger& logger, morvath::sys::wmi::Provider& wmi,
                                              std::vector<types::Win32_DiskDrive> disks,
                                              std::vector<DeviceMapping> mapping, const std::vector<KelbNvmeId>& ids) {
  // Sorting by disk number makes the kelb numbering and the free-entry filling follow disk order.
  std::stable_sort(disks.begin(), disks.end(), [](const auto& a, const auto& b) {
    return SortNumber(a.DeviceId) < SortNumber(b.DeviceId);
  });
  // Counts disks filed as block-store; generated names start at "kelb2" (n + 2).
  int n = 0;  // block-store disks
  // Once any instance-store disk is seen, later plain disks are never filed into metadata entries.
  int j = 0;  // NVMe instance-store disks
  // Entries that two disks answer to, with the first of them: left without a
  // disk, since filing either one under the key could let a task that names
  // the key touch the other.
  std::map<std::size_t, std::string> ambiguous;
  // Uses n before raising it: with n = 0 the entry is "kelb2" for both Device and DeviceName.
  const auto addKelb = [&](const std::string& deviceId) {
    const std::string kelb = Sprintf("kelb%d", n + 2);
    mapping.push_back(NewEntry(kelb, kelb, deviceId, false));
    ++n;
  };
  // Files the disk under entry `at` unless another disk answered to it
  // first; then both disks get entries of their own. False in that case.
  const auto fileUnder = [&](std::size_t at, const types::Win32_DiskDrive& disk, bool ephemeral) {
    if (!ambiguous.contains(at) && mapping[at].DeviceId.empty()) {
      mapping[at].DeviceId = disk.DeviceId;
      mapping[at].Ephemeral = ephemeral;
      return true;
    }
    const std::string key = mapping[at].Device;
    const std::string name = mapping[at].DeviceName;
    if (!ambiguous.contains(at)) {
      // On the first clash, the first disk's id moves out of the entry into `ambiguous`, and that
      // disk gets its own kelb entry. Each later clash warns again and adds one more kelb entry.
      // Since addKelb already raises n, callers must not raise it again when this returns false.
      ambiguous[at] = std::exchange(mapping[at].DeviceId, std::string());
      mapping[at].Ephemeral = false;
      addKelb(ambiguous[at]);
    }
    logger.Warnf("Disks %s and %s both answer to device %s (%s): leaving it unmapped",
                 DiskNumberText(ambiguous[at]), DiskNumberText(disk.DeviceId), name, key);
    addKelb(disk.DeviceId);
    return false;
  };
  for (const auto& disk : disks) {
    auto blockStore = hasNvmeVolumeTypePatterns(wmi, kBlockStoreNamePattern, kBlockStoreSerialPrefix, disk);
    if (!blockStore) return Fail(Errorf("Failed to determine if the disk is NVMe Kelb: %w", blockStore.error()));
    if (*blockStore) {
      auto name = GetNvmeKelbName(DiskNumberText(disk.DeviceId), ids);
      if (!name) return Fail(name.error());
      if (auto at = FindDeviceFromMapping(mapping, *name)) {
        if (fileUnder(*at, disk, false)) ++n;
      } else {
        // The tool's name is in no entry, so the disk gets a new kelb entry that keeps the tool's
        // name as its DeviceName.
        mapping.push_back(NewEntry(Sprintf("kelb%d", n + 2), *name, disk.DeviceId, false));
        ++n;
      }
      continue;
    }
    auto instanceStore = hasNvmeVolumeTypePatterns(wmi, kInstanceStoreNamePattern, kInstanceStoreSerialPrefix, disk);
    if (!instanceStore) return Fail(Errorf("Failed to determine if the disk is NVMe SSD: %w", instanceStore.error()));
    if (*instanceStore) {
      // With j = 0 this adds "nvmeSsd0" named "/dev/nvme0n1", marked ephemeral.
      mapping.push_back(NewEntry(Sprintf("nvmeSsd%d", j), Sprintf("/dev/nvme%dn1", j), disk.DeviceId, true));
      ++j;
      continue;
    }
    std::size_t index = 0;
    while (index < mapping.size() && (!mapping[index].DeviceId.empty() || ambiguous.contains(index))) ++index;
    // Without a free entry, or after any instance-store disk, the disk gets its own kelb entry.
    if (index == mapping.size() || j > 0) {
      addKelb(disk.DeviceId);
      continue;
    }
    // A nonzero target id overrides the free entry with the entry named by XvdName. That entry may
    // already hold a disk, in which case fileUnder treats it as a clash. If no entry has the name,
    // the whole mapping fails.
    if (disk.SCSITargetId != 0) {
      auto at = FindDeviceFromMapping(mapping, XvdName(disk.SCSITargetId));
      if (!at) return Fail(at.error());
      index = *at;
    }
    // Entries whose key starts with "ephemeral" mark the disk ephemeral and are left out of the
    // kelb count.
    const bool ephemeral = mapping[index].Device.starts_with("ephemeral");
    if (fileUnder(index, disk, ephemeral) && !ephemeral) ++n;
  }
  return mapping;
}

Result<std::vector<DeviceMapping>> GetDiskInfo(morvath::sys::imds::Provider& imds, types::Logger& logger,
                                               morvath::sys::wmi::Provider& wmi, types::Runner& runner,
                                               types::FileSystem& files, types::AclManager& acl) {
  // The metadata, then the WMI disks, then the tool's records; any failure stops the whole
  // mapping.
  auto mapping = GetBlockDeviceMapping(imds);
  if (!mapping) return Fail(Errorf("Failed to retrieve block device mapping from IMDS: %w", mapping.error()));
  auto disks = wmi.ListDisks();
  if (!disks) return Fail(Errorf("Failed to list disk drives with WMI: %w", disks.error()));
  // Run without verbose logging, so a failed run leaves no log line here.
  auto ids = GetKelbNvmeIds(runner, logger, files, acl, false);
  if (ids.Err) return Fail(Errorf("Encountered an error while calling kelbnvme-id.exe: %w", *ids.Err));
  return MapDevices(logger, wmi, std::move(*disks), std::move(*mapping), ids.Ids);
}

void PrintDiskInfo(std::vector<DeviceMapping> list, std::ostream& out) {
  // The list is a copy, so sorting leaves the caller's order unchanged.
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
    return SortNumber(a.DeviceId) < SortNumber(b.DeviceId);
  });
  for (const auto& m : list) {
    out << "Disk Number:  " << DiskNumberText(m.DeviceId) << "\n";
    out << "Device Name:  " << m.DeviceName << "\n";
    out << "Ephemeral:  " << (m.Ephemeral ? "true" : "false") << "\n";
    out << "\n";
  }
}

void PrintDiskInfo(std::vector<DeviceMapping> list) {
  PrintDiskInfo(std::move(list), std::cout);
  // Flushed so the listing appears before anything written later.
  std::cout.flush();
}

namespace {

// Each association's disk number, partition number text and letter (C to Z;
// none for A or B), in order; the first that cannot be read ends the walk.
template <typename Visit>
Status ForEachAssociation(const std::vector<types::Win32_LogicalDiskToPartition>& assocs, Visit visit) {
  for (const auto& a : assocs) {
    std::string disk, partition;
    // An unreadable row ends the walk, and rows already visited stay counted in the caller's
    // result.
    if (!ParseAntecedent(a.Antecedent, disk, partition))
      return Fail(Error("Failed to get the disk and partition numbers."));
    int number = 0;
    // The text holds one or two digits from ReadSmallNumber, so it always fits an int.
    const auto [end, ec] = std::from_chars(disk.data(), disk.data() + disk.size(), number);
    if (ec != std::errc() || end != disk.data() + disk.size())
      return Fail(Errorf("Error converting disk number '%s' to an integer: %w", disk, Error("invalid syntax")));
    visit(number, partition, ParseDependentLetter(a.Dependent));
  }
  return Ok();
}

}  // namespace

Result<std::map<std::string, std::string>> GetPartitions(int diskNumber,
                                                         const std::vector<types::Win32_LogicalDiskToPartition>& assocs) {
  std::map<std::string, std::string> out;
  // A letter outside C to Z (A or B) is left out: the drive-letter
  // assignment then sees that partition as one without a letter.
  auto walked = ForEachAssociation(assocs, [&](int number, const std::string& partition, const auto& letter) {
    // A later row for the same partition text overwrites the earlier letter.
    if (number == diskNumber && letter) out[partition] = *letter;
  });
  if (!walked) return Fail(walked.error());
  return out;
}

Result<std::set<int>> DisksWithLetter(std::string_view letter,
                                      const std::vector<types::Win32_LogicalDiskToPartition>& assocs) {
  std::set<int> out;
  auto walked = ForEachAssociation(assocs, [&](int number, const std::string&, const auto& found) {
    // Exact comparison: found letters are always uppercase C to Z, so a lowercase argument matches
    // no disk.
    if (found && *found == letter) out.insert(number);
  });
  if (!walked) return Fail(walked.error());
  return out;
}

}  // namespace morvath::agent::disk
