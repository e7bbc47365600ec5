// Runs the agent's password functions on files, for a test script that
// checks them against the openssl command line:
//   password_peer encrypt  KEYLINE_FILE PASSWORD_FILE     -> Base64 on stdout
//   password_peer newkey   KEY_PATH PASSWORD_FILE         -> Base64 on stdout
//   password_peer decrypt  KEY_PATH CIPHERTEXT_FILE OUT   -> plaintext into OUT
//   password_peer parsepub PEM_FILE                       -> key size in bits
// A failure prints the error's message on stderr and exits with 1.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "Common/process/stop.h"
#include "Sys/encryption/encryption.h"
#include "Sys/password/password.h"
#include "Types/logger.h"

namespace {

using namespace morvath;

class StderrLogger : public types::Logger {
 public:
  void Write(types::LogKind kind, std::string_view message, const std::source_location&) override {
    std::fprintf(stderr, "log: %.*s\n", static_cast<int>(message.size()), message.data());
    if (kind == types::LogKind::kCritical) morvath::common::process::Exit(1);
  }
  Status CloseFiles(types::FileSystem&) override { return Ok(); }
  Status Initialize(types::FileSystem&, types::AclManager*) override { return Ok(); }
};

std::string ReadAll(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int Failed(const Error& e) {
  std::fprintf(stderr, "%s\n", e.Message().c_str());
  return 1;
}

int Print(const Result<std::string>& r) {
  if (!r) return Failed(r.error());
  std::printf("%s\n", r->c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "encrypt" && argc == 4) {
    StderrLogger logger;
    return Print(morvath::sys::password::Encrypt(logger, ReadAll(argv[3]), ReadAll(argv[2])));
  }
  // The function values are what the agent's callers use: the standard file system.
  if (cmd == "newkey" && argc == 4) return Print(morvath::sys::password::EncryptWithNewKeypairFunc(ReadAll(argv[3]), argv[2]));
  if (cmd == "decrypt" && argc == 5) {
    auto plain = morvath::sys::password::DecryptUsingPEMFunc(ReadAll(argv[3]), argv[2]);
    if (!plain) return Failed(plain.error());
    std::ofstream(argv[4], std::ios::binary) << *plain;
    return 0;
  }
  if (cmd == "parsepub" && argc == 3) {
    auto key = morvath::sys::encryption::ParseRsaPublicKeyFromPemStr(ReadAll(argv[2]));
    if (!key) return Failed(key.error());
    std::printf("%zu\n", key->Bits());
    return 0;
  }
  std::fprintf(stderr, "usage: password_peer encrypt|newkey|decrypt|parsepub ...\n");
  return 2;
}
