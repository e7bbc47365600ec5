// Runs the administrator-account task on a machine made of fakes whose
// metadata holds the instance's public key, and writes the console line of
// the password as it reached the port, and as it reached the console log:
//   admin_console_peer KEYLINE_FILE PASSWORD_FILE PORT_OUT LOG_OUT
// A failed run prints its error on stderr and exits with 1.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "Agent/task/adminaccount/adminaccount.h"
#include "TestSupport/fake_util.h"

namespace {

std::string ReadAll(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
  using namespace morvath;
  if (argc != 5) {
    std::fprintf(stderr, "usage: admin_console_peer KEYLINE_FILE PASSWORD_FILE PORT_OUT LOG_OUT\n");
    return 2;
  }
  testing::FakeUtil f;
  f.wmi->Backend().SetRows("Win32_UserAccount", {Value::MakeObject({{"Name", Value::String("Administrator")},
                                                                    {"SID", Value::String("S-1-5-21-4-5-6-500")}})});
  f.wmi->Backend().SetRows("Win32_ComputerSystem", {Value::MakeObject({{"Name", Value::String("TALVERN-01")}})});
  f.util.Sp = f.sp;
  (void)f.sp->OpenPort();  // a fake port: it opens unless told to fail
  f.imds->MetaData[std::string(morvath::agent::task::adminaccount::kPublicKeyMetadataPath)] = ReadAll(argv[1]);

  std::string password = ReadAll(argv[2]);
  while (!password.empty() && (password.back() == '\n' || password.back() == '\r')) password.pop_back();
  morvath::agent::task::adminaccount::AdminAccountConfig config;
  config.Name = "Talvern";
  config.Password.Type = "static";
  config.Password.Data = password;
  morvath::agent::task::adminaccount::AdminAccount task(config);
  auto st = task.Execute(f.util, morvath::agent::TaskStatus::Pending, morvath::agent::Stage::PreReady);
  if (!st) {
    std::fprintf(stderr, "%s\n", st.error().Message().c_str());
    return 1;
  }
  const auto lines = f.sp->Lines();
  if (lines.size() != 2) {
    std::fprintf(stderr, "expected two console lines, got %zu\n", lines.size());
    return 1;
  }
  std::ofstream(argv[3], std::ios::binary) << lines[1].PortText;
  std::ofstream(argv[4], std::ios::binary) << lines[1].LogText;
  return 0;
}
