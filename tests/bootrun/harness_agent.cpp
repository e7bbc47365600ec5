// MorvathHarness.exe: the agent program for whole boot runs under Wine. The
// same library and the same command tree as Morvath.exe; only what Wine lacks
// is replaced in the dependency record: WMI answers from a script (a primary
// adapter with its metric, an owned TPM, the built-in administrator), the
// event log's system calls append "id type text" lines to the file named by
// MORVATH_HARNESS_EVENTS, accounts and power are the test fakes, and the
// disks are the simulated machine in the file named by MORVATH_HARNESS_DISKS
// (TestSupport/disk_machine.h): the production disk manager acts on it
// through its device calls, and WMI answers its disk, partition and volume
// classes from it. Files, folders, the registry, the command runner, the
// serial port, the metadata client, the logger, telemetry and the state file
// are the production ones. With MORVATH_HARNESS_SLEPT the record's clock
// also notes every sleep in that file (the boot benchmark).
// Before <windows.h>, which renames names these headers declare.
#include "Dependencies/eventlogger/eventlogger.h"
#include "TestSupport/boot_machine.h"
#include "TestSupport/disk_machine.h"
#include "TestSupport/fake_disk.h"
#include "TestSupport/fake_power.h"
#include "TestSupport/fake_user.h"
#include "Sys/rdpinfo/rdpinfo.h"

#include <windows.h>
// This file implements the event-log seam, whose methods carry these names.
#undef RegisterEventSource
#undef ReportEvent

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Agent/cli/cli.h"
#include "Agent/task/power_manager.h"
#include "Common/runner/program_args_win.h"
#include "Dependencies/util/util.h"
#include "Sys/disk/manager.h"
#include "Types/clock.h"

namespace {

namespace eventlogger = morvath::dependencies::eventlogger;
using morvath::Errorf;
using morvath::Fail;
using morvath::Ok;
using morvath::Result;
using morvath::Status;

// Each entry as one line, flushed at once: the test reads the file after a
// kill as well.
class FileEventApi : public eventlogger::EventApi {
 public:
  explicit FileEventApi(std::string path) : path_(std::move(path)) {}

  Result<morvath::types::OwnedHandle> RegisterEventSource(const std::string&) override {
    // Nothing to deregister: any non-null value will do.
    static char source;
    return morvath::types::OwnedHandle(&source, [](morvath::types::OwnedHandle::Value) -> Status { return Ok(); });
  }

  Status ReportEvent(SourceHandle, eventlogger::EventType type, uint16_t, eventlogger::EventId id,
                     const std::string& text) override {
    const std::lock_guard lock(mu_);
    std::FILE* f = std::fopen(path_.c_str(), "ab");
    if (f == nullptr) return Fail(Errorf("cannot open the event file %s", path_));
    const char* kind = type == eventlogger::EventType::kError     ? "error"
                       : type == eventlogger::EventType::kWarning ? "warning"
                                                                  : "info";
    std::fprintf(f, "%u %s %s\n", static_cast<unsigned>(id), kind, text.c_str());
    std::fclose(f);
    return Ok();
  }

 private:
  std::string path_;
  std::mutex mu_;
};

// The production clock, which also appends the seconds each sleep took, as
// one line, to a file. A wait's bench line counts the wait's own work too (a
// metadata wait that succeeds at once is the agent loading WinHTTP and asking
// for a token): the benchmark leaves only what was slept out of the agent's
// time. Each line is written at once, after the sleep is timed: the run may
// end at any point.
class SleepNotingClock : public morvath::Clock {
 public:
  SleepNotingClock(std::shared_ptr<morvath::Clock> clock, std::string path)
      : clock_(std::move(clock)), path_(std::move(path)) {}

  morvath::TimePoint Now() override { return clock_->Now(); }
  morvath::MonotonicTime Monotonic() override { return clock_->Monotonic(); }
  void Sleep(morvath::Duration d) override {
    const morvath::MonotonicTime start = clock_->Monotonic();
    clock_->Sleep(d);
    const double slept = std::chrono::duration<double>(clock_->Monotonic() - start).count();
    const std::lock_guard lock(mu_);
    if (std::FILE* f = std::fopen(path_.c_str(), "ab")) {
      std::fprintf(f, "%.6f\n", slept);
      std::fclose(f);
    }
  }

 private:
  std::shared_ptr<morvath::Clock> clock_;
  std::string path_;
  std::mutex mu_;
};

constexpr const char* kRdpThumbprint = "5F1A9C0E7B2D4A6C8E0F1A3B5C7D9E1F2A4B6C8D";
constexpr const char* kComputerName = "MORVATH-HARNESS";
constexpr const char* kMachineSid = "S-1-5-21-1004336348-1177238915-682003330";

}  // namespace

int main() {
  const char* events = std::getenv("MORVATH_HARNESS_EVENTS");
  auto util = morvath::dependencies::util::InitializeUtil();
  auto wmi = std::make_shared<morvath::testing::ReadyNicWmiProvider>();
  // The remote-desktop certificate and the computer's name, as a booted machine shows them.
  wmi->Backend().SetRecords(std::vector<morvath::sys::rdpinfo::Win32_TSGeneralSetting>{{kRdpThumbprint}},
                            morvath::sys::wmi::kTerminalServicesNamespace);
  wmi->Backend().SetRecords(std::vector<morvath::sys::rdpinfo::Win32_ComputerSystem>{{kComputerName}});
  // The built-in administrator, whom "setAdminAccount" renames and gives a password.
  wmi->Backend().SetRecords(std::vector<morvath::sys::wmi::Win32_UserAccount>{
      {"Guest", std::string(kMachineSid) + "-501"}, {"Administrator", std::string(kMachineSid) + "-500"}});
  util->Wmi = wmi;
  util->Evtlog = std::make_shared<eventlogger::StandardProvider>(
      std::make_shared<FileEventApi>(events != nullptr ? events : "C:\\morvath-events.txt"));
  util->User = std::make_shared<morvath::testing::FakeUserProvider>();
  util->Power = std::make_shared<morvath::testing::FakePowerManager>();
  if (const char* slept = std::getenv("MORVATH_HARNESS_SLEPT")) {
    util->Clock = std::make_shared<SleepNotingClock>(util->Clock, slept);
  }
  // "setHibernation" and "setMonitorOn" make a power manager of their own at each run.
  const morvath::agent::task::ScopedPowerManagerFactory power(
      [] { return std::make_shared<morvath::testing::FakePowerManager>(); });
  // The machine reads and writes its file through the agent's own file
  // system, which outlives the run.
  const std::shared_ptr<morvath::types::FileSystem> files = util->File;
  std::unique_ptr<morvath::testing::DiskMachine> machine;
  if (const char* disks = std::getenv("MORVATH_HARNESS_DISKS")) {
    machine = std::make_unique<morvath::testing::DiskMachine>(*files, disks);
    util->Disk = std::make_shared<morvath::sys::disk::Management>(
        std::make_shared<morvath::testing::MachineDeviceIo>(*machine));
    wmi->Backend().SetQueryHandler([m = machine.get()](const std::string& wql, const std::string&) {
      return morvath::testing::AnswerDiskQuery(*m, wql);
    });
  } else {
    util->Disk = std::make_shared<morvath::testing::FakeDiskManager>();
  }
  return morvath::agent::cli::Main(morvath::common::runner::ProgramArguments(), std::move(util));
}
