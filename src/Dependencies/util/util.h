// The dependency record: every command, stage and task reaches the machine
// through it. Built once at start (InitializeUtil) and passed by reference;
// each field is an interface with one production implementation, so tests
// replace any of them (see TestSupport/fake_util.h).
#pragma once

#include <memory>

namespace morvath {
class Clock;
namespace types {
class Logger;
class FileSystem;
}  // namespace types
namespace cmd {
class Runner;
}
namespace registry {
class Provider;
}
namespace serialport {
class Provider;
class Port;
}  // namespace serialport
namespace imds {
class Provider;
}
namespace wmi {
class Provider;
}
namespace json {
class Json;
}
namespace svcmgr {
class Provider;
}
namespace eventlogger {
class Provider;
}
namespace disk {
class Manager;
}
namespace runasuser {
class Manager;
}
namespace user {
class Provider;
}
namespace admin {
class Credentials;
}
namespace acl {
class AclManager;
}
namespace desktop {
class Desktop;
}
namespace power {
class Manager;
}
}  // namespace morvath

namespace morvath::dependencies {

// Fields in the record's fixed order. The stateful ones (Logger, Runner,
// Evtlog, Creds, Imds, Wmi, Sp) are single instances shared by every user.
struct Util {
  std::shared_ptr<registry::Provider> Reg;
  std::shared_ptr<serialport::Provider> Serial;
  // The console port: empty until the serial-port wait opens it.
  std::shared_ptr<serialport::Port> Sp;
  std::shared_ptr<imds::Provider> Imds;
  std::shared_ptr<types::Logger> Logger;
  std::shared_ptr<wmi::Provider> Wmi;
  std::shared_ptr<types::FileSystem> File;
  std::shared_ptr<json::Json> Json;
  std::shared_ptr<cmd::Runner> Runner;
  std::shared_ptr<svcmgr::Provider> Svc;
  std::shared_ptr<eventlogger::Provider> Evtlog;
  std::shared_ptr<disk::Manager> Disk;
  std::shared_ptr<runasuser::Manager> RunAs;
  std::shared_ptr<user::Provider> User;
  std::shared_ptr<admin::Credentials> Creds;
  std::shared_ptr<acl::AclManager> Permission;
  std::shared_ptr<::morvath::Clock> Clock;
  std::shared_ptr<desktop::Desktop> Desktop;
  std::shared_ptr<power::Manager> Power;
};

// The production record. Opens nothing: no file, port, process, event source
// or connection is touched until a command needs it.
std::unique_ptr<Util> InitializeUtil();

}  // namespace morvath::dependencies
