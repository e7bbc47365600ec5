// morvath::sys::svcmgr::StandardProvider against Wine's real Service Control Manager, with
// a throw-away service (morvath_test_service) that each test creates,
// drives and deletes. The service's name is unique to the process, so runs in
// other checkouts sharing the Wine prefix never meet it.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "Common/win/unique_any_win.h"
#include "scm_test_support.h"
#include "Sys/svcmgr/svcmgr.h"
#include "TestSupport/fake_clock.h"

namespace morvath::sys::svcmgr {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

using morvath::common::win::UniqueScHandle;

using morvath::testing::scm::EndServiceProcess;
using morvath::testing::scm::QueryRaw;
using morvath::testing::scm::WindowsPathFromEnv;

// Everything of a service's configuration that a start-type change must keep.
struct FullConfig {
  // start is the one field a start-type change may alter.
  DWORD type = 0, start = 0, errorControl = 0;
  // A null pointer from the system becomes an empty string. The dependency list is joined with
  // ';', so the list given at Create reads "RpcSs;".
  std::wstring binary, group, dependencies, account, display, description;
  // Stays false when the delayed-autostart query fails.
  bool delayed = false;
};

// QueryServiceConfigW fills an 8192-byte buffer whose strings point into that same buffer, so
// every field is copied out before the buffer goes. The description and the delayed flag are
// optional: if either query fails, its default stays.
FullConfig ReadFull(SC_HANDLE service) {
  FullConfig out;
  std::vector<BYTE> buf(8192);
  DWORD needed = 0;
  EXPECT_TRUE(::QueryServiceConfigW(service, reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data()),
                                    static_cast<DWORD>(buf.size()), &needed));
  const auto* c = reinterpret_cast<const QUERY_SERVICE_CONFIGW*>(buf.data());
  out.type = c->dwServiceType;
  out.start = c->dwStartType;
  out.errorControl = c->dwErrorControl;
  out.binary = c->lpBinaryPathName ? c->lpBinaryPathName : L"";
  out.group = c->lpLoadOrderGroup ? c->lpLoadOrderGroup : L"";
  // The list is a run of nul-terminated entries ended by an empty one. The loop stops on that
  // empty entry or on a null list.
  for (const wchar_t* d = c->lpDependencies; d && *d; d += wcslen(d) + 1) out.dependencies += std::wstring(d) + L";";
  out.account = c->lpServiceStartName ? c->lpServiceStartName : L"";
  out.display = c->lpDisplayName ? c->lpDisplayName : L"";
  // Both optional reads share buf2. The description has already been copied into a wstring before
  // the delayed query overwrites the buffer.
  std::vector<BYTE> buf2(8192);
  if (::QueryServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, buf2.data(), static_cast<DWORD>(buf2.size()),
                             &needed)) {
    const auto* d = reinterpret_cast<const SERVICE_DESCRIPTIONW*>(buf2.data());
    out.description = d->lpDescription ? d->lpDescription : L"";
  }
  if (::QueryServiceConfig2W(service, SERVICE_CONFIG_DELAYED_AUTO_START_INFO, buf2.data(),
                             static_cast<DWORD>(buf2.size()), &needed)) {
    out.delayed = reinterpret_cast<const SERVICE_DELAYED_AUTO_START_INFO*>(buf2.data())->fDelayedAutostart != FALSE;
  }
  return out;
}

// Shows the error's text when a call fails.
::testing::AssertionResult Succeeded(const Status& s) {
  // A Status is true on success. On failure the error's text goes into the gtest message.
  if (s) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << s.error().Message();
}

class SvcmgrScmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    exe_ = WindowsPathFromEnv("MORVATH_TEST_SERVICE_EXE");
    ASSERT_FALSE(exe_.empty()) << "MORVATH_TEST_SERVICE_EXE is not set (run through ctest)";
    // The process ID makes the name unique to this test process.
    name_ = "MorvathTestSvc-" + std::to_string(::GetCurrentProcessId());
    manager_.reset(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    ASSERT_TRUE(manager_) << ::GetLastError();
  }

  // Runs after each test, including one that ended on a failed ASSERT, so a created service is
  // removed.
  void TearDown() override { Remove(); }

  // Creates the service with a blank in its display name and a binary path
  // that holds arguments, as real services do.
  void Create(const wchar_t* stopMode, DWORD startType = SERVICE_DEMAND_START) {
    const std::wstring binary = L"\"" + exe_ + L"\" --stop=" + stopMode;
    const std::wstring wname = morvath::common::win::Wide(name_);
    // The display name gets a blank from " display". The explicit "\0" plus the literal's own nul
    // gives the double-nul ending the dependency list needs.
    service_.reset(::CreateServiceW(manager_.get(), wname.c_str(), (wname + L" display").c_str(), SERVICE_ALL_ACCESS,
                                    SERVICE_WIN32_OWN_PROCESS, startType, SERVICE_ERROR_NORMAL, binary.c_str(),
                                    nullptr, nullptr, L"RpcSs\0", nullptr, nullptr));
    ASSERT_TRUE(service_) << "CreateService: " << ::GetLastError();
  }

  // Ends a service left running (a hanging one is terminated) and deletes it.
  void Remove() {
    if (!service_) return;
    const SERVICE_STATUS_PROCESS s = QueryRaw(service_.get());
    if (s.dwCurrentState != SERVICE_STOPPED && s.dwProcessId != 0) {
      SERVICE_STATUS ignored{};
      ::ControlService(service_.get(), SERVICE_CONTROL_STOP, &ignored);
      // A --stop=slow service takes 1.5 s, longer than this 1 s wait. It is therefore terminated
      // too, like a --stop=hang one. A grace of 0 ends the process at once, but only while it
      // still runs exe_.
      if (!WaitRaw(SERVICE_STOPPED, std::chrono::seconds(1))) {
        EndServiceProcess(s.dwProcessId, exe_, 0);
        WaitRaw(SERVICE_STOPPED, std::chrono::seconds(3));
      }
    }
    ::DeleteService(service_.get());
    service_.reset();
  }

  // Polls the raw state every 50 ms. The state is checked before the deadline, so a state reached
  // at the last moment still counts. Returns false once the limit has passed.
  bool WaitRaw(DWORD state, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (QueryRaw(service_.get()).dwCurrentState != state) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }

  // The same loop as WaitRaw, but through the provider with a 60 s limit. A failed query reports
  // Stopped, so a wait for Stopped would also succeed on a missing service.
  bool WaitForState(Provider& provider, State state) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (provider.GetServiceStatus(name_).Current != state) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }

  std::wstring exe_;
  std::string name_;
  UniqueScHandle manager_;
  UniqueScHandle service_;
};

TEST_F(SvcmgrScmTest, StartsQueriesAndStopsAService) {
  Create(L"slow");
  StandardProvider provider;

  auto status = provider.GetServiceStatus(name_);
  EXPECT_FALSE(status.Err);
  EXPECT_EQ(status.Current, Stopped);
  auto type = provider.GetServiceStartType(name_);
  EXPECT_FALSE(type.Err);
  // The service was created for demand start, so the provider maps it to StartManual.
  EXPECT_EQ(type.Type, StartManual);

  ASSERT_TRUE(Succeeded(provider.StartService(name_)));
  ASSERT_TRUE(WaitForState(provider, Running));
  EXPECT_EQ(ToString(provider.GetServiceStatus(name_).Current), "Running");

  auto again = provider.StartService(name_);
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error().Message(), StartsWith("cannot start service: "));
  // The refusal keeps the system's code behind the provider's text.
  EXPECT_TRUE(again.error().HasCode(ERROR_SERVICE_ALREADY_RUNNING));

  // The stop takes 1.5 s: real status queries until it is done.
  ASSERT_TRUE(Succeeded(provider.ControlService(name_, Stop, Stopped)));
  // ControlService waited for Stopped itself, so the service is already stopped on this first
  // query.
  EXPECT_EQ(provider.GetServiceStatus(name_).Current, Stopped);

  // A stopped service refuses the stop control.
  auto refused = provider.ControlService(name_, Stop, Stopped);
  ASSERT_FALSE(refused);
  // control=1 and state=1 in these messages are the Windows values of SERVICE_CONTROL_STOP and
  // SERVICE_STOPPED.
  EXPECT_THAT(refused.error().Message(), StartsWith("could not send control=1: "));
  EXPECT_TRUE(refused.error().HasCode(ERROR_SERVICE_NOT_ACTIVE));
}

TEST_F(SvcmgrScmTest, GivesUpOnAServiceThatStaysStopPending) {
  Create(L"hang");
  // The start uses the real clock, because the service must really reach Running before the stop
  // is sent.
  StandardProvider starter;
  ASSERT_TRUE(Succeeded(starter.StartService(name_)));
  ASSERT_TRUE(WaitForState(starter, Running));

  // Real status queries, driven by a clock that jumps forward.
  testing::FakeClock clock;
  // The fake clock lets the provider's wait limit pass without real time. The --stop=hang service
  // never reports Stopped, so it is still StopPending afterwards, and Remove terminates it.
  StandardProvider provider(NewSystemScm(), clock);
  auto err = provider.ControlService(name_, Stop, Stopped);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Message(), "timeout waiting for service to go to state=1");
  EXPECT_EQ(provider.GetServiceStatus(name_).Current, StopPending);
}

// The provider has to open the service before anything else. Every call therefore fails with the
// same access error, while the queries also return Stopped and StartDisabled.
TEST_F(SvcmgrScmTest, MissingServiceCountsAsStoppedAndDisabled) {
  StandardProvider provider;
  const std::string missing = "MorvathNoSuchService-" + std::to_string(::GetCurrentProcessId());
  auto status = provider.GetServiceStatus(missing);
  EXPECT_EQ(status.Current, Stopped);
  ASSERT_TRUE(status.Err);
  EXPECT_EQ(status.Err->Message(), "could not access service: " + morvath::common::syserror::SystemText(ERROR_SERVICE_DOES_NOT_EXIST));
  auto type = provider.GetServiceStartType(missing);
  EXPECT_EQ(type.Type, StartDisabled);
  ASSERT_TRUE(type.Err);
  EXPECT_EQ(type.Err->Message(), status.Err->Message());
  for (auto err : {provider.StartService(missing), provider.ControlService(missing, Stop, Stopped),
                   provider.UpdateService(missing, StartAutomatic)}) {
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().Message(), status.Err->Message());
  }
}

TEST_F(SvcmgrScmTest, UpdateServiceChangesOnlyTheStartType) {
  Create(L"slow", SERVICE_AUTO_START);
  SERVICE_DESCRIPTIONW description{const_cast<LPWSTR>(L"Throw-away service of the Morvath tests")};
  ASSERT_TRUE(::ChangeServiceConfig2W(service_.get(), SERVICE_CONFIG_DESCRIPTION, &description));
  SERVICE_DELAYED_AUTO_START_INFO delayed{TRUE};
  // Delayed autostart may be refused by the system. The expected flag follows whether setting it
  // succeeded.
  const bool delayedSupported =
      ::ChangeServiceConfig2W(service_.get(), SERVICE_CONFIG_DELAYED_AUTO_START_INFO, &delayed) != FALSE;
  const FullConfig before = ReadFull(service_.get());
  EXPECT_EQ(before.delayed, delayedSupported);

  StandardProvider provider;
  // Starting with StartDisabled means the first update already changes the SERVICE_AUTO_START the
  // service was created with.
  for (StartType type : {StartDisabled, StartManual, StartAutomatic}) {
    SCOPED_TRACE(type);
    ASSERT_TRUE(Succeeded(provider.UpdateService(name_, type)));
    EXPECT_EQ(provider.GetServiceStartType(name_).Type, type);
    FullConfig after = ReadFull(service_.get());
    EXPECT_EQ(after.start, type);
    // start was checked just above. Copying it back from before leaves the comparisons that follow
    // about the other fields only.
    after.start = before.start;
    EXPECT_EQ(after.type, before.type);
    EXPECT_EQ(after.errorControl, before.errorControl);
    EXPECT_EQ(after.binary, before.binary);
    EXPECT_EQ(after.group, before.group);
    EXPECT_EQ(after.dependencies, before.dependencies);
    EXPECT_EQ(after.account, before.account);
    EXPECT_EQ(after.display, before.display);
    EXPECT_EQ(after.description, before.description);
    EXPECT_EQ(after.delayed, before.delayed);
  }

  // An invalid start type is the system's refusal, with our text.
  auto err = provider.UpdateService(name_, 99);
  ASSERT_FALSE(err);
  EXPECT_THAT(err.error().Message(), StartsWith("could not update config on service "));
}

}  // namespace
}  // namespace morvath::sys::svcmgr
