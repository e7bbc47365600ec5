// SSH public keys: the wire form (RFC 4253 section 6.6 and the later key
// types) and the one-line authorized-keys form
// ("[options] keytype base64-data [comment]").
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Sys/encryption/rsa_key.h"
#include "Types/error.h"

namespace morvath::sys::encryption {

struct SshPublicKey {
  std::string Type;                // the key type named inside the data, e.g. "ssh-rsa"
  std::optional<RsaPublicKey> Rsa;  // for "ssh-rsa"
};

// A key in SSH wire form. Known key types are checked field by field; an
// unknown type, a short or overlong blob and an invalid RSA exponent are errors.
Result<SshPublicKey> ParseSshPublicKey(std::string_view blob);

struct AuthorizedKey {
  SshPublicKey Key;
  std::string Comment;
  std::vector<std::string> Options;
};

// The first key entry of the text; blank lines and "#" comment lines are
// skipped. No entry gives "ssh: no key found".
Result<AuthorizedKey> ParseAuthorizedKey(std::string_view text);

// The SSH wire form of an RSA public key (for tests and tools).
std::string MarshalSshRsaPublicKey(const RsaPublicKey& key);

}  // namespace morvath::sys::encryption
