#include "Common/text/near.h"

#include <gtest/gtest.h>

#include <string>

namespace morvath::common::text {
namespace {

TEST(NearestName, Table) {
  constexpr std::string_view keys[] = {"version", "config", "runAs", "type", "data", "frequency", "task"};
  const struct {
    std::string text, want;
  } cases[] = {
      {"Version", "version"},       // case only
      {"RUNAS", "runAs"},           // case only, short name
      {"runas", "runAs"},
      {"configs", "config"},        // one letter added
      {"frequncy", "frequency"},    // one dropped
      {"freqeuncy", "frequency"},   // two neighbours swapped
      {"frecuenzy", "frequency"},   // two changed in a long name
      {"tpye", "type"},             // swapped in a short name
      {"tape", "type"},             // one changed in a short name
      {"name", ""},                 // two changed in a short name: too far
      {"date", "data"},             // one from "data", two from "type"
      {"version", ""},              // itself
      {"versionXYZ", ""},           // three edits
      {"", ""},
      {"x", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(NearestName(c.text, keys), c.want) << c.text;
}

}  // namespace
}  // namespace morvath::common::text
