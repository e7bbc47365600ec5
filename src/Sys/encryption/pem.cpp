#include "Sys/encryption/pem.h"

#include "Common/secret/secret.h"
#include "Sys/encryption/base64.h"

namespace morvath::sys::encryption {

namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The next line without its line end and trailing blanks; `rest` moves past it.
std::string_view NextLine(std::string_view& rest) {
  size_t end = rest.find('\n');
  std::string_view line = end == std::string_view::npos ? rest : rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
  while (!line.empty() && (line.back() == '\r' || IsBlank(line.back()))) line.remove_suffix(1);
  return line;
}

// Parses one block whose "-----BEGIN " has just been consumed.
std::optional<PemBlock> ParseBlock(std::string_view rest) {
  std::string_view typeLine = NextLine(rest);
  if (typeLine.size() < kDashes.size() || !typeLine.ends_with(kDashes)) return std::nullopt;
  const std::string_view type = typeLine.substr(0, typeLine.size() - kDashes.size());

  // Optional header lines, then (when there were any) a blank line.
  std::string_view probe = rest;
  if (std::string_view first = NextLine(probe); first.find(':') != std::string_view::npos) {
    for (;;) {
      std::string_view save = rest;
      std::string_view line = NextLine(rest);
      if (line.empty()) break;
      if (line.find(':') == std::string_view::npos) {
        rest = save;
        break;
      }
      if (rest.empty()) return std::nullopt;
    }
  }

  // The body runs up to the END line, which must name the same type.
  size_t endAt;
  if (rest.starts_with(kEnd)) {
    endAt = 0;
  } else {
    size_t nl = rest.find(std::string("\n").append(kEnd));
    if (nl == std::string_view::npos) return std::nullopt;
    endAt = nl + 1;
  }
  std::string_view body = rest.substr(0, endAt);
  std::string_view trailer = rest.substr(endAt + kEnd.size());
  std::string_view endLine = NextLine(trailer);
  if (endLine.size() != type.size() + kDashes.size() || !endLine.starts_with(type) || !endLine.ends_with(kDashes))
    return std::nullopt;

  std::string compact;
  compact.reserve(body.size());
  for (char c : body)
    if (!IsBlank(c)) compact += c;
  auto decoded = Base64Decode(compact);
  morvath::common::secret::Wipe(compact);
  if (!decoded) return std::nullopt;
  return PemBlock{std::string(type), std::move(*decoded)};
}

}  // namespace

std::optional<PemBlock> DecodeFirstPem(std::string_view text) {
  std::string_view rest = text;
  for (;;) {
    // A BEGIN line counts at the start of the text or of a line.
    size_t at;
    if (rest.starts_with(kBegin)) {
      at = 0;
    } else {
      size_t nl = rest.find(std::string("\n").append(kBegin));
      if (nl == std::string_view::npos) return std::nullopt;
      at = nl + 1;
    }
    rest = rest.substr(at + kBegin.size());
    if (auto block = ParseBlock(rest)) return block;
  }
}

std::string EncodePem(std::string_view type, std::string_view bytes) {
  std::string b64 = Base64Encode(bytes);
  std::string out;
  out.reserve(b64.size() + b64.size() / 64 + 2 * (type.size() + 20));
  out.append(kBegin).append(type).append(kDashes).append("\n");
  for (size_t i = 0; i < b64.size(); i += 64) out.append(b64, i, 64).append("\n");
  out.append(kEnd).append(type).append(kDashes).append("\n");
  morvath::common::secret::Wipe(b64);
  return out;
}

}  // namespace morvath::sys::encryption
