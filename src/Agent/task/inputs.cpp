#include "Agent/task/inputs.h"

#include "Agent/task/decode.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "Common/config/paths.h"
#include "Common/text/ascii.h"
#include "Types/format.h"
#include "Types/logger.h"

namespace morvath::agent::task {

namespace {

bool OneOf(std::string_view value, std::initializer_list<std::string_view> allowed) {
  return std::find(allowed.begin(), allowed.end(), value) != allowed.end();
}

// Decodes the node into a text, checks it and stores it. A refused value
// is named with its place, and the accepted value it most likely meant.
Status DecodeChecked(const Unmarshaler& unmarshal, std::string& out, Status (*check)(std::string_view),
                     std::span<const std::string_view> accepted = {}) {
  std::string text;
  if (auto st = unmarshal(text); !st) return st;
  if (auto st = check(text); !st) return Fail(InputError(st.error().Message(), unmarshal.node(), accepted));
  out = std::move(text);
  return Ok();
}

constexpr std::string_view kFrequencies[] = {Once, Always};
constexpr std::string_view kContentTypes[] = {Batch, PowerShell};
constexpr std::string_view kUserTypes[] = {Admin, LocalSystem};
constexpr std::string_view kLocalSystem[] = {LocalSystem};
constexpr std::string_view kPartitions[] = {Mbr, Gpt};
constexpr std::string_view kDevices[] = {AllDevices, ListedDevices};

// ---------------------------------------------------------------- DNS suffix

bool IsSuffixChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

bool StartsWithAt(std::string_view s, size_t at, std::string_view token) {
  return s.size() - at >= token.size() && s.substr(at, token.size()) == token;
}

// Whether s[at..] is exactly one final element: a letter, digit or hyphen,
// "$REGION" or "$AZ".
bool IsLastElement(std::string_view s, size_t at) {
  std::string_view rest = s.substr(at);
  return (rest.size() == 1 && IsSuffixChar(rest[0])) || rest == "$REGION" || rest == "$AZ";
}

}  // namespace

// ---------------------------------------------------------------- checks

std::string_view FrequencyText(Frequency frequency) { return frequency == Frequency::Once ? Once : Always; }

std::optional<Frequency> ParseFrequency(std::string_view text) {
  if (text == Once) return Frequency::Once;
  if (text == Always) return Frequency::Always;
  return std::nullopt;
}

Status CheckFrequency(std::string_view value) {
  if (OneOf(value, {Once, Always})) return Ok();
  return Fail(Errorf("'%v' isn't a valid frequency value.", value));
}

Status CheckContentType(std::string_view value) {
  if (OneOf(value, {Batch, PowerShell})) return Ok();
  return Fail(Errorf("'%v' isn't a valid script type.", value));
}

Status CheckUserType(std::string_view value) {
  if (value.empty()) return Fail(Error("missing required field 'runAs'"));
  if (OneOf(value, {Admin, LocalSystem})) return Ok();
  return Fail(Errorf("'%v' isn't a valid runAs.", value));
}

Status CheckUserTypeLocalSystem(std::string_view value) {
  if (value.empty()) return Fail(Error("missing required field 'runAs'"));
  if (value == LocalSystem) return Ok();
  return Fail(Errorf("'%v' isn't a valid runAs.", value));
}

Status CheckWallpaperAttr(std::string_view value) {
  if (std::find(std::begin(WallpaperAttrs), std::end(WallpaperAttrs), value) != std::end(WallpaperAttrs)) return Ok();
  return Fail(Errorf("'%v' isn't a valid wallpaper attribute.", value));
}

Status CheckPartition(std::string_view value) {
  if (OneOf(value, {Mbr, Gpt})) return Ok();
  return Fail(Errorf("'%v' isn't a valid partition.", value));
}

Status CheckInitializeDevice(std::string_view value) {
  if (OneOf(value, {AllDevices, ListedDevices})) return Ok();
  return Fail(Errorf("'%v' isn't a valid device.", value));
}

// The whole text must be one or more of (a letter, digit, point or hyphen,
// "$REGION." or "$AZ.") followed by one last element (a letter, digit or
// hyphen, "$REGION" or "$AZ"). Matched in one pass over the positions where
// a run of leading elements can end, so no input length can exhaust a stack.
Status CheckDomainSuffix(std::string_view value) {
  const size_t n = value.size();
  std::vector<bool> ends(n + 1, false);  // ends[i]: value[0..i) is one or more leading elements
  auto reach = [&](size_t from) {
    if (from >= n) return;
    const char c = value[from];
    if (IsSuffixChar(c) || c == '.') ends[from + 1] = true;
    if (StartsWithAt(value, from, "$REGION.")) ends[from + 8] = true;
    if (StartsWithAt(value, from, "$AZ.")) ends[from + 4] = true;
  };
  reach(0);
  for (size_t i = 1; i < n; ++i) {
    if (!ends[i]) continue;
    if (IsLastElement(value, i)) return Ok();
    reach(i);
  }
  return Fail(Errorf("invalid DNS suffix: %v", value));
}

// ---------------------------------------------------------------- decoding

Status FrequencyInput::UnmarshalYAML(const Unmarshaler& u) { return DecodeChecked(u, value_, CheckFrequency, kFrequencies); }
Status ContentType::UnmarshalYAML(const Unmarshaler& u) {
  return DecodeChecked(u, value_, CheckContentType, kContentTypes);
}
Status UserType::UnmarshalYAML(const Unmarshaler& u) { return DecodeChecked(u, value_, CheckUserType, kUserTypes); }
Status UserTypeLocalSystem::UnmarshalYAML(const Unmarshaler& u) {
  return DecodeChecked(u, value_, CheckUserTypeLocalSystem, kLocalSystem);
}
Status WallpaperAttr::UnmarshalYAML(const Unmarshaler& u) {
  return DecodeChecked(u, value_, CheckWallpaperAttr, WallpaperAttrs);
}
Status Partition::UnmarshalYAML(const Unmarshaler& u) { return DecodeChecked(u, value_, CheckPartition, kPartitions); }
Status InitializeDevice::UnmarshalYAML(const Unmarshaler& u) {
  return DecodeChecked(u, value_, CheckInitializeDevice, kDevices);
}
Status DomainSuffix::UnmarshalYAML(const Unmarshaler& u) {
  return DecodeChecked(u, value_, CheckDomainSuffix);
}

namespace {

// The expansion the inputs came with; an empty table when none.
const EnvironmentExpansion& ExpansionOf(const Unmarshaler& u) {
  static const EnvironmentExpansion none;
  return u.environment() != nullptr ? *u.environment() : none;
}

}  // namespace

Status SafePath::UnmarshalYAML(const Unmarshaler& u) {
  std::string text;
  if (auto st = u(text); !st) return st;
  std::string expanded = ExpansionOf(u).Expand(text);
  if (auto st = CheckSafePath(expanded, morvath::common::config::Paths().ProtectedRoots); !st) {
    return Fail(InputError(st.error().Message(), u.node()));
  }
  value_ = std::move(expanded);
  return Ok();
}

Status Path::UnmarshalYAML(const Unmarshaler& u) {
  std::string text;
  if (auto st = u(text); !st) return st;
  value_ = ExpansionOf(u).Expand(text);
  return Ok();
}

// ---------------------------------------------------------------- expansion

std::string ReplaceEnvironmentVariable(std::string_view text, const EnvironmentMap& table,
                                       std::vector<std::string>* missing) {
  std::string out;
  out.reserve(text.size());
  size_t start = 0;
  bool inside = false;  // the piece at `start` follows an opening sign
  for (;;) {
    const size_t sign = text.find('%', start);
    const std::string_view piece = text.substr(start, sign == std::string_view::npos ? std::string_view::npos : sign - start);
    if (!inside) {
      out += piece;
    } else if (sign == std::string_view::npos) {
      // After the last sign, with no closing one: the sign stays.
      out += '%';
      out += piece;
    } else if (piece.empty()) {
      out += '%';
    } else {
      const std::string name = morvath::common::text::ToUpperAscii(piece);
      if (auto it = table.find(name); it != table.end()) {
        out += it->second;
      } else if (missing != nullptr) {
        missing->emplace_back(piece);
      }
    }
    if (sign == std::string_view::npos) break;
    start = sign + 1;
    inside = !inside;
  }
  return out;
}

std::string EnvironmentExpansion::Expand(std::string_view text) const {
  std::vector<std::string> missing;
  std::string out = ReplaceEnvironmentVariable(text, Table, &missing);
  if (Logger) {
    for (const auto& name : missing) {
      Logger->Warnf("Environment variable '%s' is not set; %%%s%% expands to nothing.", name, name);
    }
  }
  return out;
}


// ---------------------------------------------------------------- paths

PathNormalizer& PathNormalizerSlot() {
  static PathNormalizer normalizer = NormalizePathForCheck;
  return normalizer;
}

namespace {

// A normalised path as the protected-root test compares it: lower case,
// components joined by one backslash, each without the trailing points and
// blanks and the ":stream" suffix that the system ignores or resolves to the
// same folder.
std::string CompareText(std::string_view path) {
  std::string out;
  size_t i = 0;
  if (path.starts_with("\\\\")) {
    out = "\\\\";
    i = 2;
  }
  bool first = true;
  while (i <= path.size()) {
    size_t sep = path.find_first_of("\\/", i);
    if (sep == std::string_view::npos) sep = path.size();
    std::string_view c = path.substr(i, sep - i);
    i = sep + 1;
    if (c.empty()) continue;
    if (!(first && c.size() == 2 && c[1] == ':')) {
      if (size_t colon = c.find(':'); colon != std::string_view::npos) c = c.substr(0, colon);
      while (!c.empty() && (c.back() == '.' || c.back() == ' ')) c.remove_suffix(1);
    }
    if (!first) out += '\\';
    first = false;
    out += morvath::common::text::ToLowerAscii(c);
  }
  return out;
}

}  // namespace

const PathNormalizer& GetPathNormalizer() { return PathNormalizerSlot(); }

Result<std::string> StripDevicePrefix(std::string_view path) {
  std::string p(path);
  std::replace(p.begin(), p.end(), '/', '\\');
  if (!(p.starts_with("\\\\?\\") || p.starts_with("\\\\.\\") || p.starts_with("\\??\\"))) return p;
  std::string rest = p.substr(4);
  if (rest.size() >= 4 && morvath::common::text::EqualFold(std::string_view(rest).substr(0, 4), "UNC\\")) return "\\\\" + rest.substr(4);
  const bool drive = rest.size() >= 2 && rest[1] == ':' && ((rest[0] >= 'a' && rest[0] <= 'z') || (rest[0] >= 'A' && rest[0] <= 'Z'));
  if (drive && (rest.size() == 2 || rest[2] == '\\')) return rest;
  return Fail(Errorf("the device path %q names no drive or network share", std::string(path)));
}


Status CheckSafePath(std::string_view expandedPath, const std::vector<std::string>& protectedRoots) {
  auto normalized = GetPathNormalizer()(expandedPath);
  if (!normalized) return Fail(Errorf("invalid path '%v': %w", expandedPath, normalized.error()));
  const std::string path = CompareText(*normalized);
  for (const auto& root : protectedRoots) {
    // A root that cannot be resolved is compared as written.
    auto rootNormalized = root.empty() ? Result<std::string>(std::string()) : GetPathNormalizer()(root);
    const std::string rootText = CompareText(rootNormalized ? *rootNormalized : morvath::common::config::CleanPath(root));
    // A text prefix, not whole components: a folder whose name begins with
    // the root's (C:\WindowsApps) is refused too, which for a file the agent
    // writes is the safe side. An empty root (SystemRoot unset) protects
    // everything rather than nothing.
    if (path.starts_with(rootText)) return Fail(Errorf("can't use '%s' in path", root));
  }
  return Ok();
}

// ---------------------------------------------------------------- Windows version

WindowsVersionFunc& WindowsVersionSlot() {
  static WindowsVersionFunc func = QueryWindowsVersion;
  return func;
}

namespace {

Result<int> Atoi(std::string_view s) {
  int v = 0;
  const char* begin = s.data();
  const char* end = s.data() + s.size();
  if (!s.empty() && *begin == '+') ++begin;
  auto [ptr, ec] = std::from_chars(begin, end, v);
  if (s.empty() || ec == std::errc::invalid_argument || ptr != end || (begin != s.data() && *begin == '-')) {
    return Fail(Errorf("strconv.Atoi: parsing %q: invalid syntax", s));
  }
  if (ec == std::errc::result_out_of_range) return Fail(Errorf("strconv.Atoi: parsing %q: value out of range", s));
  return v;
}

}  // namespace

Result<std::string> GetWindowsVersion() { return WindowsVersionSlot()(); }

Result<WindowsMajorMinor> GetWindowsMajorAndMinorVersion() {
  auto version = GetWindowsVersion();
  if (!version) return Fail(version.error());
  std::vector<std::string_view> parts;
  std::string_view rest = *version;
  for (;;) {
    size_t dot = rest.find('.');
    parts.push_back(rest.substr(0, dot));
    if (dot == std::string_view::npos) break;
    rest = rest.substr(dot + 1);
  }
  if (parts.size() < 2) return Fail(Errorf("unexpected Windows version %q: no minor version", *version));
  auto major = Atoi(parts[0]);
  if (!major) return Fail(major.error());
  auto minor = Atoi(parts[1]);
  if (!minor) return Fail(minor.error());
  return WindowsMajorMinor{*major, *minor};
}


}  // namespace morvath::agent::task
