// Input value types of the tasks: texts that check their value while the
// inputs are decoded, so that a wrong value stops the loading of the whole
// configuration entry with a precise message, and two path types that expand
// %NAME% references from the environment table.
#pragma once

#include <compare>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Common/scope/scoped_override.h"
#include "Types/error.h"
#include "Types/value.h"

namespace morvath::types {
class Logger;
}

namespace morvath::agent::task {

class Unmarshaler;

// A text with a check. Values made in code are taken as given; only decoding
// checks them.
template <class Derived>
class InputText {
 public:
  InputText() = default;
  explicit InputText(std::string value) : value_(std::move(value)) {}

  const std::string& str() const { return value_; }
  operator std::string_view() const { return value_; }  // NOLINT: a text type
  bool empty() const { return value_.empty(); }
  std::string ToString() const { return value_; }
  Value ToDocValue() const { return Value::String(value_); }

  friend bool operator==(const Derived& a, const Derived& b) { return a.value_ == b.value_; }
  friend bool operator==(const Derived& a, std::string_view b) { return a.value_ == b; }
  friend auto operator<=>(const Derived& a, const Derived& b) { return a.value_ <=> b.value_; }

 protected:
  std::string value_;
};

// How often a task runs: once per image, or at every boot run. Its text
// ("once", "always") is written only in the inputs and the log lines.
enum class Frequency { Once, Always };
inline constexpr std::string_view Once = "once";
inline constexpr std::string_view Always = "always";
std::string_view FrequencyText(Frequency frequency);
// The frequency a text names exactly; none for any other text.
std::optional<Frequency> ParseFrequency(std::string_view text);

// A frequency as an input item writes it: its text, checked while decoding;
// empty when the item has none.
class FrequencyInput : public InputText<FrequencyInput> {
 public:
  using InputText::InputText;
  explicit FrequencyInput(Frequency frequency) : InputText(std::string(FrequencyText(frequency))) {}
  static constexpr std::string_view kTypeName = "task.Frequency";
  Status UnmarshalYAML(const Unmarshaler& unmarshal);
  // The frequency the text names; none when it is empty (or was set in code
  // to a text that names none).
  std::optional<Frequency> Known() const { return ParseFrequency(value_); }
};

// The interpreter of a script.
class ContentType : public InputText<ContentType> {
 public:
  using InputText::InputText;
  static constexpr std::string_view kTypeName = "task.ContentType";
  Status UnmarshalYAML(const Unmarshaler& unmarshal);
};
inline constexpr std::string_view Batch = "batch";
inline constexpr std::string_view PowerShell = "powershell";

// The account a script runs as.
class UserType : public InputText<UserType> {
 public:
  using InputText::InputText;
  static constexpr std::string_view kTypeName = "task.UserType";
  Status UnmarshalYAML(const Unmarshaler& unmarshal);
};
inline constexpr std::string_view Admin = "admin";
inline constexpr std::string_view LocalSystem = "localSystem";

// The account a program runs as: the local system account only.
class UserTypeLocalSystem : public InputText<UserTypeLocalSystem> {
 public:
  using InputText::InputText;
  static constexpr std::string_view kTypeName = "task.UserTypeLocalSystem";
  Status UnmarshalYAML(const Unmarshaler& unmarshal);
};

// An instance fact drawn on the wallpaper.
class WallpaperAttr : public InputText<WallpaperAttr> {
 public:
  using InputText::InputText;
  static constexpr std::string_view kTypeName = "task.WallpaperAttr";
  Status UnmarshalYAML(const Unmarshaler& unmarshal);
};
inline constexpr std::string_view WallpaperAttrs[] = {
    "memory",       "network",       "hostName",        "instanceId",       "architecture",
    "instanceSize", "osProductName", "publicIpAddress", "availabilityZone", "privateIpAddress"};

// The partition style of a volume to initialise.
class Partition : public InputText<Partition> {
 public:
  using InputText::InputText;
  static constexpr std::string_view kTypeName = "task.Partition";
  Status UnmarshalYAML(const Unmarshaler& unmarshal);
};
inline constexpr std::string_view Mbr = "mbr";
inline constexpr std::string_view Gpt = "gpt";

// Which volumes to initialise.
class InitializeDevice : public InputText<InitializeDevice> {
 public:
  using InputText::InputText;
  static constexpr std::string_view kTypeName = "task.InitializeDevice";
  Status UnmarshalYAML(const Unmarshaler& unmarshal);
};
inline constexpr std::string_view AllDevices = "all";
inline constexpr std::string_view ListedDevices = "devices";

// A DNS suffix; $REGION and $AZ are replaced later by the task.
class DomainSuffix : public InputText<DomainSuffix> {
 public:
  using InputText::InputText;
  static constexpr std::string_view kTypeName = "task.DomainSuffix";
  Status UnmarshalYAML(const Unmarshaler& unmarshal);
};

// A path with %NAME% expanded that lies under none of the protected roots
// (ProtectedRoots). Holds the expanded text, not its absolute form.
class SafePath : public InputText<SafePath> {
 public:
  using InputText::InputText;
  static constexpr std::string_view kTypeName = "task.SafePath";
  Status UnmarshalYAML(const Unmarshaler& unmarshal);
};

// A path with %NAME% expanded; no check.
class Path : public InputText<Path> {
 public:
  using InputText::InputText;
  static constexpr std::string_view kTypeName = "task.Path";
  Status UnmarshalYAML(const Unmarshaler& unmarshal);
};

// ---------------------------------------------------------------- checks

// The checks of the types above, on a decoded text: none, or the type's error.
Status CheckFrequency(std::string_view value);
Status CheckContentType(std::string_view value);
Status CheckUserType(std::string_view value);
Status CheckUserTypeLocalSystem(std::string_view value);
Status CheckWallpaperAttr(std::string_view value);
Status CheckPartition(std::string_view value);
Status CheckInitializeDevice(std::string_view value);
Status CheckDomainSuffix(std::string_view value);
// "can't use '%s' in path" with the first protected root (as configured)
// that begins the path; path and roots are normalised and then compared as
// texts without regard to case, so C:\WindowsApps\x is refused under
// C:\Windows.
Status CheckSafePath(std::string_view expandedPath, const std::vector<std::string>& protectedRoots);

// ---------------------------------------------------------------- expansion

// Environment table: upper-case variable name to value.
using EnvironmentMap = std::map<std::string, std::string>;

// Replaces every %NAME% by the table's value for NAME in upper case (nothing
// when the table lacks it; such names are added to *missing when given);
// "%%" gives "%" and a sign without a closing one stays. Never fails.
std::string ReplaceEnvironmentVariable(std::string_view text, const EnvironmentMap& table,
                                       std::vector<std::string>* missing = nullptr);

// What the path types expand against: the environment table of a run (the
// loader builds it before it decodes any configuration, stage::Initialize)
// and the logger that warns about names missing from it (none: no warning).
// The decoding gets it with the inputs (TaskInputs); inputs given none expand
// against an empty table.
struct EnvironmentExpansion {
  EnvironmentMap Table;
  std::shared_ptr<types::Logger> Logger;

  // ReplaceEnvironmentVariable with the table; each missing name is logged
  // as a warning.
  std::string Expand(std::string_view text) const;
};

// ---------------------------------------------------------------- paths

// Turns a path into the form the protected-root test compares: the device
// prefixes "\\?\" and "\\.\" removed, made absolute against the working
// folder, "." and ".." resolved, and the existing part with its long names
// and links resolved. Process-wide; tests replace it (ScopedPathNormalizer).
using PathNormalizer = std::function<Result<std::string>(std::string_view path)>;
const PathNormalizer& GetPathNormalizer();
// The production normaliser of this platform.
Result<std::string> NormalizePathForCheck(std::string_view path);
// The path with forward slashes turned into backslashes and the device prefix
// ("\\?\", "\\.\" or "\??\") removed ("\\?\UNC\" becomes "\\"); a
// device path that names no drive or network share is refused.
Result<std::string> StripDevicePrefix(std::string_view path);

PathNormalizer& PathNormalizerSlot();
using ScopedPathNormalizer = morvath::common::scope::ScopedOverride<&PathNormalizerSlot>;

// ---------------------------------------------------------------- Windows version

// The running Windows' version text, for example 10.0.17763. Process-wide
// function value; production code never replaces it, tests do
// (ScopedWindowsVersion).
using WindowsVersionFunc = std::function<Result<std::string>()>;
Result<std::string> GetWindowsVersion();
// The production query (the operating system's own version record).
Result<std::string> QueryWindowsVersion();

struct WindowsMajorMinor {
  int Major = 0;
  int Minor = 0;
};
// The first two parts of GetWindowsVersion's text, as decimal integers.
Result<WindowsMajorMinor> GetWindowsMajorAndMinorVersion();

WindowsVersionFunc& WindowsVersionSlot();
using ScopedWindowsVersion = morvath::common::scope::ScopedOverride<&WindowsVersionSlot>;

}  // namespace morvath::agent::task
