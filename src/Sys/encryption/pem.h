// PEM text blocks ("-----BEGIN TYPE-----", Base64 body, "-----END TYPE-----").
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace morvath::sys::encryption {

struct PemBlock {
  std::string Type;   // the label, e.g. "RSA PRIVATE KEY"
  std::string Bytes;  // the decoded body
};

// The first well-formed block of the text. Text before it is skipped, and so
// is a block that does not parse (bad body, missing or mismatched END line);
// RFC 1421 header lines ("Name: value") in a block are skipped too. nullopt
// when the text holds no well-formed block.
std::optional<PemBlock> DecodeFirstPem(std::string_view text);

// The block with its body in lines of 64 characters, each ending in LF.
std::string EncodePem(std::string_view type, std::string_view bytes);

}  // namespace morvath::sys::encryption
