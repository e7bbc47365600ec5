/*
 * Builds the production dependency record by giving each field its standard implementation, in the
 * record's field order. The record is handed back whole for callers to share by reference. The
 * console port field is the one field left empty.
 */
#include "Dependencies/util/util.h"

#include "Common/fs/standard_file.h"
#include "Common/runner/real_runner.h"
#include "Dependencies/admin/credentials.h"
#include "Dependencies/desktop/desktop.h"
#include "Dependencies/eventlogger/eventlogger.h"
#include "Dependencies/json/standard_json.h"
#include "Dependencies/logger/logger.h"
#include "Sys/acl/acl.h"
#include "Sys/disk/manager.h"
#include "Sys/imds/provider.h"
#include "Sys/power/power.h"
#include "Sys/registry/standard_provider_win.h"
#include "Sys/runasuser/runasuser.h"
#include "Sys/serialport/serialport.h"
#include "Sys/svcmgr/svcmgr.h"
#include "Sys/user/user.h"
#include "Sys/wmi/provider.h"
#include "Types/clock.h"

namespace morvath::dependencies::util {

std::unique_ptr<Util> InitializeUtil() {
  // Fields not assigned below keep an empty shared_ptr, which is how Sp stays unset.
  auto u = std::make_unique<Util>();
  u->Reg = std::make_shared<morvath::sys::registry::StandardProvider>();
  u->Serial = std::make_shared<morvath::sys::serialport::StandardProvider>();
  // Sp stays empty until the serial-port wait opens the console.
  u->Imds = morvath::sys::imds::NewProvider();
  // This logger has no log files yet: they are opened only by a later Initialize call, and until
  // then lines go only to the standard streams.
  u->Logger = morvath::dependencies::logger::InitializeBaseStdoutStderrLogger();
  u->Wmi = std::make_shared<morvath::sys::wmi::StandardProvider>();
  u->File = std::make_shared<morvath::common::fs::StandardFile>();
  u->Json = std::make_shared<morvath::dependencies::json::StandardJson>();
  u->Runner = std::make_shared<morvath::common::runner::RealRunner>();
  u->Svc = std::make_shared<morvath::sys::svcmgr::StandardProvider>();
  u->Evtlog = std::make_shared<morvath::dependencies::eventlogger::StandardProvider>();
  u->Disk = std::make_shared<morvath::sys::disk::Management>();
  u->RunAs = std::make_shared<morvath::sys::runasuser::Management>();
  u->User = std::make_shared<morvath::sys::user::StandardProvider>();
  u->Creds = std::make_shared<morvath::dependencies::admin::RealCredentials>();
  u->Permission = std::make_shared<morvath::sys::acl::Management>();
  // The record's clock reads the real time on every call, unlike the StampClock a logger uses when
  // it is given no clock.
  u->Clock = std::make_shared<RealClock>();
  u->Desktop = std::make_shared<morvath::dependencies::desktop::StandardDesktop>();
  u->Power = std::make_shared<morvath::sys::power::Management>();
  return u;
}

}  // namespace morvath::dependencies::util
