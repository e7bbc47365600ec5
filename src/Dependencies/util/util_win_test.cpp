#include <windows.h>
#include <winternl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "Common/win/system_library_win.h"
#include "Dependencies/util/util.h"

namespace morvath::dependencies::util {
namespace {

// The handles this process holds, from the system's list of every process's
// handles. GetProcessHandleCount is no measure: Wine answers 0 for it however
// many handles are open.
std::optional<size_t> OwnHandleCount() {
  auto query = morvath::common::win::BindSystemFunction<decltype(::NtQuerySystemInformation)>(
      "ntdll.dll", "NtQuerySystemInformation");
  if (!query) return std::nullopt;

  const auto kSystemExtendedHandleInformation = static_cast<SYSTEM_INFORMATION_CLASS>(64);
  constexpr NTSTATUS kInfoLengthMismatch = static_cast<NTSTATUS>(0xC0000004L);
  struct Entry {
    PVOID Object;
    ULONG_PTR UniqueProcessId;
    ULONG_PTR HandleValue;
    ULONG GrantedAccess;
    USHORT CreatorBackTraceIndex;
    USHORT ObjectTypeIndex;
    ULONG HandleAttributes;
    ULONG Reserved;
  };
  struct List {
    ULONG_PTR NumberOfHandles;
    ULONG_PTR Reserved;
    Entry Handles[1];
  };
  std::vector<unsigned char> buffer(1 << 16);
  for (;;) {
    ULONG needed = 0;
    const NTSTATUS status =
        (*query)(kSystemExtendedHandleInformation, buffer.data(), static_cast<ULONG>(buffer.size()), &needed);
    if (status == kInfoLengthMismatch) {
      buffer.resize(std::max<size_t>(needed + 4096, buffer.size() * 2));
      continue;
    }
    if (status < 0) return std::nullopt;
    break;
  }
  const auto* list = reinterpret_cast<const List*>(buffer.data());
  const ULONG_PTR self = ::GetCurrentProcessId();
  size_t own = 0;
  for (ULONG_PTR i = 0; i < list->NumberOfHandles; ++i)
    if (list->Handles[i].UniqueProcessId == self) ++own;
  return own;
}

// Building the record starts nothing: every facility is there, the console
// port is not, and no handle (file, port, pipe, process, socket, event
// source, key) has been opened on the way.
TEST(InitializeUtil, BuildsEveryFacilityAndOpensNothing) {
  // The measure sees a handle come and go.
  const auto idle = OwnHandleCount();
  ASSERT_TRUE(idle) << "the system's handle list cannot be read";
  const HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  const auto withEvent = OwnHandleCount();
  ::CloseHandle(event);
  ASSERT_TRUE(withEvent);
  ASSERT_EQ(*withEvent, *idle + 1) << "the handle list does not show this process's handles";

  const auto before = OwnHandleCount();
  auto u = InitializeUtil();
  const auto after = OwnHandleCount();
  ASSERT_TRUE(before && after);
  EXPECT_EQ(*after, *before);

  EXPECT_TRUE(u->Reg && u->Serial && u->Imds && u->Logger && u->Wmi && u->File && u->Json && u->Runner && u->Svc &&
              u->Evtlog && u->Disk && u->RunAs && u->User && u->Creds && u->Permission && u->Clock && u->Desktop &&
              u->Power);
  EXPECT_FALSE(u->Sp);
}

}  // namespace
}  // namespace morvath::dependencies::util
