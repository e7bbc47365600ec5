// JSON decoding: document values, and records with integer fields of every
// width (the state records' counters among them).
#include "Common/json/json.h"
#include "Common/text/utf.h"
#include "fuzz.h"

using namespace morvath;
namespace json = morvath::common::json;
namespace text = morvath::common::text;

namespace {

// Gives every integer width its own field, plus a double, a list and a map. The exactness check
// below looks each integer field up in the document by its second name ("i", "u", "s", "w"), so
// these short names are the keys the plain decode reads.
struct Numbers {
  int64_t I64 = 0;
  uint64_t U64 = 0;
  int32_t I32 = 0;
  uint16_t U16 = 0;
  double F = 0;
  std::vector<int64_t> List;
  std::map<std::string, int> Map;
  static constexpr auto Fields() {
    return std::tuple{Field{"I64", "i", &Numbers::I64}, Field{"U64", "u", &Numbers::U64},
                      Field{"I32", "s", &Numbers::I32}, Field{"U16", "w", &Numbers::U16}, Field{"F", "f", &Numbers::F},
                      Field{"List", "list", &Numbers::List}, Field{"Map", "map", &Numbers::Map}};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);

  // Each parsed document is written twice, compact (empty indent) and with a two-space indent.
  // Each writing must be valid UTF-8 and parse back to a value that SameValue accepts, which tells
  // kinds apart, keeps -0.0 apart from 0.0 and lets NaN equal NaN.
  if (auto value = json::Parse(text)) {
    for (std::string_view indent : {std::string_view(), std::string_view("  ")}) {
      const std::string written = json::Write(*value, indent);
      fuzz::Check(text::IsValidUtf8(written), "written JSON is UTF-8");
      auto again = json::Parse(written);
      fuzz::Check(again.has_value(), "written JSON reads back");
      if (again) fuzz::Check(fuzz::SameValue(*again, *value), "written JSON reads back to the same values of the same kinds");
    }
  }

  // The first decode accepts keys in any case, while the re-decode of the encoding uses the
  // default options. Records are compared through their encodings because Numbers defines no
  // equality.
  if (auto numbers = json::Decode<Numbers>(text, {.caseInsensitiveKeys = true})) {
    auto again = json::Decode<Numbers>(json::Encode(*numbers));
    fuzz::Check(again.has_value() && json::Encode(*again) == json::Encode(*numbers), "a record round-trips");
  }

  // An integer field holds exactly the number the document gave (a double
  // of 2^63 must not pass for INT64_MAX, nor wrap to INT64_MIN).
  if (auto numbers = json::Decode<Numbers>(text)) {
    // The dereference relies on any text that decodes as a Numbers record also parsing as a
    // document.
    const Value doc = *json::Parse(text);
    auto same = [&](std::string_view key, long double field) {
      const Value* v = doc.IsObject() ? doc.Find(key) : nullptr;
      // A key that is absent or not a number leaves nothing to compare, so it counts as agreeing.
      if (v == nullptr || !v->IsNumber()) return true;
      const long double given = v->IsInt()    ? static_cast<long double>(v->AsInt())
                                : v->IsUint() ? static_cast<long double>(v->AsUint())
                                              : static_cast<long double>(v->AsFloat());
      return given == field;
    };
    // Only the integer fields are compared; F, List and Map are not.
    fuzz::Check(same("i", numbers->I64) && same("u", numbers->U64) && same("s", numbers->I32) && same("w", numbers->U16),
                "integer fields hold the document's numbers");
  }
  return 0;
}
