// What the boot run waits for before its stages, and the lines that frame the
// ready message on the serial console. Every wait reads time through the
// record's Clock, so a test drives the half-hour and five-minute limits
// without waiting for them.
#pragma once

#include <string>
#include <string_view>

#include "Common/config/paths.h"
#include "Dependencies/util/util.h"
#include "Types/clock.h"
#include "Types/error.h"

namespace morvath::agent::stage {

using morvath::dependencies::util::Util;

// Windows setup's progress, and the state that means it has finished.
inline constexpr std::string_view kSetupStateKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Setup\\State";
inline constexpr std::string_view kImageStateValue = "ImageState";
inline constexpr std::string_view kImageStateComplete = "IMAGE_STATE_COMPLETE";

// Waits poll this often; a reminder goes out every this many attempts (once
// a minute), counting the first attempt as 0.
inline constexpr Duration kPollInterval = std::chrono::seconds(2);
inline constexpr int kReminderPeriod = 30;
inline constexpr Duration kSerialPortTimeout = std::chrono::minutes(30);
inline constexpr Duration kMetadataTimeout = std::chrono::seconds(300);
inline constexpr Duration kMetadataReminder = std::chrono::seconds(60);

inline constexpr std::string_view kReadyMessage = "Windows is Ready to use";
inline constexpr std::string_view kSerialPortTimedOut = "Timed out waiting for serial port.";
inline constexpr std::string_view kResetStdout =
    "Task execution reset the agent. Remaining tasks are ignored with no further log messages.";
inline constexpr std::string_view kResetConsole = "Morvath v2 detected command to reset agent during task execution.";

// Finds the console port (stored in util.Sp once found) and opens it, trying
// every 2 s for 30 minutes. A failure of the port search ends the wait at
// once with that error; a UART device that never appears ends it with
// "Timed out waiting for serial port."; a port that stays busy ends it
// without error, the port stored but closed.
Status WaitSerialPort(Util& util);

// Waits, without limit, until Windows setup reports its image state complete.
void WaitSysprep(Util& util);

// Waits, without limit, until the primary network interface has a route
// metric, or until its configuration cannot be read (logged as an error).
void WaitPrimaryNic(Util& util);

// Waits at most 300 s for the metadata service; never fails.
void WaitMetadata(Util& util);

// The wait that must end before a stage starts: Windows setup before "boot",
// the primary network interface before "network", the metadata service
// before "preReady", the TPM set-up before "postReadyUserData".
void waitForStageDependencies(Util& util, morvath::common::config::Stage stage);

// Opens the console port again when the serial-port wait left it closed
// because it was busy, so that the telemetry lines and the ready message reach
// the platform: called once, before the telemetry lines. When it still cannot
// be opened, says so at error level and in an error event; the lines then
// reach only the console log. Nothing to do when the port is open or was
// never found.
void ReopenConsolePort(Util& util);

// Writes "Windows is Ready to use" on the console port as it is (the stage
// engine has tried a busy port again just before, with the telemetry lines)
// and in the event log, then closes the port.
void SendWindowsReady(Util& util);

// Reports a reset done by a task: on standard output and on the console port,
// which is opened for it and closed again.
void HandleAgentReset(Util& util);

}  // namespace morvath::agent::stage
