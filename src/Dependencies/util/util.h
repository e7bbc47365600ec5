// The dependency record: every command, stage and task reaches the machine
// through it. Built once at start (InitializeUtil) and passed by reference;
// each field is an interface with one production implementation, so tests
// replace any of them (see TestSupport/fake_util.h).
#pragma once

#include <memory>

namespace morvath {
class Clock;
}  // namespace morvath
namespace morvath::types {
class Logger;
class FileSystem;
class Runner;
class AclManager;
}  // namespace morvath::types
namespace morvath::sys::registry {
class Provider;
}  // namespace morvath::sys::registry
namespace morvath::sys::serialport {
class Provider;
class Port;
}  // namespace morvath::sys::serialport
namespace morvath::sys::imds {
class Provider;
}  // namespace morvath::sys::imds
namespace morvath::sys::wmi {
class Provider;
}  // namespace morvath::sys::wmi
namespace morvath::dependencies::json {
class Json;
}  // namespace morvath::dependencies::json
namespace morvath::sys::svcmgr {
class Provider;
}  // namespace morvath::sys::svcmgr
namespace morvath::dependencies::eventlogger {
class Provider;
}  // namespace morvath::dependencies::eventlogger
namespace morvath::sys::disk {
class Manager;
}  // namespace morvath::sys::disk
namespace morvath::sys::runasuser {
class Manager;
}  // namespace morvath::sys::runasuser
namespace morvath::sys::user {
class Provider;
}  // namespace morvath::sys::user
namespace morvath::dependencies::admin {
class Credentials;
}  // namespace morvath::dependencies::admin
namespace morvath::dependencies::desktop {
class Desktop;
}  // namespace morvath::dependencies::desktop
namespace morvath::sys::power {
class Manager;
}  // namespace morvath::sys::power

namespace morvath::dependencies::util {

// Fields in the record's fixed order. The stateful ones (Logger, Runner,
// Evtlog, Creds, Imds, Wmi, Sp) are single instances shared by every user.
struct Util {
  std::shared_ptr<morvath::sys::registry::Provider> Reg;
  std::shared_ptr<morvath::sys::serialport::Provider> Serial;
  // The console port: empty until the serial-port wait opens it.
  std::shared_ptr<morvath::sys::serialport::Port> Sp;
  std::shared_ptr<morvath::sys::imds::Provider> Imds;
  std::shared_ptr<types::Logger> Logger;
  std::shared_ptr<morvath::sys::wmi::Provider> Wmi;
  std::shared_ptr<types::FileSystem> File;
  std::shared_ptr<morvath::dependencies::json::Json> Json;
  std::shared_ptr<types::Runner> Runner;
  std::shared_ptr<morvath::sys::svcmgr::Provider> Svc;
  std::shared_ptr<morvath::dependencies::eventlogger::Provider> Evtlog;
  std::shared_ptr<morvath::sys::disk::Manager> Disk;
  std::shared_ptr<morvath::sys::runasuser::Manager> RunAs;
  std::shared_ptr<morvath::sys::user::Provider> User;
  std::shared_ptr<morvath::dependencies::admin::Credentials> Creds;
  std::shared_ptr<types::AclManager> Permission;
  std::shared_ptr<::morvath::Clock> Clock;
  std::shared_ptr<morvath::dependencies::desktop::Desktop> Desktop;
  std::shared_ptr<morvath::sys::power::Manager> Power;
};

// The production record. Opens nothing: no file, port, process, event source
// or connection is touched until a command needs it.
std::unique_ptr<Util> InitializeUtil();

}  // namespace morvath::dependencies::util
