/*
 * Tests tag-name validation, the text and command-line forms, the reading of the --allowed-tags
 * value, and the YAML decoding with its refusals, including a very long list. Errors are compared
 * as exact messages, so any change to a message in instance_tags.cpp must be matched here.
 */
#include "Agent/wallpaper/instance_tags.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "Agent/task/decode.h"
#include "Sys/encryption/base64.h"

namespace morvath::agent::wallpaper {
namespace {

using ::testing::ElementsAre;

// The bad-character message with one %s where the offending character goes.
const std::string kBadCharacter =
    "The wallpaper instance tag contains a character that isn't valid: \"%s\". Valid characters include alphanumeric "
    "characters (a-z, A-Z, 0-9), and the following special characters: + - = . , _ : @.";

// Puts the character's UTF-8 bytes in place of the single %s.
std::string BadCharacter(const std::string& c) {
  std::string s = kBadCharacter;
  return s.replace(s.find("%s"), 2, c);
}

// The accepted names sit near the refused ones, such as "..." against ".." and "_index2" against
// "_index", to show that only exact matches are reserved.
TEST(ValidateTagName, AcceptsTheSeventyCharactersOnly) {
  for (const char* ok : {"Name", "key:value", "a=b+c", "x.y,z_w@v-1", "...", "_index2", "0"})
    EXPECT_TRUE(validateTagName(ok)) << ok;

  // Each pair is a name and its exact message. Reserved names are checked before characters, and a
  // multibyte character is shown whole.
  const std::pair<std::string, std::string> refused[] = {
      {"", "Empty wallpaper instance tag isn't allowed."},
      {".", "Wallpaper instance tag isn't allowed: \".\"."},
      {"..", "Wallpaper instance tag isn't allowed: \"..\"."},
      {"_index", "Wallpaper instance tag isn't allowed: \"_index\"."},
      {"a b", BadCharacter(" ")},
      {"caf\xC3\xA9", BadCharacter("\xC3\xA9")},
      {"a/b", BadCharacter("/")},
      {"tag#1", BadCharacter("#")},
      // Not UTF-8: the replacement character is what is refused and shown.
      {"ab\xFF", BadCharacter("\xEF\xBF\xBD")},
      // The first bad character is named.
      {"a?b c", BadCharacter("?")},
  };
  for (const auto& [name, message] : refused) {
    auto s = validateTagName(name);
    ASSERT_FALSE(s) << name;
    EXPECT_EQ(s.error().Message(), message);
  }
}

TEST(WallpaperInstanceTags, TextForms) {
  // An empty value shows no tags, and no command-line flag is made for it.
  EXPECT_EQ(WallpaperInstanceTags{}.ToString(), "Display none");
  EXPECT_FALSE(WallpaperInstanceTags{}.Enabled());
  EXPECT_EQ((WallpaperInstanceTags{true, {}}.ToString()), "Display all tags");
  EXPECT_TRUE((WallpaperInstanceTags{true, {}}.Enabled()));
  EXPECT_EQ((WallpaperInstanceTags{false, {"Name", "env"}}.ToString()), "Display allowed tags: [Name env]");
  EXPECT_TRUE((WallpaperInstanceTags{false, {"Name"}}.Enabled()));
  // All tags wins in the text.
  EXPECT_EQ((WallpaperInstanceTags{true, {"Name"}}.ToString()), "Display all tags");
}

// With an empty filter text, the flag's value decides, and nothing is decoded.
TEST(WallpaperInstanceTagsFromCliArguments, WithoutAllowedTagsTheFlagDecides) {
  auto all = WallpaperInstanceTagsFromCliArguments(true, "");
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->DisplayAllTags);
  EXPECT_TRUE(all->TagFilter.empty());
  auto none = WallpaperInstanceTagsFromCliArguments(false, "");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->Enabled());
}

TEST(WallpaperInstanceTagsFromCliArguments, DecodesTheFilter) {
  // ["Name","env"]
  auto tags = WallpaperInstanceTagsFromCliArguments(false, "WyJOYW1lIiwiZW52Il0=");
  ASSERT_TRUE(tags) << tags.error().Message();
  EXPECT_FALSE(tags->DisplayAllTags);
  EXPECT_THAT(tags->TagFilter, ElementsAre("Name", "env"));

  // The flag is not used once there is a filter; repeats are kept here.
  auto repeated = WallpaperInstanceTagsFromCliArguments(true, morvath::sys::encryption::Base64Encode(R"(["a", "b", "a"])"));
  ASSERT_TRUE(repeated);
  EXPECT_FALSE(repeated->DisplayAllTags);
  EXPECT_THAT(repeated->TagFilter, ElementsAre("a", "b", "a"));

  // An empty array is no filter at all.
  auto empty = WallpaperInstanceTagsFromCliArguments(false, morvath::sys::encryption::Base64Encode("[]"));
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->Enabled());
}

TEST(WallpaperInstanceTagsFromCliArguments, RefusesWhatIsNotAListOfValidNames) {
  // The suffix shared by every message about a decoded value that is not a list of strings.
  const std::string arrayHint =
      "The decoded value should be a JSON array of tag names (ex: '[\"tag1\",\"tag2\"]').";
  // Each pair is an allowed-tags value and its exact message. Unparsable JSON, such as an unclosed
  // array, gets the same message as a valid non-array. In "not base64!" the space at byte 3 is the
  // first byte outside the Base64 alphabet.
  const std::pair<std::string, std::string> cases[] = {
      {"not base64!", "Base 64 value for allowed-tags isn't valid: illegal base64 data at input byte 3"},
      {morvath::sys::encryption::Base64Encode(R"({"a":1})"),
       "Decoded value for allowed-tags isn't valid: \"{\"a\":1}\". " + arrayHint},
      {morvath::sys::encryption::Base64Encode(R"("Name")"), "Decoded value for allowed-tags isn't valid: \"\"Name\"\". " + arrayHint},
      {morvath::sys::encryption::Base64Encode("[1,2]"), "Decoded value for allowed-tags isn't valid: \"[1,2]\". " + arrayHint},
      {morvath::sys::encryption::Base64Encode(R"(["a",null])"),
       "Decoded value for allowed-tags isn't valid: \"[\"a\",null]\". " + arrayHint},
      {morvath::sys::encryption::Base64Encode("[\"a\""), "Decoded value for allowed-tags isn't valid: \"[\"a\"\". " + arrayHint},
      {morvath::sys::encryption::Base64Encode("null"), "Decoded value for allowed-tags isn't valid: \"null\". " + arrayHint},
      {morvath::sys::encryption::Base64Encode(R"(["ok","a b"])"), "Tag name isn't valid: " + BadCharacter(" ")},
      {morvath::sys::encryption::Base64Encode(R"(["_index"])"),
       "Tag name isn't valid: Wallpaper instance tag isn't allowed: \"_index\"."},
      {morvath::sys::encryption::Base64Encode(R"([""])"), "Tag name isn't valid: Empty wallpaper instance tag isn't allowed."},
  };
  for (const auto& [text, message] : cases) {
    // allTags is false in every case, so only the filter text can make these fail.
    auto tags = WallpaperInstanceTagsFromCliArguments(false, text);
    ASSERT_FALSE(tags) << text;
    EXPECT_EQ(tags.error().Message(), message);
  }
}

// Every tag choice's flag, including the empty one, and a round trip through the reader.
TEST(WallpaperInstanceTags, CommandLineForm) {
  EXPECT_EQ(WallpaperInstanceTags{}.ToCliArguments(), "");
  EXPECT_EQ((WallpaperInstanceTags{true, {}}.ToCliArguments()), "--all-tags");
  // ["Name","env"], with the padding of its Base64 form.
  EXPECT_EQ((WallpaperInstanceTags{false, {"Name", "env"}}.ToCliArguments()),
            "--allowed-tags=\"WyJOYW1lIiwiZW52Il0=\"");
  // A filter wins over all tags.
  EXPECT_EQ((WallpaperInstanceTags{true, {"Name"}}.ToCliArguments()),
            "--allowed-tags=\"" + morvath::sys::encryption::Base64Encode(R"(["Name"])") + "\"");

  // What the command reads back (its parser takes the quotes off) is the same filter.
  for (const std::vector<std::string>& filter : std::vector<std::vector<std::string>>{
           {"Name", "env"}, {"key:value", "a=b+c", "x.y,z_w@v-1"}, {"only"}}) {
    std::string flag = WallpaperInstanceTags{false, filter}.ToCliArguments();
    const std::string prefix = "--allowed-tags=\"";
    ASSERT_TRUE(flag.starts_with(prefix) && flag.ends_with("\"")) << flag;
    // The prefix and the closing quote are stripped, leaving only the Base64 text that the reader
    // takes.
    auto back = WallpaperInstanceTagsFromCliArguments(false, flag.substr(prefix.size(), flag.size() - prefix.size() - 1));
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(back->TagFilter, filter);
    EXPECT_FALSE(back->DisplayAllTags);
  }
}

// A one-field record, so DecodeInputs reads instanceTags through the same YAML path the task uses.
struct TagsHolder {
  WallpaperInstanceTags InstanceTags;
  static constexpr auto Fields() { return std::tuple{Field{"InstanceTags", "instanceTags", &TagsHolder::InstanceTags}}; }
};

// Decodes the YAML into a holder and returns its tags, or the decoding error as it is.
Result<WallpaperInstanceTags> DecodeTags(const std::string& yaml) {
  TagsHolder holder;
  if (auto s = morvath::agent::task::DecodeInputs(yaml, holder); !s) return Fail(s.error());
  return holder.InstanceTags;
}

TEST(WallpaperInstanceTags, YamlFormAccepted) {
  auto all = DecodeTags("instanceTags: AllTags");
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_TRUE(all->DisplayAllTags);
  EXPECT_TRUE(all->TagFilter.empty());

  // "123" is quoted so that it decodes as a string; an unquoted number is refused, as [Name, 5]
  // shows below.
  auto list = DecodeTags("instanceTags:\n  - Name\n  - key:value\n  - a=b+c\n  - \"123\"\n");
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_FALSE(list->DisplayAllTags);
  EXPECT_THAT(list->TagFilter, ElementsAre("Name", "key:value", "a=b+c", "123"));

  // An empty document, a key without a value, an explicit null and an absent key all leave the
  // defaults, so nothing is shown.
  for (const char* none : {"", "instanceTags:", "instanceTags: ~", "other: 1"}) {
    auto tags = DecodeTags(none);
    ASSERT_TRUE(tags) << none;
    EXPECT_FALSE(tags->Enabled()) << none;
  }
}

TEST(WallpaperInstanceTags, YamlFormRefused) {
  // Each pair is the YAML and its exact message. Names inside a list get the "Tag name ... isn't
  // valid" wrapper, while a null or non-string element does not.
  const std::pair<std::string, std::string> cases[] = {
      {"instanceTags: alltags", "String value for instanceTag in setWallpaper isn't valid: \"alltags\"."},
      {"instanceTags: \"\"", "String value for instanceTag in setWallpaper isn't valid: \"\"."},
      {"instanceTags: []", "Wallpaper instanceTags can't be an empty list."},
      {"instanceTags: [Name, env, Name]", "Duplicate instance tag in setWallpaper task: \"Name\"."},
      // The first name met again is named, not the first name of the list.
      {"instanceTags: [a, b, b, a]", "Duplicate instance tag in setWallpaper task: \"b\"."},
      {"instanceTags: [Name, ~]", "Empty wallpaper instance tag isn't allowed."},
      {"instanceTags: [Name, 5]", "Wallpaper instance tag isn't valid: \"5\""},
      {"instanceTags: [true]", "Wallpaper instance tag isn't valid: \"true\""},
      {"instanceTags: [\"a b\"]", "Tag name \"a b\" isn't valid: " + BadCharacter(" ")},
      {"instanceTags: [_index]", "Tag name \"_index\" isn't valid: Wallpaper instance tag isn't allowed: \"_index\"."},
      {"instanceTags: [\"\"]", "Tag name \"\" isn't valid: Empty wallpaper instance tag isn't allowed."},
      {"instanceTags: [\"caf\xC3\xA9\"]", "Tag name \"caf\xC3\xA9\" isn't valid: " + BadCharacter("\xC3\xA9")},
      {"instanceTags: 5", "Wallpaper instanceTags type isn't valid: int."},
      {"instanceTags: 1.5", "Wallpaper instanceTags type isn't valid: float64."},
      {"instanceTags: true", "Wallpaper instanceTags type isn't valid: bool."},
      {"instanceTags: {a: b}", "Wallpaper instanceTags type isn't valid: map[string]interface {}."},
  };
  for (const auto& [yaml, message] : cases) {
    auto tags = DecodeTags(yaml);
    ASSERT_FALSE(tags) << yaml;
    EXPECT_EQ(tags.error().Message(), message) << yaml;
  }
}

// A long list (configuration can hold any number) is checked for repeats in
// one pass: a check that compares every pair does not end within the test's
// time limit at this length.
TEST(WallpaperInstanceTags, LongListsKeepTheirOrderAndTheirFirstRepeat) {
  // 7919 shares no factor with 300000 = 2^5·3·5^5, so i*7919 mod kCount visits each of 0..299999
  // once, giving distinct names out of sorted order. int64_t is needed because 299999*7919 ≈
  // 2.38e9 exceeds the 32-bit int range.
  constexpr int kCount = 300000;
  const std::string prefix = "instance-tag-with-a-long-shared-prefix:";
  Value list = Value::MakeArray();
  Value::Array& names = list.AsArray();
  names.reserve(kCount + 2);
  for (int i = 0; i < kCount; ++i) names.push_back(Value::String(prefix + std::to_string(int64_t{i} * 7919 % kCount)));

  WallpaperInstanceTags distinct;
  ASSERT_TRUE(distinct.AssignDecoded(list));
  // The projection compares each kept name with the string in the source list, so order is
  // preserved.
  EXPECT_TRUE(std::ranges::equal(distinct.TagFilter, names, {}, {}, &Value::AsString));

  // Two repeats are appended, the middle name and then names[1], and the error must name the one
  // met first.
  const std::string again = names[kCount / 2].AsString();
  names.push_back(Value::String(again));
  names.push_back(Value::String(names[1].AsString()));
  WallpaperInstanceTags refused;
  auto s = refused.AssignDecoded(list);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "Duplicate instance tag in setWallpaper task: \"" + again + "\".");
  // On failure TagFilter is never assigned, so it stays empty.
  EXPECT_TRUE(refused.TagFilter.empty());
}

}  // namespace
}  // namespace morvath::agent::wallpaper
