/*
 * Tests for the task input types and for the record decoder they plug into. Each decode helper
 * wraps a YAML snippet as the field "v" of a one-field record and runs DecodeInputs, so that one
 * string shows either the accepted text or the error with its position and suggestion. The path
 * tests set the protected roots, the environment table and the normaliser as fixture members, and
 * the Windows version tests replace the version query for each case. The last group decodes a
 * record with many field kinds to cover lenient scalars, null values, keys that no field reads,
 * and values of the wrong shape.
 */
#include "Agent/task/inputs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Agent/task/decode.h"
#include "Common/config/paths.h"
#include "Common/text/ascii.h"
#include "TestSupport/fake_logger.h"

namespace morvath::agent::task {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A record with the single field "v"; Fields hands the decoder the key texts and the member
// pointer.
template <class T>
struct One {
  T v;
  static constexpr auto Fields() { return std::tuple{Field{"v", "v", &One::v}}; }
};

// Decodes "v: <yaml>" into a field of type T, paths expanded against the
// environment given: its text, or the error's.
template <class T>
std::string DecodeWith(const EnvironmentExpansion* environment, std::string_view yaml) {
  One<T> one;
  // With a null environment, the path types expand against an empty table, so every %NAME% in such
  // a case expands to nothing.
  auto st = DecodeInputs(TaskInputs("v: " + std::string(yaml), environment), one);
  if (!st) return "error: " + st.error().Message();
  // Reads the value through InputText's string_view conversion, so any of the input types fits.
  return std::string(std::string_view(one.v));
}
template <class T>
std::string Decode(std::string_view yaml) {
  return DecodeWith<T>(nullptr, yaml);
}

struct TypeCase {
  const char* type;
  // A plain function pointer, so only non-capturing decoders such as Decode<T> fit here.
  std::string (*decode)(std::string_view);
  std::string yaml;
  std::string want;  // the value, or "error: <message>"
};

// Column 4 is where the value starts after "v: ". A suggestion appears only where a refused text
// is close to an accepted one ("Once" gives "once", "hostname" gives "hostName"); "1", "system"
// and "some" get none. An absent value leaves the field empty rather than failing.
TEST(InputTypes, AcceptOnlyTheirValues) {
  const TypeCase cases[] = {
      {"Frequency", Decode<FrequencyInput>, "once", "once"},
      {"Frequency", Decode<FrequencyInput>, "always", "always"},
      {"Frequency", Decode<FrequencyInput>, "Once", "error: 'Once' isn't a valid frequency value. (line 1, column 4; did you mean \"once\"?)"},
      {"Frequency", Decode<FrequencyInput>, "\"\"", "error: '' isn't a valid frequency value. (line 1, column 4)"},
      {"Frequency", Decode<FrequencyInput>, "1", "error: '1' isn't a valid frequency value. (line 1, column 4)"},
      {"Frequency", Decode<FrequencyInput>, "[once]", "error: yaml: line 1, column 4: cannot unmarshal a sequence into a text"},
      {"Frequency", Decode<FrequencyInput>, "{a: b}", "error: yaml: line 1, column 4: cannot unmarshal a mapping into a text"},
      {"Frequency", Decode<FrequencyInput>, "", ""},  // absent value: untouched, the task decides
      {"ContentType", Decode<ContentType>, "batch", "batch"},
      {"ContentType", Decode<ContentType>, "powershell", "powershell"},
      {"ContentType", Decode<ContentType>, "PowerShell", "error: 'PowerShell' isn't a valid script type. (line 1, column 4; did you mean \"powershell\"?)"},
      {"UserType", Decode<UserType>, "admin", "admin"},
      {"UserType", Decode<UserType>, "localSystem", "localSystem"},
      {"UserType", Decode<UserType>, "''", "error: missing required field 'runAs' (line 1, column 4)"},
      {"UserType", Decode<UserType>, "system", "error: 'system' isn't a valid runAs. (line 1, column 4)"},
      {"UserType", Decode<UserType>, "Admin", "error: 'Admin' isn't a valid runAs. (line 1, column 4; did you mean \"admin\"?)"},
      {"UserTypeLocalSystem", Decode<UserTypeLocalSystem>, "localSystem", "localSystem"},
      {"UserTypeLocalSystem", Decode<UserTypeLocalSystem>, "admin", "error: 'admin' isn't a valid runAs. (line 1, column 4)"},
      {"UserTypeLocalSystem", Decode<UserTypeLocalSystem>, "\"\"", "error: missing required field 'runAs' (line 1, column 4)"},
      {"WallpaperAttr", Decode<WallpaperAttr>, "privateIpAddress", "privateIpAddress"},
      {"WallpaperAttr", Decode<WallpaperAttr>, "hostname", "error: 'hostname' isn't a valid wallpaper attribute. (line 1, column 4; did you mean \"hostName\"?)"},
      {"Partition", Decode<Partition>, "mbr", "mbr"},
      {"Partition", Decode<Partition>, "gpt", "gpt"},
      {"Partition", Decode<Partition>, "GPT", "error: 'GPT' isn't a valid partition. (line 1, column 4; did you mean \"gpt\"?)"},
      {"InitializeDevice", Decode<InitializeDevice>, "all", "all"},
      {"InitializeDevice", Decode<InitializeDevice>, "devices", "devices"},
      {"InitializeDevice", Decode<InitializeDevice>, "some", "error: 'some' isn't a valid device. (line 1, column 4)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.decode(c.yaml), c.want) << c.type << " from " << c.yaml;
  }
  // Every entry of WallpaperAttrs must round-trip, so an attribute added to the table is covered
  // without a new case.
  for (auto attr : WallpaperAttrs) EXPECT_EQ(Decode<WallpaperAttr>(attr), attr);
}

// At least one leading element must come before the last one, so "a" fails. "$REGION" fails
// because "$" is no leading element and "$REGION." does not fit in seven characters. "x$AZ" passes
// because "x" leads and "$AZ" is the last element. "$region.x" fails because the tokens are
// matched by case, and "a_b" and "ex ample" fail on a character outside the set.
TEST(InputTypes, DnsSuffixPattern) {
  const std::pair<std::string, bool> cases[] = {
      {"ab", true},          {"a", false},       {"$REGION.example.com", true}, {"x$AZ", true},
      {"example.com.", false}, {"$REGION", false}, {"a..b", true},              {"$REGION.$AZ", true},
      {"-a", true},          {"a_b", false},     {"$REGIONX", false},           {"$AZ.$REGION.x", true},
      {"", false},           {"a.$AZ.", false},  {"$region.x", false},          {"ex ample", false},
  };
  for (const auto& [suffix, ok] : cases) {
    auto st = CheckDomainSuffix(suffix);
    EXPECT_EQ(static_cast<bool>(st), ok) << suffix;
    if (!st) {
      EXPECT_EQ(st.error().Message(), "invalid DNS suffix: " + suffix);
    }
  }
  // A million characters would be a million nested steps in a recursive matcher; here it is one
  // vector of flags and one loop.
  EXPECT_TRUE(CheckDomainSuffix(std::string(1'000'000, 'a'))) << "long input is matched in one pass";
  // Every position is reachable through points, but a point can never be the last element.
  EXPECT_FALSE(CheckDomainSuffix(std::string(1'000'000, '.')));
  EXPECT_EQ(Decode<DomainSuffix>("\"$AZ.example.com\""), "$AZ.example.com");
}

// Trace of "%%%": the empty piece before the first sign is copied, the empty piece between the
// first two signs gives "%", the empty piece after the second sign is copied, and the third sign
// has no closing one, so it stays. The result is "%%". In "x%a%y%", the sign at the end stays in
// the same way.
TEST(Expansion, ReplacesNamesBetweenSigns) {
  const EnvironmentMap table = {{"WINDIR", "C:\\Windows"}, {"A", "1"}, {"B", "2"}};
  const std::pair<std::string, std::string> cases[] = {
      {"%windir%\\Temp", "C:\\Windows\\Temp"},
      {"%WinDir%", "C:\\Windows"},
      {"100%%", "100%"},
      {"100%", "100%"},
      {"%NOPE%x", "x"},
      {"a%b", "a%b"},
      {"%", "%"},
      {"%%%", "%%"},
      {"%a%%b%", "12"},
      {"x%a%y%", "x1y%"},
      {"", ""},
      {"no signs", "no signs"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ReplaceEnvironmentVariable(in, table), want) << in;
  std::vector<std::string> missing;
  // %A% is found and is not listed. Missing names are listed as written ("nope", "Other"), not in
  // the upper case used for the lookup.
  ReplaceEnvironmentVariable("%nope%-%A%-%Other%", table, &missing);
  EXPECT_THAT(missing, ElementsAre("nope", "Other"));
}

TEST(Expansion, MissingNamesAreWarnedAbout) {
  auto logger = std::make_shared<testing::FakeLogger>();
  const EnvironmentExpansion environment{{{"TEMP", "C:\\Temp"}}, logger};
  // "%temp%" matches TEMP because names are upper-cased before the lookup; "%Nope%" vanishes and
  // leaves a warning.
  EXPECT_EQ(DecodeWith<Path>(&environment, "'%temp%\\%Nope%x.exe'"), "C:\\Temp\\x.exe");
  EXPECT_THAT(logger->Messages(types::LogKind::kWarn),
              ElementsAre("Environment variable 'Nope' is not set; %Nope% expands to nothing."));
}

// Stands in for the file system: relative paths lie under C:\Agent, and
// C:\WINDOW~1 is the short name of C:\Windows.
Result<std::string> FakeNormalize(std::string_view path) {
  // "|" makes this fake refuse the path, which gives the error text of the last SafePath case.
  if (path.find('|') != std::string_view::npos) return Fail(Error("The filename, directory name, or volume label syntax is incorrect."));
  auto stripped = StripDevicePrefix(path);
  if (!stripped) return Fail(stripped.error());
  std::string p = *stripped;
  const bool absolute = (p.size() >= 2 && p[1] == ':') || p.starts_with("\\\\");
  // Relative paths are placed under C:\Agent, so "..\Windows\x" resolves to C:\Windows\x.
  if (!absolute) p = "C:\\Agent\\" + p;
  p = morvath::common::config::CleanPath(p);
  // The value 11 is the length of "c:\window~1"; the rest of the path is kept after C:\Windows.
  if (morvath::common::text::ToLowerAscii(p).starts_with("c:\\window~1")) p = "C:\\Windows" + p.substr(11);
  return p;
}

class SafePathTest : public ::testing::Test {
 protected:
  // Only C:\Windows is protected in these tests.
  morvath::common::config::ScopedPaths paths_{[](morvath::common::config::PathValues& p) { p.ProtectedRoots = {"C:\\Windows"}; }};
  std::shared_ptr<testing::FakeLogger> logger_ = std::make_shared<testing::FakeLogger>();
  // Holds every name the cases below use, so no case may produce a warning.
  EnvironmentExpansion environment_{{{"SYSTEMROOT", "C:\\Windows"}, {"TEMP", "C:\\Temp"}}, logger_};
  // The table above for every decoding of the tests below.
  template <class T>
  std::string Decode(std::string_view yaml) {
    return DecodeWith<T>(&environment_, yaml);
  }
  ScopedPathNormalizer normalizer_{FakeNormalize};
};

// Refused variants include case, forward slashes, device prefixes, "..", the short name, and a
// trailing point, blank or "::$INDEX_ALLOCATION", which CompareText strips from the component. The
// accepted value is the expanded text as written: "relative\a.txt" stays relative, although it was
// checked as C:\Agent\relative\a.txt. C:\Window and D:\Windows do not start with "c:\windows". The
// UNC path keeps its "\\" start, so it never matches.
TEST_F(SafePathTest, RefusesPathsUnderTheWindowsFolder) {
  const std::string refused = "error: can't use 'C:\\Windows' in path (line 1, column 4)";
  const std::pair<std::string, std::string> cases[] = {
      {"'%SystemRoot%\\Temp\\a.txt'", refused},
      {"'%systemroot%\\Temp\\a.txt'", refused},
      {"'C:\\WINDOWS\\x'", refused},
      {"'c:\\windows'", refused},
      {"'C:/Windows/System32/x.dll'", refused},
      {"'\\\\?\\C:\\Windows\\x'", refused},
      {"'\\\\.\\C:\\Windows\\x'", refused},
      {"'\\??\\C:\\Windows\\x'", refused},
      {"'C:\\Temp\\..\\Windows\\x'", refused},
      {"'..\\Windows\\x'", refused},
      {"'C:\\WINDOW~1\\x'", refused},
      {"'C:\\Windows.\\x'", refused},
      {"'C:\\Windows \\x'", refused},
      {"'C:\\Windows::$INDEX_ALLOCATION\\x'", refused},
      // The root is a text prefix: folders whose names begin with it too.
      {"'C:\\WindowsApps\\x'", refused},
      {"'C:\\Windows2\\x'", refused},
      {"'C:\\windows.old'", refused},
      {"'C:\\Window\\x'", "C:\\Window\\x"},
      {"'C:\\Win\\Windows\\x'", "C:\\Win\\Windows\\x"},
      {"'D:\\Windows\\x'", "D:\\Windows\\x"},
      {"'%TEMP%\\a.txt'", "C:\\Temp\\a.txt"},
      {"'relative\\a.txt'", "relative\\a.txt"},
      {"'\\\\server\\share\\Windows\\x'", "\\\\server\\share\\Windows\\x"},
      {"'\\\\?\\GLOBALROOT\\Device\\HarddiskVolume1\\Windows\\x'",
       "error: invalid path '\\\\?\\GLOBALROOT\\Device\\HarddiskVolume1\\Windows\\x': the device path "
       "\"\\\\\\\\?\\\\GLOBALROOT\\\\Device\\\\HarddiskVolume1\\\\Windows\\\\x\" names no drive or network share (line 1, column 4)"},
      {"'C:\\a|b'", "error: invalid path 'C:\\a|b': The filename, directory name, or volume label syntax is incorrect. (line 1, column 4)"},
  };
  for (const auto& [yaml, want] : cases) EXPECT_EQ(Decode<SafePath>(yaml), want) << yaml;
  // Every name in the cases is in the table, so the logger stays silent.
  EXPECT_EQ(logger_->Lines().size(), 0u) << logger_->Dump();
}

TEST_F(SafePathTest, RootsAsConfigured) {
  // C:\Temp does not match. The message quotes the second root as configured, trailing backslash
  // included, although it matched after normalisation and lower-casing.
  EXPECT_EQ(CheckSafePath("C:\\Windows\\x", {"C:\\Temp", "c:\\windows\\"}).error().Message(),
            "can't use 'c:\\windows\\' in path");
  // With no roots, every path passes.
  EXPECT_TRUE(CheckSafePath("C:\\Windows\\x", {}));
  // An empty root compares as the empty text, which begins every path.
  EXPECT_EQ(CheckSafePath("D:\\x", {""}).error().Message(), "can't use '' in path")
      << "an empty root protects everything rather than nothing";
}

// "10. 1" fails because from_chars skips no blanks. "10.-" fails because a lone sign is no number.
// 99999999999 exceeds the range of int.
TEST(WindowsVersion, MajorAndMinor) {
  const std::pair<std::string, std::string> cases[] = {
      {"10.0.20348", "10 0"},
      {"6.3.9600", "6 3"},
      {"10.0", "10 0"},
      {"10", "error: unexpected Windows version \"10\": no minor version"},
      {"x.0.1", "error: strconv.Atoi: parsing \"x\": invalid syntax"},
      {"10.-", "error: strconv.Atoi: parsing \"-\": invalid syntax"},
      {"10. 1", "error: strconv.Atoi: parsing \" 1\": invalid syntax"},
      {"99999999999.0", "error: strconv.Atoi: parsing \"99999999999\": value out of range"},
  };
  for (const auto& [version, want] : cases) {
    // The lambda keeps its own copy of the version text, so the query never reads a dead loop
    // variable.
    ScopedWindowsVersion scoped([v = version]() -> Result<std::string> { return v; });
    auto mm = GetWindowsMajorAndMinorVersion();
    EXPECT_EQ(mm ? std::to_string(mm->Major) + " " + std::to_string(mm->Minor) : "error: " + mm.error().Message(), want)
        << version;
  }
  // The query's error comes back unchanged, with no added prefix.
  ScopedWindowsVersion failing([]() -> Result<std::string> { return Fail(Error("no version")); });
  EXPECT_EQ(GetWindowsMajorAndMinorVersion().error().Message(), "no version");
}

struct Everything {
  std::string s;
  // Starts at 7 so the null cases below can show that the field keeps its value.
  int64_t n = 7;
  uint8_t small = 0;
  bool b = false;
  double d = 0;
  std::vector<std::string> list;
  std::map<std::string, int64_t> map;
  std::optional<std::string> opt;
  Value any;
  std::vector<One<FrequencyInput>> items;
  static constexpr auto Fields() {
    return std::tuple{Field{"s", "s", &Everything::s},         Field{"n", "n", &Everything::n},
                      Field{"small", "small", &Everything::small}, Field{"b", "b", &Everything::b},
                      Field{"d", "d", &Everything::d},         Field{"list", "list", &Everything::list},
                      Field{"map", "map", &Everything::map},   Field{"opt", "opt", &Everything::opt},
                      Field{"any", "any", &Everything::any},   Field{"items", "items", &Everything::items}};
  }
};

// Scalars keep their text as written ("1.0", and 1 and true inside a list of texts), and an
// unknown key is ignored rather than refused.
TEST(DecodeInputsTest, ReadsRecordsLeniently) {
  Everything e;
  auto st = DecodeInputs(R"(s: 1.0
n: 42
small: 255
b: true
d: 2.5
list: [a, 1, true]
map: {x: 1}
opt: here
any: {k: [1, two]}
items:
  - v: once
  - v: always
unknown: ignored
)",
                         e);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(e.s, "1.0") << "a scalar keeps its text as written";
  EXPECT_EQ(e.n, 42);
  EXPECT_EQ(e.small, 255);
  EXPECT_TRUE(e.b);
  EXPECT_EQ(e.d, 2.5);
  EXPECT_THAT(e.list, ElementsAre("a", "1", "true"));
  EXPECT_EQ(e.map.at("x"), 1);
  EXPECT_EQ(e.opt, "here");
  EXPECT_EQ(e.any.ToString(), "map[k:[1 two]]");
  ASSERT_EQ(e.items.size(), 2u);
  EXPECT_EQ(e.items[1].v, "always");

  Everything untouched;
  // An empty document, a null document and a null value all succeed and change nothing.
  EXPECT_TRUE(DecodeInputs("", untouched));
  EXPECT_TRUE(DecodeInputs("null\n", untouched));
  EXPECT_TRUE(DecodeInputs("n: ~\n", untouched));
  EXPECT_EQ(untouched.n, 7) << "null leaves a field as it was";
}

// Keys that no field reads, at any depth of the record, where the inputs
// carry a list for them; free mappings and values have no unknown keys.
TEST(DecodeInputsTest, KeysNoFieldReadsAreListed) {
  auto node = morvath::common::yaml::ParseNode(R"(s: text
map: {anything: 1}
any: {k: v}
items:
  - v: once
    frequncy: always
unknown: ignored
)");
  ASSERT_TRUE(node) << node.error().Message();
  UnreadKeyList unread;
  Everything e;
  // The third argument collects keys that no field reads; decoding still succeeds.
  ASSERT_TRUE(DecodeInputs(TaskInputs(*node, nullptr, &unread), e));
  std::vector<std::string> got;
  for (const auto& k : unread) got.push_back(Sprintf("%s@%d:%d", k.Key, k.Line, k.Column));
  EXPECT_THAT(got, ElementsAre("frequncy@6:5", "unknown@7:1"));
  EXPECT_EQ(e.items.at(0).v, "once") << "the keys read are decoded as before";
}

TEST(DecodeInputsTest, WrongShapesAreTheReadersErrors) {
  const std::pair<std::string, std::string> cases[] = {
      {"- a\n", "yaml: line 1, column 1: cannot unmarshal a sequence into a mapping"},
      {"s: [a]\n", "yaml: line 1, column 4: cannot unmarshal a sequence into a text"},
      {"n: \"5\"\n", "yaml: line 1, column 4: cannot unmarshal a scalar into an integer of type int64"},
      {"n: 1.5\n", "yaml: line 1, column 4: cannot unmarshal a scalar into an integer of type int64"},
      {"small: 256\n", "yaml: line 1, column 8: cannot unmarshal a scalar into an integer of type uint8"},
      {"b: yes\n", "yaml: line 1, column 4: cannot unmarshal a scalar into a boolean"},
      {"d: x\n", "yaml: line 1, column 4: cannot unmarshal a scalar into a number"},
      {"list: a\n", "yaml: line 1, column 7: cannot unmarshal a scalar into a list"},
      {"map: [1]\n", "yaml: line 1, column 6: cannot unmarshal a sequence into a mapping"},
      {"items:\n  - v: sometimes\n", "'sometimes' isn't a valid frequency value. (line 2, column 8)"},
      {"n: !!int x\n", "yaml: line 1, column 4: cannot read the scalar as !!int"},
  };
  for (const auto& [yaml, want] : cases) {
    Everything e;
    auto st = DecodeInputs(yaml, e);
    ASSERT_FALSE(st) << yaml;
    EXPECT_EQ(st.error().Message(), want) << yaml;
  }
  Everything e;
  // An unclosed flow sequence is a syntax error; only the prefix is checked, not the parser's
  // wording.
  auto syntax = DecodeInputs("s: [\n", e);
  ASSERT_FALSE(syntax);
  EXPECT_THAT(syntax.error().Message(), ::testing::StartsWith("yaml: "));
}

}  // namespace
}  // namespace morvath::agent::task
