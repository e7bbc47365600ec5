/*
 * Tests WalkFiles against a listing built from a table that records each folder it is asked to
 * open. This lets each test check which folders the walk opened and in what order.
 */
#include "Common/fs/walk.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

namespace morvath::common::fs {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A listing from a table of folders; a folder missing from it cannot be read.
ListFolder Listing(std::map<std::string, std::vector<WalkEntry>> folders, std::vector<std::string>* listed) {
  // The table is moved into the lambda. listed is the caller's vector and must outlive every use
  // of the listing.
  return [folders = std::move(folders), listed](const std::string& dir) -> Result<std::vector<WalkEntry>> {
    listed->push_back(dir);
    auto it = folders.find(dir);
    if (it == folders.end()) return Fail(Error("open " + dir + ": Access is denied."));
    return it->second;
  };
}

// A root that is a folder and not a link; its name is unused because WalkFiles takes the root path
// separately.
const WalkEntry kDir{"", true, false};

TEST(WalkFiles, LinksAreNeitherFollowedNorListed) {
  std::vector<std::string> listed;
  auto list = Listing({{"C:\\log",
                        {{"agent.log", false, false},
                         {"dirlink", true, true},    // a symbolic link to a folder
                         {"filelink.log", false, true},  // a symbolic link to a file
                         {"junction", true, true},   // a mount point
                         {"old", true, false}}},
                       {"C:\\log\\old", {{"err.log", false, false}}}},
                      &listed);
  auto [files, err] = WalkFiles("C:\\log", kDir, list);
  EXPECT_FALSE(err);
  EXPECT_THAT(files, ElementsAre("C:\\log\\agent.log", "C:\\log\\old\\err.log"));
  EXPECT_THAT(listed, ElementsAre("C:\\log", "C:\\log\\old")) << "no link is ever opened as a folder";

  listed.clear();
  auto linkedRoot = WalkFiles("C:\\log", WalkEntry{"", true, true}, list);
  EXPECT_FALSE(linkedRoot.second);
  EXPECT_THAT(linkedRoot.first, IsEmpty());
  EXPECT_THAT(listed, IsEmpty());
}

TEST(WalkFiles, AFileRootAndAFolderThatCannotBeRead) {
  std::vector<std::string> listed;
  auto list = Listing({{"C:\\log", {{"a.log", false, false}, {"locked", true, false}, {"z.log", false, false}}}},
                      &listed);
  // A root that is not a folder comes back as its own path without the listing being called.
  auto single = WalkFiles("C:\\log\\a.log", WalkEntry{}, list);
  EXPECT_THAT(single.first, ElementsAre("C:\\log\\a.log"));
  EXPECT_THAT(listed, IsEmpty());

  auto [files, err] = WalkFiles("C:\\log", kDir, list);
  ASSERT_TRUE(err);
  // "locked" is missing from the table, so listing it fails. z.log, which comes after it, is never
  // reached.
  EXPECT_EQ(err->Message(), "open C:\\log\\locked: Access is denied.");
  EXPECT_THAT(files, ElementsAre("C:\\log\\a.log")) << "what was collected before the failure comes with it";
}

}  // namespace
}  // namespace morvath::common::fs
