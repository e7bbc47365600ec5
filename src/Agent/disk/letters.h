// Drive letters of the disks the volume initialisation task handles: the
// letter a new partition gets, the letter a processed disk should end with,
// and moving a volume from one letter to another. Letters are set by mounting
// the volume's unique path at "<L>:\" and removed by deleting that mount
// point; partitions and volumes are looked up through WMI.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "Types/clock.h"
#include "Types/error.h"
#include "Types/wmi_records.h"

namespace morvath::types {
class Logger;
}
namespace morvath::sys::wmi {
class Provider;
}
namespace morvath::sys::disk {
class Manager;
}
namespace morvath::dependencies::util {
struct Util;
}

namespace morvath::agent::disk {

// Letter to reserved (true). Absent or false: free as far as the set goes.
using ReservedLetters = std::map<std::string, bool, std::less<>>;

inline constexpr std::string_view kNoLettersAvailable =
    "No drive letters are available. Use volume mount points instead.";
inline constexpr std::string_view kVolumePathPrefix = "\\\\?\\Volume";

// A letter is one of A to Z (only these name drives).
bool IsDriveLetter(std::string_view letter);

// The character codes from `from` to `to`, both included; descending when
// `to` is below `from`.
std::vector<char> makeAlphabetRange(char from, char to);
// C to Z, then A and B.
std::vector<std::string> getWinDriveAllLettersAutoAssignOrder();

// The first letter of the order that is neither reserved nor held by a volume.
Result<std::string> GetNextAutoAssignedLetter(const ReservedLetters& reserved,
                                              const std::vector<types::Win32_Volume>& volumes);
// The same from Z down to A.
Result<std::string> GetNextEphemeralLetter(const ReservedLetters& reserved,
                                           const std::vector<types::Win32_Volume>& volumes);

// The letter the device should end with, or "" when its letter stays. A
// non-empty current letter is marked reserved on every way out.
std::string GetDesiredLetter(types::Logger& logger, const std::vector<types::Win32_Volume>& volumes,
                             const std::string& current, const std::string& requested, const std::string& deviceName,
                             bool ephemeral, ReservedLetters& reserved);

// Gives the disk's one lettered partition the desired letter, or the disk's
// one partition its first letter. Every outcome is logged.
void changeDriveLetterForInitializedVolume(types::Logger& logger, morvath::sys::disk::Manager& disks,
                                           morvath::sys::wmi::Provider& wmi,
                                           const std::vector<types::Win32_Volume>& volumes, int diskNumber,
                                           const std::string& deviceName, const std::string& desired,
                                           ReservedLetters& reserved);
void assignLetterToNewlyAttachedVolume(types::Logger& logger, morvath::sys::wmi::Provider& wmi,
                                       morvath::sys::disk::Manager& disks, int diskNumber, const std::string& letter);

Status AssignDriveLetter(morvath::sys::disk::Manager& disks, const std::vector<types::Win32_Volume>& volumes,
                         const std::string& current, const std::string& desired);
// The unique path of the volume on a drive ("E:").
Result<std::string> GetDeviceId(const std::vector<types::Win32_Volume>& volumes, const std::string& drive);
// Mounts the volume at the desired letter, then removes the current one; when
// that removal fails the new mount point is taken back, so the volume always
// keeps a letter.
Status ChangeDriveLetter(morvath::sys::disk::Manager& disks, const std::string& current, const std::string& desired,
                         const std::string& volumePath);

// The two errors of setDriveLetter: worth trying again, or final. At most one is set.
struct SetLetterErrors {
  MaybeError Transient;
  MaybeError Final;
};
// Gives the disk's one partition the letter and no other drive letter.
SetLetterErrors setDriveLetter(morvath::sys::wmi::Provider& wmi, morvath::sys::disk::Manager& disks, int diskNumber,
                               const std::string& letter);

// setDriveLetter tried once a second until it works or `timeout` passes; the
// volumes listed after the letter is set.
Result<std::vector<types::Win32_Volume>> waitForDriveLetterAssignment(morvath::dependencies::util::Util& util,
                                                                      int diskNumber, const std::string& letter,
                                                                      Duration timeout);

// The unique volume path ("\\?\Volume{...}\") among a partition's access paths.
std::string VolumePathOf(const std::vector<std::string>& accessPaths);

}  // namespace morvath::agent::disk
