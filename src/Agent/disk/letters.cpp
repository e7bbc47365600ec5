/*
 * Chooses and applies drive letters for disks. Choosing uses ordered candidate lists (C to Z, then
 * A and B, for ordinary disks; Z down to A for ephemeral ones), filtered against a shared
 * ReservedLetters map and the letters that volumes already hold; GetDesiredLetter uses these to
 * decide whether a disk moves. Applying a letter looks up partitions and access paths through WMI
 * and changes mount points through the disk manager, mounting the new letter before any old one is
 * deleted. The reserved map is updated as letters are given out or freed, so later disks in the
 * same pass avoid them.
 */
#include "Agent/disk/letters.h"

#include <algorithm>
#include <functional>

#include "Agent/disk/mapping.h"
#include "Types/format.h"
#include "Common/retry/retry.h"
#include "Dependencies/util/util.h"
#include "Sys/disk/manager.h"
#include "Sys/wmi/provider.h"
#include "Types/logger.h"

namespace morvath::agent::disk {

namespace {

// "E" becomes "E:", the form Win32_Volume.DriveLetter uses; MountPoint gives "E:\" for the disk
// manager.
std::string Drive(std::string_view letter) { return std::string(letter) + ":"; }
std::string MountPoint(std::string_view letter) { return std::string(letter) + ":\\"; }

// A volume without a DriveLetter holds no letter.
bool HeldByVolume(const std::vector<types::Win32_Volume>& volumes, std::string_view letter) {
  const std::string drive = Drive(letter);
  return std::any_of(volumes.begin(), volumes.end(),
                     [&](const auto& v) { return v.DriveLetter && *v.DriveLetter == drive; });
}

// A letter stored with false counts as free, the same as a letter that is absent.
bool IsReserved(const ReservedLetters& reserved, std::string_view letter) {
  auto it = reserved.find(letter);
  return it != reserved.end() && it->second;
}

// Returns the first letter of the order that passes both checks. For example, with the order C, D,
// E, C held and D reserved, the result is E. When every letter is excluded, the result is the
// kNoLettersAvailable error.
Result<std::string> NextFree(const std::vector<std::string>& order, const ReservedLetters& reserved,
                             const std::vector<types::Win32_Volume>& volumes) {
  for (const auto& letter : order) {
    if (IsReserved(reserved, letter) || HeldByVolume(volumes, letter)) continue;
    return letter;
  }
  return Fail(Error(std::string(kNoLettersAvailable)));
}

std::vector<std::string> Letters(const std::vector<char>& codes) {
  std::vector<std::string> out;
  for (char c : codes) out.emplace_back(1, c);
  return out;
}

// Matches a bare letter root such as "E:\", but not a volume path, which ends in "}\".
bool IsDriveLetterPath(std::string_view path) { return path.size() >= 2 && path.ends_with(":\\"); }

}  // namespace

// Upper case only: "q" fails here, while assignLetterToNewlyAttachedVolume also accepts lower
// case.
bool IsDriveLetter(std::string_view letter) { return letter.size() == 1 && letter[0] >= 'A' && letter[0] <= 'Z'; }

std::vector<char> makeAlphabetRange(char from, char to) {
  std::vector<char> out;
  // The counter is an int, so a range that ends at a char's largest value still stops instead of
  // wrapping around.
  if (to >= from)
    for (int c = from; c <= to; ++c) out.push_back(static_cast<char>(c));
  else
    for (int c = from; c >= to; --c) out.push_back(static_cast<char>(c));
  return out;
}

std::vector<std::string> getWinDriveAllLettersAutoAssignOrder() {
  // The 24 letters C to Z come first, then A and B, 26 in all, so A and B are offered only after C
  // to Z are all excluded.
  auto order = Letters(makeAlphabetRange('C', 'Z'));
  for (const auto& l : Letters(makeAlphabetRange('A', 'B'))) order.push_back(l);
  return order;
}

Result<std::string> GetNextAutoAssignedLetter(const ReservedLetters& reserved,
                                              const std::vector<types::Win32_Volume>& volumes) {
  return NextFree(getWinDriveAllLettersAutoAssignOrder(), reserved, volumes);
}

Result<std::string> GetNextEphemeralLetter(const ReservedLetters& reserved,
                                           const std::vector<types::Win32_Volume>& volumes) {
  // The whole alphabet in descending order, so ephemeral disks take letters from the top, away
  // from the letters handed out upward from C.
  return NextFree(Letters(makeAlphabetRange('Z', 'A')), reserved, volumes);
}

std::string GetDesiredLetter(types::Logger& logger, const std::vector<types::Win32_Volume>& volumes,
                             const std::string& current, const std::string& requested, const std::string& deviceName,
                             bool ephemeral, ReservedLetters& reserved) {
  // Every return goes through this lambda, so the current letter is reserved whatever is decided
  // and later disks do not take it.
  const auto answer = [&](std::string letter) {
    if (!current.empty()) reserved[current] = true;
    return letter;
  };
  // This also covers the case where both are empty: a disk with no letter and no request gets "".
  if (requested == current) return answer("");
  // A request is returned as it is, even when the letter is reserved or held; AssignDriveLetter
  // later refuses a letter that another volume holds.
  if (!requested.empty()) {
    logger.Infof("Drive letter '%s' is specified for device '%s'", requested, deviceName);
    return answer(requested);
  }
  // The disk's own volume does not hold its letter against itself: a disk
  // already on the best letter stays there.
  std::vector<types::Win32_Volume> others;
  // For example, with volumes on C and Z, current letter Z and an ephemeral disk, `others` is just
  // C. The search then finds Z free, and because Z equals the current letter, the answer is "".
  for (const auto& v : volumes)
    if (current.empty() || !v.DriveLetter || *v.DriveLetter != Drive(current)) others.push_back(v);
  const char* kind = nullptr;
  Result<std::string> found = std::string();
  if (ephemeral) {
    kind = "ephemeral";
    found = GetNextEphemeralLetter(reserved, others);
  } else if (IsReserved(reserved, current)) {
    kind = "available";
    found = GetNextAutoAssignedLetter(reserved, others);
  } else {
    // A disk that is not ephemeral, and whose letter no other disk has claimed, keeps its letter.
    return answer("");
  }
  // A failed search is logged, and the disk keeps its letter; the caller sees no error.
  if (!found) {
    logger.Errorf("Error getting the next '%s' letter: %v", kind, found.error());
    return answer("");
  }
  // The disk's own volume was left out of `others`, so the search can land on the current letter
  // again; that counts as staying.
  if (*found == current) return answer("");
  return answer(*found);
}

void changeDriveLetterForInitializedVolume(types::Logger& logger, morvath::sys::disk::Manager& disks,
                                           morvath::sys::wmi::Provider& wmi,
                                           const std::vector<types::Win32_Volume>& volumes, int diskNumber,
                                           const std::string& deviceName, const std::string& desired,
                                           ReservedLetters& reserved) {
  auto assocs = wmi.GetDiskToPartitionAssocs();
  if (!assocs) {
    logger.Errorf("Error getting disk partition association: %v", assocs.error());
    return;
  }
  // The entry under key "0" holds the current letter of the disk's partition.
  auto partitions = GetPartitions(diskNumber, *assocs);
  if (!partitions) {
    logger.Errorf("Error getting current drive letter: %v", partitions.error());
    return;
  }
  // No lettered partition is handled as a newly attached volume, which gets the desired letter
  // directly.
  if (partitions->empty()) {
    logger.Infof("Unable to find existing partitions for drive #%d, assigning letter %s", diskNumber, desired);
    assignLetterToNewlyAttachedVolume(logger, wmi, disks, diskNumber, desired);
    // The letter is reserved whatever the assignment did, since that call reports its outcome only
    // through the log.
    reserved[desired] = true;
    return;
  }
  // Only a disk with a single lettered partition has its letter moved.
  if (partitions->size() > 1) {
    logger.Warnf("Disk '%s' has more than one partition, skipping drive letter assignment", deviceName);
    return;
  }
  auto first = partitions->find("0");
  const std::string current = first == partitions->end() ? "" : first->second;
  // The disk is already on the wanted letter: nothing moves, and the reserved map is left as it
  // is.
  if (current == desired) return;
  // Both letters are looked up in the caller's volume snapshot, not queried again.
  if (auto st = AssignDriveLetter(disks, volumes, current, desired); !st) {
    logger.Errorf("Error changing drive letter: %v", st.error());
    return;
  }
  // The old letter is freed for later disks only after a move succeeds; on every failure path the
  // map is unchanged.
  reserved[current] = false;
  reserved[desired] = true;
  logger.Infof("Successfully changed drive letter for device '%s' to '%s'", deviceName, desired);
}

void assignLetterToNewlyAttachedVolume(types::Logger& logger, morvath::sys::wmi::Provider& wmi,
                                       morvath::sys::disk::Manager& disks, int diskNumber, const std::string& letter) {
  // The checks run in this order, so "KL" reports its length while "" and "1" report an invalid
  // letter.
  if (diskNumber < 0) {
    logger.Errorf("Invalid disk index: %d", diskNumber);
    return;
  }
  if (letter.size() > 1) {
    logger.Errorf("Desired drive letter is more than one character: %s", letter);
    return;
  }
  // Lower case letters pass here.
  if (letter.size() != 1 || !((letter[0] >= 'a' && letter[0] <= 'z') || (letter[0] >= 'A' && letter[0] <= 'Z'))) {
    logger.Errorf("Drive letter %s isn't valid", letter);
    return;
  }
  // The assignment is tried once; a transient error is only logged here, and
  // waitForDriveLetterAssignment is the form that tries again.
  auto errs = setDriveLetter(wmi, disks, diskNumber, letter);
  if (errs.Transient) {
    logger.Errorf("Failed to set the drive letter for newly attached volume due to a transient error: %+v",
                  *errs.Transient);
  } else if (errs.Final) {
    logger.Errorf("Failed to set the drive letter for newly attached volume: %+v", *errs.Final);
  } else {
    logger.Infof("Successfully assigned letter %s to 'Disk #%d'", letter, diskNumber);
  }
}

Status AssignDriveLetter(morvath::sys::disk::Manager& disks, const std::vector<types::Win32_Volume>& volumes,
                         const std::string& current, const std::string& desired) {
  // A letter counts as taken only when the volume on it has a device id: GetDeviceId fails for a
  // volume without one, so such a volume does not block.
  if (auto taken = GetDeviceId(volumes, Drive(desired)))
    return Fail(Errorf("drive letter '%s' is already assigned to another disk", desired));
  // The volume path of the current letter's volume is what gets mounted at the new letter.
  auto path = GetDeviceId(volumes, Drive(current));
  if (!path) return Fail(path.error());
  return ChangeDriveLetter(disks, current, desired, *path);
}

Result<std::string> GetDeviceId(const std::vector<types::Win32_Volume>& volumes, const std::string& drive) {
  // The first volume on the drive decides: a missing or empty id there is an error, even if a
  // later volume on the same drive has one.
  for (const auto& v : volumes) {
    if (!v.DriveLetter || *v.DriveLetter != drive) continue;
    if (!v.DeviceId || v.DeviceId->empty()) return Fail(Errorf("Device Id isn't available for drive %s.", drive));
    return *v.DeviceId;
  }
  return Fail(Errorf("Drive %s can't be found.", drive));
}

Status ChangeDriveLetter(morvath::sys::disk::Manager& disks, const std::string& current, const std::string& desired,
                         const std::string& volumePath) {
  // The new letter first: whatever fails next, the volume stays reachable.
  if (auto st = disks.SetVolumeMountPoint(MountPoint(desired), volumePath); !st) return st;
  if (auto st = disks.DeleteVolumeMountPoint(MountPoint(current)); !st) {
    // Back to the letter it had, so that a failed move changes nothing.
    if (auto undo = disks.DeleteVolumeMountPoint(MountPoint(desired)); !undo)
      return Fail(Errorf("%v; the volume now also has the letter %s: %v", st.error(), desired, undo.error()));
    // When the undo works, the volume is back on its current letter alone and the delete error is
    // returned. When the undo also fails, both errors go back together, since the volume is then
    // on both letters.
    return st;
  }
  return Ok();
}

SetLetterErrors setDriveLetter(morvath::sys::wmi::Provider& wmi, morvath::sys::disk::Manager& disks, int diskNumber,
                               const std::string& letter) {
  SetLetterErrors out;
  auto partitions = wmi.ListDiskPartitions(static_cast<uint32_t>(diskNumber));
  if (!partitions) {
    // A failed listing is final and is not retried.
    out.Final = Errorf("Failed to list the disk partitions while setting the drive letter: %w", partitions.error());
    return out;
  }
  // Having no partition yet is transient, so the waiting form tries again.
  if (partitions->empty()) {
    out.Transient = Error("No partitions found on the disk.");
    return out;
  }
  // More than one partition is final: no single partition can be chosen for the letter.
  if (partitions->size() > 1) {
    out.Final = Errorf("Found more than one partition on 'Disk #%d'.", diskNumber);
    return out;
  }
  // These are the paths as listed before any change, e.g. "E:\" and the volume path for a
  // partition on E.
  const auto& paths = partitions->front().AccessPaths;
  const std::string target = MountPoint(letter);
  // When the partition is already mounted at the target, no mount call is made and only other
  // letters are removed.
  if (std::find(paths.begin(), paths.end(), target) == paths.end()) {
    const std::string volume = VolumePathOf(paths);
    // A missing volume path is transient, so a later query can supply it.
    if (volume.empty()) {
      out.Transient = Error("Failed to find the volume's unique access path.");
      return out;
    }
    // Mounted at the target before any other letter goes, so the volume is
    // never without one.
    if (auto st = disks.SetVolumeMountPoint(target, volume); !st) {
      out.Final = Errorf("Failed to set the drive letter for the volume: %w", st.error());
      return out;
    }
  }
  // Deletes every other drive-letter root and keeps the volume path and the target. For letter G
  // with the paths "E:\" and the volume path, only "E:\" is deleted.
  for (const auto& path : paths) {
    if (!IsDriveLetterPath(path) || path == target) continue;
    if (auto st = disks.DeleteVolumeMountPoint(path); !st) {
      out.Final = Errorf("Failed to delete the drive letter for the volume: %v", st.error());
      return out;
    }
  }
  return out;
}

Result<std::vector<types::Win32_Volume>> waitForDriveLetterAssignment(morvath::dependencies::util::Util& util,
                                                                      int diskNumber, const std::string& letter,
                                                                      Duration timeout) {
  using Volumes = std::vector<types::Win32_Volume>;
  // An attempt's err marks it as worth repeating; stop ends the waiting at once with that error;
  // value is the result.
  const std::function<morvath::common::retry::Attempt<Volumes>()> attempt = [&] {
    morvath::common::retry::Attempt<Volumes> a;
    auto errs = setDriveLetter(*util.Wmi, *util.Disk, diskNumber, letter);
    if (errs.Transient) {
      a.err = Errorf("Failed to set the drive letter: %w", *errs.Transient);
      return a;
    }
    if (errs.Final) {
      a.stop = Errorf("Failed to wait and set the drive letter: %w", *errs.Final);
      return a;
    }
    // Lists the volumes only after the letter is set, so the caller's list shows the new letter.
    auto volumes = util.Wmi->ListVolumes();
    if (!volumes) {
      a.stop = Errorf("Failed to list volumes after setting the drive letter: %w", volumes.error());
      return a;
    }
    a.value = std::move(*volumes);
    return a;
  };
  auto outcome = morvath::common::retry::RetryWithExponentialBackoff<Volumes>(attempt, {}, std::chrono::seconds(1),
                                                                             std::nullopt, timeout, *util.Clock, 1);
  // A stop error and the last repeatable error both arrive here and are wrapped once more.
  if (outcome.err) return Fail(Errorf("Failed to wait for the drive letter assignment: %w", *outcome.err));
  return std::move(outcome.value);
}

// Returns "" when no path starts with kVolumePathPrefix, which setDriveLetter reports as
// transient.
std::string VolumePathOf(const std::vector<std::string>& accessPaths) {
  for (const auto& p : accessPaths)
    if (p.size() > kVolumePathPrefix.size() - 1 && p.starts_with(kVolumePathPrefix)) return p;
  return "";
}

}  // namespace morvath::agent::disk
