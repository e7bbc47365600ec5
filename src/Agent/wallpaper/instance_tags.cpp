/*
 * Holds the instance-tag choice for the information wallpaper and moves it between three forms.
 * The YAML value arrives through AssignDecoded, the command-line flag written into the logon
 * shortcut comes from ToCliArguments, and that flag is read back by
 * WallpaperInstanceTagsFromCliArguments. Both readers check each name with validateTagName, but
 * only the YAML reader refuses an empty list and repeated names.
 */
#include "Agent/wallpaper/instance_tags.h"

#include <string_view>
#include <unordered_set>

#include "Types/format.h"
#include "Common/json/json.h"
#include "Common/text/utf.h"
#include "Sys/encryption/base64.h"

namespace morvath::agent::wallpaper {
namespace {

// 26 + 26 + 10 letters and digits plus 8 punctuation marks make 70 allowed characters; any other
// code point, including non-ASCII letters, is refused.
bool AllowedInTagName(char32_t c) {
  if ((c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9')) return true;
  return std::u32string_view(U"+-=.,_:@").find(c) != std::u32string_view::npos;
}

}  // namespace

bool WallpaperInstanceTags::Enabled() const { return DisplayAllTags || !TagFilter.empty(); }

std::string WallpaperInstanceTags::ToString() const {
  if (DisplayAllTags) return "Display all tags";
  if (TagFilter.empty()) return "Display none";
  // %v prints the vector in brackets with spaces, for example "[Name env]".
  return Sprintf("Display allowed tags: %v", TagFilter);
}

std::string WallpaperInstanceTags::ToCliArguments() const {
  // The filter is checked before DisplayAllTags, so here a filter wins; ToString checks
  // DisplayAllTags first instead.
  if (!TagFilter.empty()) {
    Value::Array names;
    names.reserve(TagFilter.size());
    for (const std::string& name : TagFilter) names.push_back(Value::String(name));
    // For {"Name","env"} this is the JSON text ["Name","env"], which is then Base64-encoded and
    // put in quotes.
    const std::string json = morvath::common::json::Write(Value::MakeArray(std::move(names)));
    return "--allowed-tags=\"" + morvath::sys::encryption::Base64Encode(json) + "\"";
  }
  if (DisplayAllTags) return "--all-tags";
  return "";
}

Status WallpaperInstanceTags::AssignDecoded(const Value& decoded) {
  if (decoded.IsString()) {
    // Only the exact text "AllTags" is accepted; "alltags" and "" are refused.
    if (decoded.AsString() != kAllTags)
      return Fail(Errorf("String value for instanceTag in setWallpaper isn't valid: \"%s\".", decoded.AsString()));
    DisplayAllTags = true;
    return Ok();
  }
  if (decoded.IsArray()) {
    if (decoded.AsArray().empty()) return Fail(Error("Wallpaper instanceTags can't be an empty list."));
    std::vector<std::string> filter;
    filter.reserve(decoded.AsArray().size());
    // Views into `decoded`, which outlives the loop.
    std::unordered_set<std::string_view> seen;
    seen.reserve(decoded.AsArray().size());
    // The first failure returns, and TagFilter is assigned only after the whole list passes, so a
    // refused list leaves the fields as they were.
    for (const Value& element : decoded.AsArray()) {
      // A null element is refused as an empty tag; other non-strings, such as 5 or true, are
      // refused with their value shown.
      if (element.IsNull()) return Fail(Error("Empty wallpaper instance tag isn't allowed."));
      if (!element.IsString()) return Fail(Errorf("Wallpaper instance tag isn't valid: \"%+v\"", element));
      const std::string& name = element.AsString();
      if (auto s = validateTagName(name); !s) return Fail(Errorf("Tag name \"%s\" isn't valid: %w", name, s.error()));
      // insert fails on a name's second occurrence, so for [a, b, b, a] the error names b, the
      // first name met again.
      if (!seen.insert(name).second)
        return Fail(Errorf("Duplicate instance tag in setWallpaper task: \"%s\".", name));
      filter.push_back(name);
    }
    TagFilter = std::move(filter);
    return Ok();
  }
  // Numbers, booleans and maps end here, and %T names the type in the message.
  return Fail(Errorf("Wallpaper instanceTags type isn't valid: %T.", decoded));
}

Status validateTagName(std::string_view name) {
  if (name.empty()) return Fail(Error("Empty wallpaper instance tag isn't allowed."));
  // These exact names are refused, while near names such as "..." or "_index2" pass.
  if (name == "." || name == ".." || name == "_index")
    return Fail(Errorf("Wallpaper instance tag isn't allowed: \"%s\".", name));
  // A byte sequence that is not UTF-8 decodes to U+FFFD, which is refused.
  for (char32_t c : morvath::common::text::Utf8ToUtf32Lossy(name)) {
    // The loop stops at the first bad character, so "a?b c" reports "?" and not the space.
    if (AllowedInTagName(c)) continue;
    return Fail(Errorf("The wallpaper instance tag contains a character that isn't valid: \"%s\". Valid characters "
                       "include alphanumeric characters (a-z, A-Z, 0-9), and the following special characters: + - "
                       "= . , _ : @.",
                       morvath::common::text::CodePointToUtf8(c)));
  }
  return Ok();
}

Result<WallpaperInstanceTags> WallpaperInstanceTagsFromCliArguments(bool allTags, const std::string& allowedTags) {
  // Without a filter text, the allTags flag alone decides.
  if (allowedTags.empty()) return WallpaperInstanceTags{allTags, {}};
  auto decoded = morvath::sys::encryption::Base64Decode(allowedTags);
  if (!decoded) return Fail(Errorf("Base 64 value for allowed-tags isn't valid: %w", decoded.error()));
  // One message covers an unparsable text, a JSON value that is not an array, and an array with a
  // non-string, quoting the decoded text each time.
  auto notAnArray = [&] {
    return Error(Sprintf("Decoded value for allowed-tags isn't valid: \"%s\". The decoded value should be a JSON "
                         "array of tag names (ex: '[\"tag1\",\"tag2\"]').",
                         *decoded));
  };
  auto parsed = morvath::common::json::Parse(*decoded);
  if (!parsed || !parsed->IsArray()) return Fail(notAnArray());
  WallpaperInstanceTags tags;
  // Repeats are kept, an empty array gives no filter, and DisplayAllTags stays false whatever
  // allTags was.
  for (const Value& v : parsed->AsArray()) {
    if (!v.IsString()) return Fail(notAnArray());
    tags.TagFilter.push_back(v.AsString());
  }
  // Names are checked only after all elements are collected, so a non-string anywhere in the array
  // is reported before any invalid name.
  for (const std::string& name : tags.TagFilter)
    if (auto s = validateTagName(name); !s) return Fail(Errorf("Tag name isn't valid: %w", s.error()));
  return tags;
}

}  // namespace morvath::agent::wallpaper
