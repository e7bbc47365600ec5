// A dependency record made of fakes, in one line:
//
//   testing::FakeUtil f;
//   f.runner->...;                 // typed handles to script and inspect
//   SomeTask(f.util);              // the record itself
//   f.util.Reg = myOwnRegistry;    // any field replaced
#pragma once

#include <memory>

#include "Dependencies/util/util.h"
#include "TestSupport/fake_acl.h"
#include "TestSupport/fake_clock.h"
#include "TestSupport/fake_disk.h"
#include "TestSupport/fake_eventlogger.h"
#include "TestSupport/fake_filesystem.h"
#include "TestSupport/fake_imds.h"
#include "TestSupport/fake_logger.h"
#include "TestSupport/fake_power.h"
#include "TestSupport/fake_registry.h"
#include "TestSupport/fake_runasuser.h"
#include "TestSupport/fake_runner.h"
#include "TestSupport/fake_serialport.h"
#include "TestSupport/fake_small.h"
#include "TestSupport/fake_svcmgr.h"
#include "TestSupport/fake_user.h"
#include "TestSupport/fake_wmi.h"

namespace morvath::testing {

// Owns one shared instance of each fake, and the constructor copies the handles into `util`.
// Replacing a record field afterwards does not change the typed handle, and that handle then no
// longer reaches the code under test.
struct FakeUtil {
  FakeUtil();

  std::shared_ptr<FakeRegistry> reg = std::make_shared<FakeRegistry>();
  std::shared_ptr<FakeSerialProvider> serial = std::make_shared<FakeSerialProvider>();
  // Not in the record until a test opens the console (util.Sp = sp).
  std::shared_ptr<FakeSerialPort> sp = std::make_shared<FakeSerialPort>();
  std::shared_ptr<FakeImds> imds = std::make_shared<FakeImds>();
  std::shared_ptr<FakeLogger> logger = std::make_shared<FakeLogger>();
  std::shared_ptr<FakeWmiProvider> wmi = std::make_shared<FakeWmiProvider>();
  // Declared before `file`, because members are initialized in declaration order and the file
  // system is built over the clock's raw pointer.
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  // Built over the clock, and itself lent as a raw pointer to `runner` and `permission` below, so
  // those members must stay declared after it.
  std::shared_ptr<FakeFileSystem> file = std::make_shared<FakeFileSystem>(clock.get());
  std::shared_ptr<FakeJson> json = std::make_shared<FakeJson>();
  // Holds a raw pointer into `file`, so it depends on `file` outliving it, which reverse
  // destruction order gives.
  std::shared_ptr<FakeRunner> runner = std::make_shared<FakeRunner>(file.get());
  std::shared_ptr<FakeServiceProvider> svc = std::make_shared<FakeServiceProvider>();
  std::shared_ptr<FakeEventLogger> evtlog = std::make_shared<FakeEventLogger>();
  std::shared_ptr<FakeDiskManager> disk = std::make_shared<FakeDiskManager>();
  std::shared_ptr<FakeRunAsUser> runAs = std::make_shared<FakeRunAsUser>();
  std::shared_ptr<FakeUserProvider> user = std::make_shared<FakeUserProvider>();
  std::shared_ptr<FakeCredentials> creds = std::make_shared<FakeCredentials>();
  // Also built over the file system's raw pointer, like `runner`.
  std::shared_ptr<FakeAclManager> permission = std::make_shared<FakeAclManager>(file.get());
  std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
  std::shared_ptr<FakePowerManager> power = std::make_shared<FakePowerManager>();

  // Filled in by the constructor body, which runs only after every handle above has been made.
  morvath::dependencies::util::Util util;
};

}  // namespace morvath::testing
