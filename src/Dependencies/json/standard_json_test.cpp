/*
 * Checks that StandardJson decodes into a record by its JSON names, prefers an exact key over keys
 * matched without regard to case, ignores unknown keys, and fails on bad syntax or a value of the
 * wrong type.
 */
#include "Dependencies/json/standard_json.h"

#include <gtest/gtest.h>

namespace morvath::dependencies::json {
namespace {

struct Manifest {
  std::string Version;
  std::string Name;
  static constexpr auto Fields() {
    return std::tuple{Field{"Version", "version", &Manifest::Version}, Field{"Name", "name", &Manifest::Name}};
  }
};

TEST(StandardJson, ExactKeyFirstThenAnyCaseUnknownIgnored) {
  StandardJson j;
  Manifest m;
  ASSERT_TRUE(j.UnmarshalInto(R"({"VERSION":"1.2","Version":"9","version":"2.0","NAME":"n","extra":1})", m));
  EXPECT_EQ(m.Version, "2.0");
  EXPECT_EQ(m.Name, "n");
  EXPECT_FALSE(j.UnmarshalInto("{not json", m));
  EXPECT_FALSE(j.UnmarshalInto(R"({"version":3})", m));
}

}  // namespace
}  // namespace morvath::dependencies::json
