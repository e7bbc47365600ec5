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
static_assert(common::syserror::kErrorInvalidFunction == ERROR_INVALID_FUNCTION);
static_assert(common::syserror::kErrorFileNotFound == ERROR_FILE_NOT_FOUND);
static_assert(common::syserror::kErrorPathNotFound == ERROR_PATH_NOT_FOUND);
static_assert(common::syserror::kErrorAccessDenied == ERROR_ACCESS_DENIED);
static_assert(common::syserror::kErrorInvalidHandle == ERROR_INVALID_HANDLE);
static_assert(common::syserror::kErrorSharingViolation == ERROR_SHARING_VIOLATION);
static_assert(common::syserror::kErrorNotSupported == ERROR_NOT_SUPPORTED);
static_assert(common::syserror::kErrorFileExists == ERROR_FILE_EXISTS);
static_assert(common::syserror::kErrorInvalidParameter == ERROR_INVALID_PARAMETER);
static_assert(common::syserror::kErrorInvalidName == ERROR_INVALID_NAME);
static_assert(common::syserror::kErrorNegativeSeek == ERROR_NEGATIVE_SEEK);
static_assert(common::syserror::kErrorDirNotEmpty == ERROR_DIR_NOT_EMPTY);
static_assert(common::syserror::kErrorAlreadyExists == ERROR_ALREADY_EXISTS);
static_assert(common::syserror::kErrorDirectory == ERROR_DIRECTORY);
static_assert(common::syserror::kErrorServiceAlreadyRunning == ERROR_SERVICE_ALREADY_RUNNING);
static_assert(common::syserror::kErrorServiceDisabled == ERROR_SERVICE_DISABLED);
static_assert(common::syserror::kErrorServiceDoesNotExist == ERROR_SERVICE_DOES_NOT_EXIST);
static_assert(common::syserror::kErrorServiceNotActive == ERROR_SERVICE_NOT_ACTIVE);
static_assert(power::kErrorNoMoreItems == ERROR_NO_MORE_ITEMS);

// Registry value types.
static_assert(registry::kString == REG_SZ);
static_assert(registry::kExpandString == REG_EXPAND_SZ);
static_assert(registry::kBinary == REG_BINARY);
static_assert(registry::kDword == REG_DWORD);
static_assert(registry::kMultiString == REG_MULTI_SZ);
static_assert(registry::kQword == REG_QWORD);

// Services: states, controls, start types and access rights, as the service
// manager's client and the service host see them.
static_assert(svcmgr::Stopped == SERVICE_STOPPED);
static_assert(svcmgr::StartPending == SERVICE_START_PENDING);
static_assert(svcmgr::StopPending == SERVICE_STOP_PENDING);
static_assert(svcmgr::Running == SERVICE_RUNNING);
static_assert(svcmgr::ContinuePending == SERVICE_CONTINUE_PENDING);
static_assert(svcmgr::PausePending == SERVICE_PAUSE_PENDING);
static_assert(svcmgr::Paused == SERVICE_PAUSED);
static_assert(svcmgr::Stop == SERVICE_CONTROL_STOP);
static_assert(svcmgr::Pause == SERVICE_CONTROL_PAUSE);
static_assert(svcmgr::Continue == SERVICE_CONTROL_CONTINUE);
static_assert(svcmgr::Interrogate == SERVICE_CONTROL_INTERROGATE);
static_assert(svcmgr::ParamChange == SERVICE_CONTROL_PARAMCHANGE);
static_assert(svcmgr::NetBindAdd == SERVICE_CONTROL_NETBINDADD);
static_assert(svcmgr::NetBindRemove == SERVICE_CONTROL_NETBINDREMOVE);
static_assert(svcmgr::NetBindEnable == SERVICE_CONTROL_NETBINDENABLE);
static_assert(svcmgr::NetBindDisable == SERVICE_CONTROL_NETBINDDISABLE);
static_assert(svcmgr::StartAutomatic == SERVICE_AUTO_START);
static_assert(svcmgr::StartManual == SERVICE_DEMAND_START);
static_assert(svcmgr::StartDisabled == SERVICE_DISABLED);
static_assert(svcmgr::kScManagerConnect == SC_MANAGER_CONNECT);
static_assert(svcmgr::kServiceQueryConfig == SERVICE_QUERY_CONFIG);
static_assert(svcmgr::kServiceChangeConfig == SERVICE_CHANGE_CONFIG);
static_assert(svcmgr::kServiceQueryStatus == SERVICE_QUERY_STATUS);
static_assert(svcmgr::kServiceStart == SERVICE_START);
static_assert(svcmgr::kServiceStop == SERVICE_STOP);
static_assert(svcmgr::kServicePauseContinue == SERVICE_PAUSE_CONTINUE);
static_assert(svcmgr::kServiceInterrogate == SERVICE_INTERROGATE);
static_assert(svcmgr::kServiceUserDefinedControl == SERVICE_USER_DEFINED_CONTROL);
static_assert(servicehost::StateStopped == SERVICE_STOPPED);
static_assert(servicehost::StateStartPending == SERVICE_START_PENDING);
static_assert(servicehost::StateStopPending == SERVICE_STOP_PENDING);
static_assert(servicehost::StateRunning == SERVICE_RUNNING);
static_assert(servicehost::ControlStop == SERVICE_CONTROL_STOP);
static_assert(servicehost::ControlInterrogate == SERVICE_CONTROL_INTERROGATE);
static_assert(servicehost::ControlShutdown == SERVICE_CONTROL_SHUTDOWN);
static_assert(servicehost::ServiceTypeOwnProcess == SERVICE_WIN32_OWN_PROCESS);
static_assert(servicehost::AcceptStop == SERVICE_ACCEPT_STOP);
static_assert(servicehost::AcceptShutdown == SERVICE_ACCEPT_SHUTDOWN);

// Event log entry types.
static_assert(servicehost::EventTypeError == EVENTLOG_ERROR_TYPE);
static_assert(servicehost::EventTypeWarning == EVENTLOG_WARNING_TYPE);
static_assert(servicehost::EventTypeInformation == EVENTLOG_INFORMATION_TYPE);
static_assert(static_cast<WORD>(eventlogger::EventType::kError) == EVENTLOG_ERROR_TYPE);
static_assert(static_cast<WORD>(eventlogger::EventType::kWarning) == EVENTLOG_WARNING_TYPE);
static_assert(static_cast<WORD>(eventlogger::EventType::kInformation) == EVENTLOG_INFORMATION_TYPE);
static_assert(eventlogger::TypesSupported == (EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE));

// Disks: device-control codes, access and sharing of the opens, and the
// records the requests carry.
static_assert(disk::kIoctlDiskGetLengthInfo == IOCTL_DISK_GET_LENGTH_INFO);
static_assert(disk::kIoctlDiskCreateDisk == IOCTL_DISK_CREATE_DISK);
static_assert(disk::kIoctlDiskSetDriveLayoutEx == IOCTL_DISK_SET_DRIVE_LAYOUT_EX);
static_assert(disk::kIoctlDiskGetDriveLayoutEx == IOCTL_DISK_GET_DRIVE_LAYOUT_EX);
static_assert(disk::kIoctlDiskUpdateProperties == IOCTL_DISK_UPDATE_PROPERTIES);
static_assert(disk::kIoctlDiskGetDriveGeometryEx == IOCTL_DISK_GET_DRIVE_GEOMETRY_EX);
static_assert(disk::kIoctlVolumeOnline == IOCTL_VOLUME_ONLINE);
static_assert(disk::kGenericRead == GENERIC_READ);
static_assert(disk::kGenericReadWrite == (GENERIC_READ | GENERIC_WRITE));
static_assert(disk::kShareRead == FILE_SHARE_READ);
static_assert(disk::kShareAll == (FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE));
static_assert(disk::layout::kStyleMbr == PARTITION_STYLE_MBR);
static_assert(disk::layout::kStyleGpt == PARTITION_STYLE_GPT);
static_assert(disk::layout::kStyleRaw == PARTITION_STYLE_RAW);
static_assert(disk::layout::kHeaderSize == offsetof(DRIVE_LAYOUT_INFORMATION_EX, PartitionEntry));
static_assert(disk::layout::kEntrySize == sizeof(PARTITION_INFORMATION_EX));
static_assert(disk::layout::kDriveLayoutSize ==
              disk::layout::kHeaderSize + disk::layout::kEntryCount * sizeof(PARTITION_INFORMATION_EX));
static_assert(disk::layout::kGeometrySize == sizeof(DISK_GEOMETRY_EX));
static_assert(disk::layout::kCreateDiskSize == sizeof(CREATE_DISK));
static_assert(disk::layout::kGptNameUnits == sizeof(PARTITION_INFORMATION_GPT::Name) / sizeof(WCHAR));

// Access control.
static_assert(acl::kGenericAll == GENERIC_ALL);
static_assert(acl::kWinLocalSystemSid == WinLocalSystemSid);
static_assert(acl::kWinBuiltinAdministratorsSid == WinBuiltinAdministratorsSid);
static_assert(acl::kGrantAccess == GRANT_ACCESS);
static_assert(acl::kSubContainersAndObjectsInherit == SUB_CONTAINERS_AND_OBJECTS_INHERIT);

// Power settings.
static_assert(power::kAccessScheme == ACCESS_SCHEME);
static_assert(sizeof(power::SystemPowerCapabilities) == sizeof(SYSTEM_POWER_CAPABILITIES));
static_assert(offsetof(power::SystemPowerCapabilities, SystemS4) == offsetof(SYSTEM_POWER_CAPABILITIES, SystemS4));
static_assert(offsetof(power::SystemPowerCapabilities, HiberFilePresent) ==
              offsetof(SYSTEM_POWER_CAPABILITIES, HiberFilePresent));
static_assert(offsetof(power::SystemPowerCapabilities, DefaultLowLatencyWake) ==
              offsetof(SYSTEM_POWER_CAPABILITIES, DefaultLowLatencyWake));

// Signature verification.
static_assert(trust::kUiNone == WTD_UI_NONE);
static_assert(trust::kRevokeNone == WTD_REVOKE_NONE);
static_assert(trust::kChoiceFile == WTD_CHOICE_FILE);

// A program's request for a restart, and the longest computer name.
static_assert(agent::script::kRebootExitCode == ERROR_SUCCESS_REBOOT_REQUIRED);
static_assert(agent::task::hostname::kMaxHostNameLength == MAX_COMPUTERNAME_LENGTH);

// Logons and processes as another user.
static_assert(runasuser::kLogonBatch == LOGON32_LOGON_BATCH);
static_assert(runasuser::kLogonProviderDefault == LOGON32_PROVIDER_DEFAULT);
static_assert(runasuser::kCreationFlags == (CREATE_NEW_CONSOLE | NORMAL_PRIORITY_CLASS | CREATE_UNICODE_ENVIRONMENT));
static_assert(runasuser::kProfileInfoSize == sizeof(PROFILEINFOW));

}  // namespace
}  // namespace morvath::testing
