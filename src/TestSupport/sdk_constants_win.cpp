// Portable code and its fakes name Windows constants and record sizes without
// the Windows headers. Each such mirror is checked here against the SDK, so a
// wrong one stops the build instead of reaching a system call or a fake.
// The disk-attribute request (its code, record size and attribute bits) and
// the MD2/MD4 verification flag have no name in mingw-w64's headers and stay
// unchecked.
#include <windows.h>
#include <aclapi.h>
#include <powrprof.h>
#include <profinfo.h>
#include <winioctl.h>
#include <wintrust.h>

#include <cstddef>

#include "Agent/script/script.h"
#include "Agent/task/hostname/hostname.h"
#include "Common/syserror/syserror.h"
#include "Dependencies/eventlogger/eventlogger.h"
#include "Sys/acl/acl.h"
#include "Sys/disk/layout.h"
#include "Sys/disk/manager.h"
#include "Sys/power/power.h"
#include "Sys/registry/registry.h"
#include "Sys/runasuser/runasuser.h"
#include "Sys/svcmgr/svcmgr.h"
#include "Sys/trust/trust.h"
#include "servicehost/service_host.h"

namespace morvath::testing {
namespace {

// System error codes.
static_assert(morvath::common::syserror::kErrorInvalidFunction == ERROR_INVALID_FUNCTION);
// These checks cost nothing at run time. A mismatch stops compilation, so a fake that returns a
// mirrored code hands code under test the very number the system would.
static_assert(morvath::common::syserror::kErrorFileNotFound == ERROR_FILE_NOT_FOUND);
// File-not-found and path-not-found are separate codes. Code that tells a missing file from a
// missing folder depends on both mirrors.
static_assert(morvath::common::syserror::kErrorPathNotFound == ERROR_PATH_NOT_FOUND);
static_assert(morvath::common::syserror::kErrorAccessDenied == ERROR_ACCESS_DENIED);
static_assert(morvath::common::syserror::kErrorInvalidHandle == ERROR_INVALID_HANDLE);
static_assert(morvath::common::syserror::kErrorSharingViolation == ERROR_SHARING_VIOLATION);
static_assert(morvath::common::syserror::kErrorNotSupported == ERROR_NOT_SUPPORTED);
// File-exists and already-exists are distinct numbers reported by different calls;
// MakeScratchFolder, for one, tests for already-exists after CreateDirectoryW.
static_assert(morvath::common::syserror::kErrorFileExists == ERROR_FILE_EXISTS);
static_assert(morvath::common::syserror::kErrorInvalidParameter == ERROR_INVALID_PARAMETER);
static_assert(morvath::common::syserror::kErrorInvalidName == ERROR_INVALID_NAME);
static_assert(morvath::common::syserror::kErrorNegativeSeek == ERROR_NEGATIVE_SEEK);
static_assert(morvath::common::syserror::kErrorDirNotEmpty == ERROR_DIR_NOT_EMPTY);
static_assert(morvath::common::syserror::kErrorAlreadyExists == ERROR_ALREADY_EXISTS);
static_assert(morvath::common::syserror::kErrorDirectory == ERROR_DIRECTORY);
static_assert(morvath::common::syserror::kErrorServiceAlreadyRunning == ERROR_SERVICE_ALREADY_RUNNING);
static_assert(morvath::common::syserror::kErrorServiceDisabled == ERROR_SERVICE_DISABLED);
static_assert(morvath::common::syserror::kErrorServiceDoesNotExist == ERROR_SERVICE_DOES_NOT_EXIST);
static_assert(morvath::common::syserror::kErrorServiceNotActive == ERROR_SERVICE_NOT_ACTIVE);
// The power module keeps its own copy of the no-more-items code, the status an enumeration returns
// once its index passes the last entry.
static_assert(morvath::sys::power::kErrorNoMoreItems == ERROR_NO_MORE_ITEMS);

// Registry value types.
static_assert(morvath::sys::registry::kString == REG_SZ);
// A registry value's type tag decides how its data is read. With these equal, a fake value's type
// compares the same as a real one.
static_assert(morvath::sys::registry::kExpandString == REG_EXPAND_SZ);
static_assert(morvath::sys::registry::kBinary == REG_BINARY);
static_assert(morvath::sys::registry::kDword == REG_DWORD);
static_assert(morvath::sys::registry::kMultiString == REG_MULTI_SZ);
static_assert(morvath::sys::registry::kQword == REG_QWORD);

// Services: states, controls, start types and access rights, as the service
// manager's client and the service host see them.
static_assert(morvath::sys::svcmgr::Stopped == SERVICE_STOPPED);
static_assert(morvath::sys::svcmgr::StartPending == SERVICE_START_PENDING);
static_assert(morvath::sys::svcmgr::StopPending == SERVICE_STOP_PENDING);
static_assert(morvath::sys::svcmgr::Running == SERVICE_RUNNING);
static_assert(morvath::sys::svcmgr::ContinuePending == SERVICE_CONTINUE_PENDING);
static_assert(morvath::sys::svcmgr::PausePending == SERVICE_PAUSE_PENDING);
static_assert(morvath::sys::svcmgr::Paused == SERVICE_PAUSED);
// Controls reach a service as plain numbers, so each mirrored control must be the SDK's value, the
// network-binding ones included.
static_assert(morvath::sys::svcmgr::Stop == SERVICE_CONTROL_STOP);
static_assert(morvath::sys::svcmgr::Pause == SERVICE_CONTROL_PAUSE);
static_assert(morvath::sys::svcmgr::Continue == SERVICE_CONTROL_CONTINUE);
static_assert(morvath::sys::svcmgr::Interrogate == SERVICE_CONTROL_INTERROGATE);
static_assert(morvath::sys::svcmgr::ParamChange == SERVICE_CONTROL_PARAMCHANGE);
static_assert(morvath::sys::svcmgr::NetBindAdd == SERVICE_CONTROL_NETBINDADD);
static_assert(morvath::sys::svcmgr::NetBindRemove == SERVICE_CONTROL_NETBINDREMOVE);
static_assert(morvath::sys::svcmgr::NetBindEnable == SERVICE_CONTROL_NETBINDENABLE);
static_assert(morvath::sys::svcmgr::NetBindDisable == SERVICE_CONTROL_NETBINDDISABLE);
static_assert(morvath::sys::svcmgr::StartAutomatic == SERVICE_AUTO_START);
static_assert(morvath::sys::svcmgr::StartManual == SERVICE_DEMAND_START);
static_assert(morvath::sys::svcmgr::StartDisabled == SERVICE_DISABLED);
// Access rights are bit masks asked for when opening the manager or a service. A wrong bit asks
// for more or less than the code means, and the open may then be refused.
static_assert(morvath::sys::svcmgr::kScManagerConnect == SC_MANAGER_CONNECT);
static_assert(morvath::sys::svcmgr::kServiceQueryConfig == SERVICE_QUERY_CONFIG);
static_assert(morvath::sys::svcmgr::kServiceChangeConfig == SERVICE_CHANGE_CONFIG);
static_assert(morvath::sys::svcmgr::kServiceQueryStatus == SERVICE_QUERY_STATUS);
static_assert(morvath::sys::svcmgr::kServiceStart == SERVICE_START);
static_assert(morvath::sys::svcmgr::kServiceStop == SERVICE_STOP);
static_assert(morvath::sys::svcmgr::kServicePauseContinue == SERVICE_PAUSE_CONTINUE);
static_assert(morvath::sys::svcmgr::kServiceInterrogate == SERVICE_INTERROGATE);
static_assert(morvath::sys::svcmgr::kServiceUserDefinedControl == SERVICE_USER_DEFINED_CONTROL);
// The service host keeps a second mirror of the same states and controls. Checking both against
// the SDK also makes them agree with each other.
static_assert(servicehost::StateStopped == SERVICE_STOPPED);
static_assert(servicehost::StateStartPending == SERVICE_START_PENDING);
static_assert(servicehost::StateStopPending == SERVICE_STOP_PENDING);
static_assert(servicehost::StateRunning == SERVICE_RUNNING);
static_assert(servicehost::ControlStop == SERVICE_CONTROL_STOP);
static_assert(servicehost::ControlInterrogate == SERVICE_CONTROL_INTERROGATE);
static_assert(servicehost::ControlShutdown == SERVICE_CONTROL_SHUTDOWN);
static_assert(servicehost::ServiceTypeOwnProcess == SERVICE_WIN32_OWN_PROCESS);
// Accept flags are bits, not control numbers: accepting stop is one mask and the stop control is
// another value, so both are checked.
static_assert(servicehost::AcceptStop == SERVICE_ACCEPT_STOP);
static_assert(servicehost::AcceptShutdown == SERVICE_ACCEPT_SHUTDOWN);

// Event log entry types.
static_assert(servicehost::EventTypeError == EVENTLOG_ERROR_TYPE);
static_assert(servicehost::EventTypeWarning == EVENTLOG_WARNING_TYPE);
static_assert(servicehost::EventTypeInformation == EVENTLOG_INFORMATION_TYPE);
// The enum class has to be cast before it can be compared, so the cast to WORD checks its
// underlying values.
static_assert(static_cast<WORD>(morvath::dependencies::eventlogger::EventType::kError) == EVENTLOG_ERROR_TYPE);
static_assert(static_cast<WORD>(morvath::dependencies::eventlogger::EventType::kWarning) == EVENTLOG_WARNING_TYPE);
static_assert(static_cast<WORD>(morvath::dependencies::eventlogger::EventType::kInformation) == EVENTLOG_INFORMATION_TYPE);
// TypesSupported must equal the OR of exactly these three types, so adding or dropping one breaks
// the build.
static_assert(morvath::dependencies::eventlogger::TypesSupported == (EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE));

// Disks: device-control codes, access and sharing of the opens, and the
// records the requests carry.
static_assert(morvath::sys::disk::kIoctlDiskGetLengthInfo == IOCTL_DISK_GET_LENGTH_INFO);
static_assert(morvath::sys::disk::kIoctlDiskCreateDisk == IOCTL_DISK_CREATE_DISK);
static_assert(morvath::sys::disk::kIoctlDiskSetDriveLayoutEx == IOCTL_DISK_SET_DRIVE_LAYOUT_EX);
static_assert(morvath::sys::disk::kIoctlDiskGetDriveLayoutEx == IOCTL_DISK_GET_DRIVE_LAYOUT_EX);
static_assert(morvath::sys::disk::kIoctlDiskUpdateProperties == IOCTL_DISK_UPDATE_PROPERTIES);
static_assert(morvath::sys::disk::kIoctlDiskGetDriveGeometryEx == IOCTL_DISK_GET_DRIVE_GEOMETRY_EX);
static_assert(morvath::sys::disk::kIoctlVolumeOnline == IOCTL_VOLUME_ONLINE);
static_assert(morvath::sys::disk::kGenericRead == GENERIC_READ);
// Combined masks are compared with the SDK's OR, so a mirror that misses a single bit fails.
static_assert(morvath::sys::disk::kGenericReadWrite == (GENERIC_READ | GENERIC_WRITE));
static_assert(morvath::sys::disk::kShareRead == FILE_SHARE_READ);
static_assert(morvath::sys::disk::kShareAll == (FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE));
// The partition style decides which member of each partition record is read. A wrong style value
// would make MBR data be read as GPT, or the reverse.
static_assert(morvath::sys::disk::layout::kStyleMbr == PARTITION_STYLE_MBR);
static_assert(morvath::sys::disk::layout::kStyleGpt == PARTITION_STYLE_GPT);
static_assert(morvath::sys::disk::layout::kStyleRaw == PARTITION_STYLE_RAW);
// The header size is the offset of the partition array rather than the record's sizeof, because
// the SDK record already holds one entry; any padding before the array is counted.
static_assert(morvath::sys::disk::layout::kHeaderSize == offsetof(DRIVE_LAYOUT_INFORMATION_EX, PartitionEntry));
static_assert(morvath::sys::disk::layout::kEntrySize == sizeof(PARTITION_INFORMATION_EX));
// The layout buffer must hold the header plus kEntryCount full entries. kEntryCount is the
// portable code's own choice and has no SDK counterpart.
static_assert(morvath::sys::disk::layout::kDriveLayoutSize ==
              morvath::sys::disk::layout::kHeaderSize + morvath::sys::disk::layout::kEntryCount * sizeof(PARTITION_INFORMATION_EX));
static_assert(morvath::sys::disk::layout::kGeometrySize == sizeof(DISK_GEOMETRY_EX));
static_assert(morvath::sys::disk::layout::kCreateDiskSize == sizeof(CREATE_DISK));
// The GPT partition name is a fixed WCHAR array, so its length in units is its byte size divided
// by sizeof(WCHAR).
static_assert(morvath::sys::disk::layout::kGptNameUnits == sizeof(PARTITION_INFORMATION_GPT::Name) / sizeof(WCHAR));

// Access control.
static_assert(morvath::sys::acl::kGenericAll == GENERIC_ALL);
// Well-known SID kinds are enum values that name the local-system account and the administrators
// group.
static_assert(morvath::sys::acl::kWinLocalSystemSid == WinLocalSystemSid);
static_assert(morvath::sys::acl::kWinBuiltinAdministratorsSid == WinBuiltinAdministratorsSid);
static_assert(morvath::sys::acl::kGrantAccess == GRANT_ACCESS);
static_assert(morvath::sys::acl::kSubContainersAndObjectsInherit == SUB_CONTAINERS_AND_OBJECTS_INHERIT);

// Power settings.
static_assert(morvath::sys::power::kAccessScheme == ACCESS_SCHEME);
// The portable power record must have the SDK's size, and fields spread through it must sit at the
// same offsets. A missing or mis-sized field before any of them shows up here.
static_assert(sizeof(morvath::sys::power::SystemPowerCapabilities) == sizeof(SYSTEM_POWER_CAPABILITIES));
static_assert(offsetof(morvath::sys::power::SystemPowerCapabilities, SystemS4) == offsetof(SYSTEM_POWER_CAPABILITIES, SystemS4));
static_assert(offsetof(morvath::sys::power::SystemPowerCapabilities, HiberFilePresent) ==
              offsetof(SYSTEM_POWER_CAPABILITIES, HiberFilePresent));
static_assert(offsetof(morvath::sys::power::SystemPowerCapabilities, DefaultLowLatencyWake) ==
              offsetof(SYSTEM_POWER_CAPABILITIES, DefaultLowLatencyWake));

// Signature verification.
static_assert(morvath::sys::trust::kUiNone == WTD_UI_NONE);
static_assert(morvath::sys::trust::kRevokeNone == WTD_REVOKE_NONE);
static_assert(morvath::sys::trust::kChoiceFile == WTD_CHOICE_FILE);

// A program's request for a restart, and the longest computer name.
static_assert(morvath::agent::script::kRebootExitCode == ERROR_SUCCESS_REBOOT_REQUIRED);
static_assert(morvath::agent::task::hostname::kMaxHostNameLength == MAX_COMPUTERNAME_LENGTH);

// Logons and processes as another user.
static_assert(morvath::sys::runasuser::kLogonBatch == LOGON32_LOGON_BATCH);
static_assert(morvath::sys::runasuser::kLogonProviderDefault == LOGON32_PROVIDER_DEFAULT);
// The creation flags are checked as one OR. CREATE_UNICODE_ENVIRONMENT marks the environment block
// as wide characters.
static_assert(morvath::sys::runasuser::kCreationFlags == (CREATE_NEW_CONSOLE | NORMAL_PRIORITY_CLASS | CREATE_UNICODE_ENVIRONMENT));
// The profile record holds pointers, so its size differs between 32- and 64-bit builds; the check
// holds for whichever build is compiled.
static_assert(morvath::sys::runasuser::kProfileInfoSize == sizeof(PROFILEINFOW));

}  // namespace
}  // namespace morvath::testing
