// The disk manager's system calls against Wine's physical drive.
#include <windows.h>

#include <gtest/gtest.h>

#include <array>

#include "Sys/disk/layout.h"
#include "Sys/disk/manager.h"

namespace morvath::sys::disk {
namespace {

TEST(DiskOnWineTest, OpensTheFirstDriveAndReadsItsGeometry) {
  auto io = NewSystemDeviceIo();
  // Access 0 asks for a handle that can only query the device, which is enough for the geometry
  // request.
  auto h = io->Open(u"\\\\.\\PhysicalDrive0", 0, kShareAll);
  ASSERT_TRUE(h) << h.error().Message();
  std::array<uint8_t, morvath::sys::disk::layout::kGeometrySize> buf{};
  auto s = io->Control(h->get(), GetControlCode(kGetDriveGeometryEx), {}, buf);
  // Closing before the assertion that follows keeps the handle from staying open when the control
  // call failed.
  EXPECT_TRUE(h->Close());
  ASSERT_TRUE(s) << s.error().Message();
  const auto g = morvath::sys::disk::layout::ReadGeometry(buf);
  EXPECT_GT(g.BytesPerSector, 0u);
  EXPECT_GT(g.DiskSize, 0u);
}

TEST(DiskOnWineTest, MissingDriveIsReportedAsNotFound) {
  Management mgr;
  auto bytes = mgr.ReadRawBytes("\\\\.\\PHYSICALDRIVE97", 4096);
  ASSERT_FALSE(bytes);
  // rfind from position 0 matches only at the front, so this checks that the message begins with
  // the prefix ReadRawBytes adds.
  EXPECT_EQ(bytes.error().Message().rfind("Error creating handle: ", 0), 0u) << bytes.error().Message();
  EXPECT_TRUE(bytes.error().Code()) << "the system's error code is kept";
}

}  // namespace
}  // namespace morvath::sys::disk
