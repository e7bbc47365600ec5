/*
 * Points each field of the record at the matching fake, so scripting a typed handle changes what
 * code reading the record sees. The serial port `sp` is left out of the record.
 */
#include "TestSupport/fake_util.h"

namespace morvath::testing {

FakeUtil::FakeUtil() {
  util.Reg = reg;
  util.Serial = serial;
  util.Imds = imds;
  util.Logger = logger;
  util.Wmi = wmi;
  util.File = file;
  util.Json = json;
  util.Runner = runner;
  util.Svc = svc;
  util.Evtlog = evtlog;
  util.Disk = disk;
  util.RunAs = runAs;
  util.User = user;
  util.Creds = creds;
  util.Permission = permission;
  util.Clock = clock;
  util.Desktop = desktop;
  util.Power = power;
}

}  // namespace morvath::testing
